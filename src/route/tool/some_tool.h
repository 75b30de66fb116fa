// The text tools the routes and lookups share: the digest of a text, and
// the two escapes of the links and names they render.
#pragma once

#include <string>
#include <string_view>

// SHA-224 of the bytes as given, as 56 lower-case hexadecimal digits.
std::string Sha224(std::string_view data);

// Escapes & < > " ' for HTML; a NUL byte becomes U+FFFD.
std::string HTML_escape(std::string_view text);

// Escapes a URL query component: A-Z a-z 0-9 - . _ ~ stay, a space becomes
// "+", every other byte becomes %XX (upper-case hexadecimal).
std::string Url_parser(std::string_view text);

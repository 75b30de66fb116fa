// The route handlers, one per route name; each does the whole work of one
// request and writes its reply itself.
#pragma once

#include <string_view>
#include <vector>

// The command-line items after the route name.
using Call_arg = std::vector<std::string_view>;

void Main_func_easter_egg();
void Api_w_raw(const Call_arg& call_arg);
void Api_func_sha224(const Call_arg& call_arg);
void Api_w_random(const Call_arg& call_arg);
void Api_search(const Call_arg& call_arg);
void Api_thread(const Call_arg& call_arg);
void Api_func_ip(const Call_arg& call_arg);
void Api_recent_change(const Call_arg& call_arg);

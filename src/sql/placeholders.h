// The "?" marks of a MySQL query text, counted before the server sees it: a
// statement that is prepared together with its first run must bind its
// values first.
#pragma once

#include <string_view>

namespace sql {

// The placeholders of `text` as MySQL's parser finds them: not inside quoted
// strings or names, nor inside comments. The client checks the count against
// the server's at the first run, so a text this misreads fails rather than
// binding values to the wrong marks.
int Count_placeholders(std::string_view text);

}  // namespace sql

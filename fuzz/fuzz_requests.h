// The route requests that the MySQL fuzz targets send, and the settings
// they send them with. Their seeds are recorded sessions of these requests
// (fuzz/record_seeds.sh), by index: keep the order.
#pragma once

#include <cstddef>
#include <string_view>

struct Fuzz_request {
  std::string_view route;
  std::string_view request;  // empty for a route that reads none
};

// The demo wiki's requests (scripts/demo_requests.sh), so that seeds recorded
// from it hold rows.
inline constexpr Fuzz_request kRequests[] = {
    {"api_w_raw", R"({"name":"Main page"})"},
    {"api_w_raw", R"({"name":"Main page","rev":"1"})"},
    {"api_w_raw", R"({"name":"Sandbox","exist_check":"1"})"},
    {"api_w_random", ""},
    {"api_search", R"({"search_type":"title","name":"a","num":"1"})"},
    {"api_search", R"({"name":"sun"})"},
    {"api_func_ip", R"({"data":"Alice","ip":"10.0.0.7"})"},
    {"api_topic", R"({"tool":"length","topic_num":"1"})"},
    {"api_topic", R"({"topic_num":"1","ip":"10.0.0.7"})"},
    {"api_recent_change", R"({"set_type":"edit","limit":"10","ip":"Alice"})"},
    {"api_recent_change", R"({"limit":"50"})"},
};
inline constexpr std::size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];

// The server is whatever the input says; these only have to parse. The
// password is not empty, so that every login method has work to do.
inline constexpr std::string_view kDbSet =
    R"({"type":"mysql","name":"wiki","mysql_user":"wiki","mysql_pw":"fuzz:pw",)"
    R"("mysql_host":"127.0.0.1","mysql_port":"3306"})";

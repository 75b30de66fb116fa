// The stand-in for a MySQL 8 server's login (tests/standin/
// mysql8_login_standin.py) beside one run of wiki_query: the stand-in plays
// one scenario, the program sends one raw-page request to it, and the
// stand-in's report says what reached it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "json/text_map.h"
#include "support/run_program.h"

namespace login_standin {

// The user and the password that the stand-in expects.
inline constexpr const char* kUser = "standin";
// Holds the connection string's separators, as the real test accounts do.
inline constexpr const char* kPassword = "s3cret:pw@x/y)";

struct Setup {
  std::string mode;                       // the stand-in's scenario
  std::string password = kPassword;       // the one the program's settings give
  std::string host = "127.0.0.1";         // where the stand-in listens
  std::vector<std::string> standin_args;  // e.g. --certificate FILE
  Environment_changes environment;        // the program's
};

struct Outcome {
  Program_run run;                               // wiki_query's
  std::chrono::steady_clock::duration run_time;  // wiki_query's
  Text_map report;                               // the stand-in's last line
  std::string received;                          // every byte it got outside TLS
  std::string inside_tls;                        // every byte it got inside TLS
  bool started = false;                          // the stand-in ran and reported
};

Outcome Run(const Setup& setup);

// The bytes that a hex text stands for.
std::string From_hex(const std::string& hex);

// Whether `bytes` hold the password, or the user name, in the clear.
bool Holds_password(const std::string& bytes);
bool Holds_user(const std::string& bytes);

}  // namespace login_standin

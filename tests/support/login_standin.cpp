#include "support/login_standin.h"

#include <gtest/gtest.h>

#include <optional>

#include "json/request_decoder.h"
#include "support/background_program.h"

namespace login_standin {
namespace {

using std::chrono::seconds;

constexpr const char* kStandin = WIKI_SOURCE_DIR "/tests/standin/mysql8_login_standin.py";
// Debian's interpreter, which has python3-cryptography.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

std::string From_hex(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time, so "4a6f" gives "Jo"; a lone last digit is dropped.
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  return bytes;
}

bool Holds_password(const std::string& bytes) { return bytes.find(kPassword) != std::string::npos; }

bool Holds_user(const std::string& bytes) { return bytes.find(kUser) != std::string::npos; }

Outcome Run(const Setup& setup) {
  std::vector<std::string> argv{kPython,   kStandin, setup.mode, "--password",
                                kPassword, "--host", setup.host};
  argv.insert(argv.end(), setup.standin_args.begin(), setup.standin_args.end());
  Background_program standin(argv);
  const std::optional<std::string> port_line = standin.read_line(seconds(20));
  if (!port_line || port_line->rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the stand-in did not start (" << kPython << " with python3-cryptography)";
    return {};
  }
  // The values are pasted in unescaped, so password and host must hold no quote or backslash. A
  // port line "port 40123" gives "40123" once its first five characters are skipped.
  const std::string db_set = R"({"type":"mysql","name":"wiki","mysql_user":")" +
                             std::string(kUser) + R"(","mysql_pw":")" + setup.password +
                             R"(","mysql_host":")" + setup.host + R"(","mysql_port":")" +
                             port_line->substr(5) + R"("})";
  Outcome outcome;
  // Only the program is timed; the interpreter's start is already over.
  const auto started = std::chrono::steady_clock::now();
  outcome.run = Run_wiki_query({"api_w_raw", db_set, R"({"name":"Main"})"}, "", setup.environment);
  outcome.run_time = std::chrono::steady_clock::now() - started;
  const std::optional<std::string> rest = standin.read_to_end(seconds(30));
  if (!rest) {
    ADD_FAILURE() << setup.mode << ": the stand-in did not end";
    return outcome;
  }
  // Starts the search before the final newline, so that it is not the one found: in "a\nb\n" it
  // starts at index 2, finds the newline at 1, and the report is "b\n".
  const std::size_t last_line = rest->find_last_of('\n', rest->size() - 2);
  outcome.report =
      Decode_request_map(rest->substr(last_line == std::string::npos ? 0 : last_line + 1));
  outcome.received = From_hex(outcome.report.get("received"));
  outcome.inside_tls = From_hex(outcome.report.get("inside_tls"));
  outcome.started = true;
  return outcome;
}

}  // namespace login_standin

// libFuzzer entry for the MySQL client as the routes use it: each input names
// a route request and plays the server's side of its session (greeting,
// login, session set-up, statements and their results) to the routes' own
// code, through an in-memory transport. Whatever the server says, the run
// must end without a fault, a leak or a hang; the reply goes to /dev/null.
//
// Input: one byte choosing the request (kRequests, modulo its size), then the
// server's records (fuzz/README.md). Besides libFuzzer's mutations, one in
// four puts an end-of-rows marker in front of a record (end_marker.h).
//
// MYSQL_CLIENT_FUZZ_REQUESTS=1 in the environment prints the requests, one a
// line as "index TAB route TAB request", and exits: the seed recorder
// (fuzz/record_session.py) runs the same ones against a real server.
// MYSQL_CLIENT_FUZZ_SHOW_REPLY=1 leaves the replies on standard output, to see
// that a recorded seed plays its session again.
#include <fcntl.h>
#include <mysql.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "end_marker.h"
#include "entry/run_request.h"
#include "fuzz_requests.h"
#include "memory_transport.h"
#include "route/request.h"
#include "route/routes.h"

namespace {

void List_requests() {
  for (std::size_t index = 0; index < kRequestCount; ++index) {
    const Fuzz_request& request = kRequests[index];
    std::printf("%zu\t%.*s\t%.*s\n", index, static_cast<int>(request.route.size()),
                request.route.data(), static_cast<int>(request.request.size()),
                request.request.data());
  }
}

void Fail_setup(const char* what) {
  std::fprintf(stderr, "mysql_client_fuzz: %s\n", what);
  std::exit(1);
}

void Silence_replies() {
  const int null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_output < 0 || ::dup2(null_output, STDOUT_FILENO) < 0) Fail_setup("no /dev/null");
  ::close(null_output);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("MYSQL_CLIENT_FUZZ_REQUESTS") != nullptr) {
    List_requests();
    std::exit(0);
  }
  for (const Fuzz_request& request : kRequests) {
    if (Find_route(request.route) == nullptr) Fail_setup("a request names no route");
  }
  // The routes write their replies on standard output; libFuzzer reports on
  // standard error.
  if (std::getenv("MYSQL_CLIENT_FUZZ_SHOW_REPLY") == nullptr) Silence_replies();
  // As the MySQL back end starts the library, so that its own start finds it
  // ready; then the transport is swapped before any connection.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 ||
      mysql_library_init(0, nullptr, nullptr) != 0) {
    Fail_setup("the client library did not start");
  }
  if (memory_transport_install() != 0) Fail_setup("no transport plugin to replace");
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  return end_marker::Mutate(data, size, max_size, 1, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fuzz_request& request = kRequests[data[0] % kRequestCount];
  memory_transport_load(data + 1, size - 1);
  Call_arg call_arg{kDbSet};
  if (!request.request.empty()) call_arg.push_back(request.request);
  {
    // Ends with the input, its connection closed, as the end of the process
    // would close it.
    Request run;
    const Reply_writer writer(STDOUT_FILENO, Reply_framing::bare, Early_end_reply::nothing);
    Write_reply(run, writer, 0, Run_route(*Find_route(request.route), call_arg, run));
  }
  // The TLS library's error queue, which a failed login (a server key that
  // does not parse) leaves filled: kept across inputs it looks like a leak,
  // and libFuzzer would stop checking each input for leaks.
  ERR_clear_error();
  memory_transport_clear();
  return 0;
}

// libFuzzer entry for a co-process's life: several requests in sequence on
// kept connections, as wiki_query --batch answers them, against the
// in-process server of mysql_client_fuzz (memory_transport.c) whose script
// for one of the requests comes from the input. The clean scripts are the
// recorded sessions of fuzz/mysql_corpus; each request's clean reply is its
// reply to the clean script.
//
// The checks, after each input:
//  - every request whose script was clean gives its clean reply, byte for
//    byte: nothing the damaged script did may outlive its request;
//  - the damaged request gives its clean reply, or what it gives when its
//    connection is lost (nothing, or the route's reply for a lost database),
//    when the script holds the clean packets in their order and only their
//    numbering, turns or flags changed, or end-of-rows markers were put
//    among them: a packet's own bytes changed could be the truth, but a
//    marker in front of the rest of an answer never shortens it.
//
// Besides libFuzzer's mutations, one in four puts such a marker in front of
// a record of the script (end_marker.h).
//
// Input:
//    byte 0     the server: 0 MariaDB (direct execution), 1 MySQL (prepare,
//               then run), modulo 2
//    byte 1     the number of requests, 2 + (byte modulo 4)
//    next       one byte per request: the request (kRequests, modulo)
//    next       the request whose script is the input's (modulo the count)
//    rest       that script: records as fuzz/README.md has them, played
//               where the clean one would be (after the login on a new
//               connection), the end of the request's snapshot included
//
// MYSQL_SESSION_FUZZ_SEEDS=DIR writes seeds to DIR (each request's clean
// script in a short sequence) and exits.
#include <fcntl.h>
#include <mysql.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "end_marker.h"
#include "entry/run_request.h"
#include "fuzz_requests.h"
#include "memory_transport.h"
#include "route/kept.h"
#include "route/request.h"

namespace {

constexpr std::uint8_t kNewTurn = 0x01;
constexpr std::size_t kRecordHeaderBytes = 3;
// Greeting, login, the session's set-up: the turns of a new connection
// before its first request (the recorded logins need no switch).
constexpr std::size_t kLoginTurns = 3;
constexpr std::size_t kMostRequests = 5;

constexpr std::array<std::string_view, 2> kServers{"mariadb", "mysql"};

using Bytes = std::vector<std::uint8_t>;

struct Record {
  std::uint8_t flags;
  std::string_view payload;
};

// A script's records; a record cut short holds what is left.
std::vector<Record> Records_of(const Bytes& script) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (at + kRecordHeaderBytes <= script.size()) {
    std::size_t length = script[at + 1] | static_cast<std::size_t>(script[at + 2]) << 8;
    length = std::min(length, script.size() - at - kRecordHeaderBytes);
    records.push_back(
        {script[at],
         {reinterpret_cast<const char*>(script.data()) + at + kRecordHeaderBytes, length}});
    at += kRecordHeaderBytes + length;
  }
  return records;
}

// One server's clean sessions: the login every new connection plays, and
// each request's script (its turns, then the end of its snapshot).
struct Server {
  Bytes login;
  std::array<Bytes, kRequestCount> scripts;
  std::array<std::string, kRequestCount> replies;
  // Each request's reply when the server goes away at its first command.
  std::array<std::string, kRequestCount> lost_replies;
};
std::array<Server, kServers.size()> servers;
Kept* kept = nullptr;
int output_fd = -1;

[[noreturn]] void Fail_setup(const std::string& what) {
  std::fprintf(stderr, "mysql_session_fuzz: %s\n", what.c_str());
  std::exit(1);
}

Bytes Read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Splits a recorded one-shot session (its first byte the request index)
// after the login's turns; the end of a snapshot is answered as the
// session's set-up was (two OK packets, the second in a transaction).
void Load_session(const Bytes& seed, Bytes& login, Bytes& script) {
  std::size_t at = 1;
  std::size_t turns = 0;
  std::size_t set_up_start = 0;
  while (at + kRecordHeaderBytes <= seed.size()) {
    if (at > 1 && (seed[at] & kNewTurn) != 0 && ++turns == kLoginTurns) break;
    if (turns == kLoginTurns - 1 && set_up_start == 0) set_up_start = at;
    at += kRecordHeaderBytes + (seed[at + 1] | static_cast<std::size_t>(seed[at + 2]) << 8);
  }
  if (turns != kLoginTurns || set_up_start == 0) Fail_setup("a seed has no request after login");
  login.assign(seed.begin() + 1, seed.begin() + static_cast<std::ptrdiff_t>(at));
  script.assign(seed.begin() + static_cast<std::ptrdiff_t>(at), seed.end());
  script.insert(script.end(), seed.begin() + static_cast<std::ptrdiff_t>(set_up_start),
                seed.begin() + static_cast<std::ptrdiff_t>(at));
}

// What the request wrote, which is then emptied.
std::string Take_output() {
  std::string written;
  const off_t size = ::lseek(output_fd, 0, SEEK_END);
  if (size > 0) {
    written.resize(static_cast<std::size_t>(size));
    if (::pread(output_fd, written.data(), written.size(), 0) != size) written.clear();
  }
  if (::ftruncate(output_fd, 0) != 0 || ::lseek(output_fd, 0, SEEK_SET) != 0) {
    Fail_setup("the replies' file cannot be emptied");
  }
  return written;
}

// One request of the sequence, on the connections kept from the last.
std::string Answer(std::size_t request_index, std::uint64_t number, const Bytes& script) {
  memory_transport_next_request(script.data(), script.size());
  const Fuzz_request& fuzz_request = kRequests[request_index];
  std::vector<std::string_view> items{fuzz_request.route, kDbSet};
  if (!fuzz_request.request.empty()) items.push_back(fuzz_request.request);
  {
    Request request(number, kept);
    const Reply_writer writer(output_fd, Reply_framing::bare, Early_end_reply::nothing);
    Run_request(items, request, writer);
  }
  // The server's bytes the client left unread show on the kept socket.
  memory_transport_settle();
  return Take_output();
}

void End_sequence() {
  kept->connections.close_all();
  memory_transport_clear();
  // See mysql_client_fuzz: a failed login leaves the TLS library's error
  // queue filled.
  ERR_clear_error();
}

void Load_servers(const std::filesystem::path& seeds) {
  for (std::size_t server = 0; server < kServers.size(); ++server) {
    for (std::size_t index = 0; index < kRequestCount; ++index) {
      const std::string name = std::string(kServers[server]) + "_" + std::to_string(index) + "_" +
                               std::string(kRequests[index].route);
      const Bytes seed = Read_file(seeds / name);
      if (seed.empty()) Fail_setup("no seed " + (seeds / name).string());
      Bytes login;
      Load_session(seed, login, servers[server].scripts[index]);
      if (index == 0) servers[server].login = std::move(login);
    }
    memory_transport_login(servers[server].login.data(), servers[server].login.size());
    for (std::size_t index = 0; index < kRequestCount; ++index) {
      servers[server].replies[index] = Answer(index, index + 1, servers[server].scripts[index]);
      if (servers[server].replies[index].empty()) {
        Fail_setup("the clean session " + std::string(kServers[server]) + "_" +
                   std::to_string(index) + " gives no reply");
      }
    }
    End_sequence();
    // An empty script: every connection logs in, then finds the server gone.
    for (std::size_t index = 0; index < kRequestCount; ++index) {
      memory_transport_login(servers[server].login.data(), servers[server].login.size());
      servers[server].lost_replies[index] = Answer(index, index + 1, Bytes());
      End_sequence();
    }
  }
}

void Write_seeds(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  for (std::size_t server = 0; server < kServers.size(); ++server) {
    for (std::size_t index = 0; index < kRequestCount; ++index) {
      // Three requests, the damaged one in the middle, the others around it.
      const std::uint8_t before = static_cast<std::uint8_t>((index + 3) % kRequestCount);
      const std::uint8_t after = static_cast<std::uint8_t>((index + 7) % kRequestCount);
      Bytes input{static_cast<std::uint8_t>(server), 1,     before,
                  static_cast<std::uint8_t>(index),  after, 1};
      const Bytes& script = servers[server].scripts[index];
      input.insert(input.end(), script.begin(), script.end());
      std::ofstream(directory / (std::string(kServers[server]) + "_" + std::to_string(index)),
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()),
                 static_cast<std::streamsize>(input.size()));
    }
  }
}

bool Same_packet(const Record& ours, const Record& theirs) {
  return (ours.flags & 0x02) == (theirs.flags & 0x02) && ours.payload == theirs.payload;
}

bool Is_end_marker(const Record& record) {
  return (record.flags & 0x02) == 0 &&
         end_marker::Is_marker(reinterpret_cast<const std::uint8_t*>(record.payload.data()),
                               record.payload.size());
}

// Whether the damaged script holds the clean packets, in their order, with
// only numbering, turns or flags changed, and end markers put among them.
bool Same_packets(const Bytes& damaged, const Bytes& clean) {
  const std::vector<Record> ours = Records_of(damaged);
  const std::vector<Record> theirs = Records_of(clean);
  std::size_t matched = 0;
  for (const Record& record : ours) {
    if (matched < theirs.size() && Same_packet(record, theirs[matched])) {
      ++matched;
    } else if (!Is_end_marker(record)) {
      return false;
    }
  }
  return matched == theirs.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Replies are written to a file in memory and read back.
  output_fd = ::memfd_create("replies", MFD_CLOEXEC);
  if (output_fd < 0) Fail_setup("no memory file");
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 ||
      mysql_library_init(0, nullptr, nullptr) != 0) {
    Fail_setup("the client library did not start");
  }
  if (memory_transport_install() != 0) Fail_setup("no transport plugin to replace");
  kept = new Kept();
  Load_servers(WIKI_FUZZ_SESSION_SEEDS);
  if (const char* directory = std::getenv("MYSQL_SESSION_FUZZ_SEEDS")) {
    Write_seeds(directory);
    std::exit(0);
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  if (size < 2) return LLVMFuzzerMutate(data, size, max_size);
  const std::size_t count = 2 + data[1] % (kMostRequests - 1);
  return end_marker::Mutate(data, size, max_size, 2 + count + 1, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Server& server = servers[data[0] % servers.size()];
  const std::size_t count = 2 + data[1] % (kMostRequests - 1);
  if (size < 2 + count + 1) return 0;
  std::vector<std::size_t> requests(count);
  for (std::size_t position = 0; position < count; ++position) {
    requests[position] = data[2 + position] % kRequestCount;
  }
  const std::size_t damaged_at = data[2 + count] % count;
  const Bytes damaged(data + 2 + count + 1, data + size);

  memory_transport_login(server.login.data(), server.login.size());
  for (std::size_t position = 0; position < count; ++position) {
    const std::size_t index = requests[position];
    const bool damaged_here = position == damaged_at;
    const std::string reply =
        Answer(index, position + 1, damaged_here ? damaged : server.scripts[index]);
    const std::string& clean = server.replies[index];
    const bool checked = !damaged_here || Same_packets(damaged, server.scripts[index]);
    const bool may_be_lost = damaged_here;
    if (checked && reply != clean &&
        !(may_be_lost && (reply.empty() || reply == server.lost_replies[index]))) {
      std::fprintf(stderr,
                   "mysql_session_fuzz: request %zu of %zu (%s, damaged: %zu) answered\n%s\n"
                   "where its clean reply is\n%s\n",
                   position + 1, count, std::string(kRequests[index].route).c_str(), damaged_at + 1,
                   reply.c_str(), clean.c_str());
      std::abort();
    }
  }
  End_sequence();
  return 0;
}

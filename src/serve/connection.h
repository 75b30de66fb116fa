// A caller's connection as the service's front holds it: a small struct with
// an explicit state, which says what the connection waits for, and its
// buffers. A connection is in one state at a time and in that state's list:
// each list keeps its connections in the order they entered the state, which
// is the order of their deadlines (every state's time-out is one length from
// its start) and, for the queue, the order in which requests arrived whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/byte_buffer.h"
#include "platform/file_descriptor.h"
#include "serve/readiness.h"

struct Worker_link;
class Connection_list;

enum class Connection_state {
  idle,        // between requests, no byte of the next: closed after the keep-alive time
  reading,     // part of a request: it must be whole within the read time-out of its first byte
  queued,      // its request is whole and waits for a worker, first come first served
  dispatched,  // a worker answers its request
  writing,     // its reply goes out, whole within the read time-out of its first byte
  closed,      // done with; freed once the loop's turn ends
};

struct Connection : Watched {
  explicit Connection(int accepted) : Watched(Kind::connection), fd(accepted) {
    readable = true;  // bytes may have come before it was accepted
    writable = true;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  File_descriptor fd;
  Connection_state state = Connection_state::idle;
  // When it entered its state: the state's time-out counts from there.
  std::chrono::steady_clock::time_point since;
  // The bytes read and not answered yet, its request first; requests sent
  // ahead (pipelined) wait behind it. Grown by what arrives.
  Byte_buffer input;
  // `input` must hold this many bytes before its request can be whole.
  std::size_t needed = 1;
  // The length of the whole request at the front of `input`, once it is.
  std::size_t request_bytes = 0;
  // The front's number of the request being read or answered, for its log.
  std::uint64_t request = 0;
  // Its request's route label (serve/service_counters.h) and when it
  // arrived whole.
  std::size_t route = 0;
  std::chrono::steady_clock::time_point arrived;
  // Its caller will send no more.
  bool input_ended = false;
  // The worker answering it, while dispatched.
  Worker_link* worker = nullptr;
  // The reply frame being written, whole as the worker wrote it.
  Byte_buffer reply;
  std::size_t written = 0;

  // In the list of its state.
  Connection_list* list = nullptr;
  Connection* previous = nullptr;
  Connection* next = nullptr;
};

// Connections in the order they were added: the front is the oldest.
class Connection_list {
 public:
  void push_back(Connection& connection);
  void push_front(Connection& connection);
  void remove(Connection& connection);
  Connection* front() const { return first_; }
  bool empty() const { return first_ == nullptr; }
  std::size_t size() const { return size_; }

 private:
  Connection* first_ = nullptr;
  Connection* last_ = nullptr;
  std::size_t size_ = 0;
};

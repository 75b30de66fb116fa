// What the service tells its service manager, as systemd's notify protocol
// has it (sd_notify(3)): one datagram of "NAME=value" lines to the socket
// that NOTIFY_SOCKET names, a path or, after "@", an abstract name. A few
// lines, no library: READY=1 once the workers answer, RELOADING=1 and
// READY=1 around a reload, STATUS= a one-line state for "systemctl status".
// Without NOTIFY_SOCKET (not started by systemd's Type=notify) it does
// nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

class Service_manager {
 public:
  // Reads NOTIFY_SOCKET and removes it from the environment, so that the
  // workers, which have nothing to tell, never speak for the service.
  Service_manager();
  Service_manager(const Service_manager&) = delete;
  Service_manager& operator=(const Service_manager&) = delete;

  void ready(std::string_view status);
  // MONOTONIC_USEC= is what later systemd versions require with RELOADING=1;
  // earlier ones ignore it.
  void reloading(std::string_view status);
  void status(std::string_view status);
  // STOPPING=1: the stop has begun.
  void stopping();

 private:
  void send(const std::string& message);

  std::string address_;  // sockaddr_un's path, '\0' first for an abstract one
  File_descriptor socket_{-1};
};

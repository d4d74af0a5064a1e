// The listening sockets of kestrumd's servers (Modbus TCP, HTTP): every address of a name.
#pragma once

#include <cstdint>
#include <string>

// Listens on every address of host (localhost is ::1 and 127.0.0.1) at port, at most max of
// them, into fds; the count, or -1 with errno when one can't be had, with none left open. An
// address that is no address of this machine's yet (an interface that comes up late at boot) is
// bound all the same and served once it is up, told in the log under who.
int listen_on(const std::string &host, uint16_t port, int backlog, int *fds, int max,
              const char *who);
// Whether every address of host is a loopback one (127.0.0.0/8, ::1); false when it can't be
// resolved.
bool is_loopback_host(const std::string &host);

// kestrumd's web side over libmicrohttpd: the page's files, the JSON API (http_api.h), the
// server-sent events and /metrics (http_metrics.h), on one or more listening sockets (every
// address of the listen name), each served by libmicrohttpd's own polling thread (epoll), with
// its limits on connections, connections per address, memory per connection and idle time.
// Every request passes the access checks first: its Host (and Origin, when it has one) must be
// the daemon's own, so that neither another site nor a DNS-rebound name gets through; the API
// and /metrics need the token (or the password) when one is configured; a change must be JSON.
// A change is answered once the board's exchange has sent it: the request is suspended, and a
// thread of the server's own resumes it when the owner's wake tells it the ticket is done, as
// it resumes an event stream when the ring has more.
#pragma once

#include "daemon_config.h"

#include <string>

// Whether the settings' access may be served: an address other than loopback needs a token or
// a password; false with why.
bool check_http_access(const DaemonSettings &settings, std::string &error);
// Listens and starts serving; false with why (an address it can't listen on, a certificate it
// can't read, an address other than loopback without a token or a password).
bool start_http(const DaemonSettings &settings, std::string &error);
// What SIGHUP may change: the boards' lines in the objects.
void update_http(const DaemonSettings &settings);
// Answers what waits, ends the event streams, closes every connection and the listeners.
void stop_http();

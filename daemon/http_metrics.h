// kestrumd's /metrics in Prometheus' text format (version 0.0.4): per board its presence,
// exchanges, failed exchanges and the exchange time as a histogram; the clients of each
// protocol.
#pragma once

#include <string>

std::string metrics_text();

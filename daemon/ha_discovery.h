// Home Assistant's MQTT discovery of the boards: one device per board, each line configured as
// an output a switch (and, with pulse_ms, a button that pulses it) and each configured as an
// input a binary_sensor (and a sensor of its count), at
//   DISCOVERY/COMPONENT/kestrum_NODE/j1_N/config
// NODE is the board's name with each byte but letters, digits, '-' and '_' as '_' (and a hash
// of the name after it when that changed anything), as Home Assistant takes node IDs. The
// payloads are JSON made with cJSON.
#pragma once

#include <cstdint>
#include <string>

struct DiscoveryNames {
    std::string prefix;             // the daemon's topic prefix
    std::string discovery_prefix;   // Home Assistant's
    std::string daemon_id;
    std::string version;            // kestrumd's
};

// What one line of a board is to Home Assistant.
struct DiscoveredLine {
    std::string board;
    std::string label;        // the device's name; "" for "kestrum BOARD"
    uint16_t vendor_id, product_id;
    int port;                 // 0 J1, 1 J2
    int line;
    bool output;
    std::string name;         // the entity's name; "" for "J1 line 3"
    uint32_t pulse_ms = 0;    // an output line's pulse; 0: no button
    bool counter = false;     // an input line with a debounce: a sensor of its count
};

// "kestrum_" and the board's name as a node ID.
std::string discovery_node(const std::string &board);
// The config topic of the line as a switch (output) or a binary_sensor.
std::string discovery_topic(const DiscoveryNames &names, const std::string &board, int port,
                            int line, bool output);
// The config payload of the line; "" when cJSON has no memory.
std::string discovery_payload(const DiscoveryNames &names, const DiscoveredLine &line);
// The config topic and payload of a pulse line's button, whose press publishes pulse_ms to
// the line's pulse topic.
std::string button_topic(const DiscoveryNames &names, const std::string &board, int port,
                         int line);
std::string button_payload(const DiscoveryNames &names, const DiscoveredLine &line);
// The config topic and payload of an input line's counter: a sensor, total_increasing.
std::string counter_topic(const DiscoveryNames &names, const std::string &board, int port,
                          int line);
std::string counter_payload(const DiscoveryNames &names, const DiscoveredLine &line);
// The daemon's availability topic that a config payload names first; "" when it names none
// (a payload of another program's, or no JSON).
std::string discovery_daemon_topic(const void *payload, int length);

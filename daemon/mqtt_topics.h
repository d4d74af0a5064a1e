// The words of kestrumd's MQTT side, apart from the connection: the topics under the prefix,
// what a topic that the daemon receives asks for, and the payloads both ways.
//
//   PREFIXdaemon/ID/availability       online | offline (retained; the broker's last will)
//   PREFIXboard/NAME/availability      online | offline (retained)
//   PREFIXboard/NAME/daemon            the ID of the daemon that owns it (retained; cleared
//                                      when it owns it no longer)
//   PREFIXboard/NAME/j1/input          the port's input byte, 0xa5 (retained, on change)
//   PREFIXboard/NAME/j1/output         the output byte last sent (retained)
//   PREFIXboard/NAME/j1/output/set     <- a byte: 0xA5, 0b10100101 or 165
//   PREFIXboard/NAME/j1/N              ON | OFF, line N's level: read for an input line, sent
//                                      for an output line (retained, on change)
//   PREFIXboard/NAME/j1/N/set          <- ON | OFF, for an output line
//   PREFIXboard/NAME/j1/N/pulse        <- milliseconds, 1 to 3600000: the output line ON that
//                                      long, then back
//   PREFIXboard/NAME/j1/N/count        an input line's changes to ON, counted (retained)
//   PREFIXboard/NAME/j1/N/count/reset  <- anything: the count back to 0
//   PREFIXboard/NAME/j1/direction      0xf0, a set bit is an input line (retained)
//   PREFIXboard/NAME/pullup            on | off (retained)
//   PREFIXboard/NAME/safe              off | stop | broker | watchdog (retained)
//   PREFIXboard/NAME/set               <- a JSON object of ports and lines, all in one exchange:
//                                      {"j1": "0xA5", "j2/3": "ON"}
// and the same for j2 with lines 0 to 3. A line's ON is after its inversion; a byte is the
// board's levels.
#pragma once

#include "board_table.h"

#include <cstdint>
#include <string>

// What a topic the daemon receives is.
enum TopicKind {
    TOPIC_OTHER,          // none of the daemon's
    TOPIC_SET,            // a set of a line or a port of a board
    TOPIC_BOARD_SET,      // a set of several lines and ports of a board at once
    TOPIC_PULSE,          // a pulse of a line
    TOPIC_COUNT_RESET,    // a reset of a line's count
    TOPIC_UNKNOWN_SET,    // a set under a board that names no line or port
    TOPIC_HA_STATUS,      // Home Assistant's own availability (its birth message)
    TOPIC_HA_CONFIG,      // a discovery config under the discovery prefix
    TOPIC_BOARD_DAEMON,   // a board's daemon topic (its owner); the board in SetTopic
};

struct SetTopic {
    std::string board;
    int port = 0;         // 0 J1, 1 J2
    int line = -1;        // 0 to 7 (J2: 0 to 3); -1 for the port's byte
};

// Tells what topic is, and for a set, which board, port and line (for a daemon topic, which
// board).
TopicKind read_topic(const std::string &topic, const std::string &prefix,
                     const std::string &discovery_prefix, SetTopic &set);

// The subscriptions that bring every set of every board under prefix.
constexpr int SET_SUBSCRIPTION_COUNT = 5;
std::string set_subscription(const std::string &prefix, int index);

std::string daemon_topic(const std::string &prefix, const std::string &id);
// PREFIXboard/NAME/WHAT; what may be "" for the board's level itself.
std::string board_topic(const std::string &prefix, const std::string &name, const char *what);
// PREFIXboard/NAME/jP/WHAT, WHAT a line number, "input", "output" or "direction".
std::string port_topic(const std::string &prefix, const std::string &name, int port,
                       const std::string &what);

enum PayloadResult { PAYLOAD_OK, PAYLOAD_NOT_UNDERSTOOD, PAYLOAD_OUT_OF_RANGE };
// A pulse's time: decimal milliseconds, MIN_PULSE_MS to MAX_PULSE_MS.
PayloadResult read_pulse_payload(const void *payload, int length, uint32_t &ms);
// A line's level: ON or OFF in any case.
PayloadResult read_line_payload(const void *payload, int length, bool &on);
// A port's byte in kestrum-cli's notations (value_notation.h), 0 to max; a payload longer than
// any such value is not read.
PayloadResult read_port_payload(const void *payload, int length, uint32_t max, uint32_t &value);

// A board's set: a JSON object whose keys are ports ("j1": a byte in kestrum-cli's notations,
// or a JSON number) and lines ("j2/3": ON or OFF), into set (ports as bytes, lines as lines);
// false with why (and set as it was) when any of it is bad: it is taken whole or not at all.
constexpr int BOARD_SET_MAX = 1024;   // bytes of payload read at most
bool read_board_set(const void *payload, int length, LevelSet &set, std::string &why);

// The first line of set's lines (as lines, not bytes) that the board has as an input, into port
// and line; false when there is none.
bool first_input_line(const LevelSet &set, const BoardState &state, int &port, int &line);

// "0xa5"
constexpr int BYTE_PAYLOAD_SIZE = sizeof "0xa5";
void format_byte(uint8_t value, char (&text)[BYTE_PAYLOAD_SIZE]);

// What one simulated board is and does, apart from how it is reached: its settings, its port
// and configuration state, and the input reports with which it answers an output report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BoardModel {
    // USB identity and what HidP_GetCaps reports.
    int vid = 0x1352, pid = 0x0120, version = 0x0100;
    int inlen = 65, outlen = 65;
    // Faults of enumeration and opening.
    int noopen = 0, detail_fail = 0, size_query = -1, caps_fail = 0;   // size_query -1: true size
    // Faults of the report exchange.
    int bad_echo = 0, delay_ms = 0, short_write = 0, short_read = 0, reply_twice = 0;
    // An input report sent unasked every so many ms (0: none); an OUT side that takes no more.
    int stray_ms = 0, stall_out = 0;
    // Levels put on input lines from outside; animate walks them every so many ms.
    int j1_drive = 0, j2_drive = 0, j1_level = 0, j2_level = 0, animate = 0;
    // Configuration in effect, and what a write left for the next plug (-1: nothing).
    int pullup = 0x00, j1dir = 0xFF, j2dir = 0x0F;
    int pending_pullup = -1, pending_j1dir = -1, pending_j2dir = -1;
    // Output latches, as last sent.
    int j1_output = 0x00, j2_output = 0x00;
    // The USB strings a board at the driver level reports (no spaces: settings are words).
    std::string manufacturer = "kestrum", product = "simulated-io-board", serial = "0001";
};

typedef std::vector<uint8_t> Report;

// Applies "KEY=VALUE ..." all or nothing; false with the reason when a key or value is bad.
bool apply_settings(const std::string &settings, BoardModel &model, std::string &error);
// Takes a configuration written before the board was unplugged.
void apply_pending_config(BoardModel &model);
// The reports the board sends for one output report, in order, each inlen bytes (with
// reply_twice the reply twice over); none for a report of the wrong length. now_us drives the
// animated inputs.
void answer_report(const Report &output, int64_t now_us, BoardModel &model,
                   std::vector<Report> &replies);
// The input report that stray_ms sends unasked: a port reply of the inputs now, inlen bytes,
// whose echo byte is STRAY_ECHO (no command of the program carries it: theirs are all 0).
void stray_report(const BoardModel &model, int64_t now_us, Report &report);
constexpr uint8_t STRAY_ECHO = 0x5A;
// The input levels of both ports as a port I/O reply would give them now.
void port_inputs(const BoardModel &model, int64_t now_us, int &j1_input, int &j2_input);
// The board's HID report descriptor: vendor-defined, without report IDs, one input report of
// inlen - 1 bytes and one output report of outlen - 1 bytes, so that HidP_GetCaps reports
// inlen and outlen. Every way in that presents a device declares this one.
Report report_descriptor(const BoardModel &model);

// A transport for the portable board link's native tests and fuzzers: the device's identity and
// its input reports come from a script, the output reports written are kept, and time is the
// script's own clock, which each read moves on.
#pragma once

#include "board_connection.h"

#include <cstddef>
#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> Bytes;

struct ScriptedDevice {
    OpenFailure open_failure = OPEN_DONE;   // anything else: transport_open fails with it
    uint16_t vendor_id = 0x1352;
    uint16_t product_id = 0x0120;
    uint16_t input_length = 65;
    uint16_t output_length = 65;
    bool short_write = false;               // every write goes out one byte short
    // Reports waiting before a command is written, which the discard before it takes.
    std::vector<Bytes> waiting;
    size_t discarded = 0;                   // reports of waiting taken so far
    // One input report per read, report ID in byte 0, cut to the input length as a hidraw
    // read cuts it; once they are used up, a read fails as on a device that has gone.
    std::vector<Bytes> inputs;
    size_t reads = 0;                       // reads made, failed ones included
    uint32_t read_ms = 0;                   // what each read costs of the clock
    uint32_t clock_ms = 0;                  // the clock; it may start anywhere, and wraps
    std::vector<uint32_t> read_waits;       // the wait each read was given
    std::vector<Bytes> outputs;             // the output reports written, whole
    std::vector<OpenMode> open_modes;       // the mode of each open
    int open_handles = 0;
};

// The one device that the scripted transport serves, whatever the path.
extern ScriptedDevice scripted_device;

// An input report of length bytes: the report ID 0, then reply, then zeros.
Bytes input_report(const Bytes &reply, size_t length = 65);

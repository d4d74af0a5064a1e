// A transport for the portable board link's native tests and fuzzers: the device's report
// lengths and its input reports come from a script, and the output reports written are kept.
#pragma once

#include "board_connection.h"

#include <cstddef>
#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> Bytes;

struct ScriptedDevice {
    OpenFailure open_failure = OPEN_DONE;   // anything else: transport_open fails with it
    uint16_t input_length = 65;
    uint16_t output_length = 65;
    bool short_write = false;               // every write goes out one byte short
    // One input report per read, report ID in byte 0, cut to the input length as a hidraw
    // read cuts it; once they are used up, a read fails as on a device that has gone.
    std::vector<Bytes> inputs;
    size_t reads = 0;                       // reads made, failed ones included
    std::vector<Bytes> outputs;             // the output reports written, whole
    int open_handles = 0;
};

// The one device that the scripted transport serves, whatever the path.
extern ScriptedDevice scripted_device;

// An input report of length bytes: the report ID 0, then reply, then zeros.
Bytes input_report(const Bytes &reply, size_t length = 65);

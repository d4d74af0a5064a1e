// What each platform's transport gives the board link: plain functions, one set per platform
// (link/windows/, link/unix/), chosen when the program is linked.
#pragma once

#include "board_connection.h"

#include <cstdint>

// What an opened device tells of itself, read through the handle that was opened.
struct DeviceIdentity {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t input_report_length;    // both with the report ID byte
    uint16_t output_report_length;
};

// Opens the HID device at device_path for reading and writing reports, shared or for this
// program alone (mode), and reads its identity; null with failure set when it can't.
DeviceHandle transport_open(const PathChar *device_path, OpenMode mode, DeviceIdentity &identity,
                            OpenFailure &failure);
void transport_close(DeviceHandle device);
// Writes one whole output report, report ID in byte 0; true when it went out whole.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length);
// Reads the device's next input report into report, report ID in byte 0, and its length with
// that byte into count, waiting at most wait_ms for it; false when none came in that time or
// the read failed (the device is gone, say).
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count,
                    uint32_t wait_ms);
// Discards the input reports that are waiting on the handle already, without waiting for any,
// at most MAX_STALE_REPORTS of them; scratch (length bytes) may be read into.
void transport_discard_input(DeviceHandle device, uint8_t *scratch, uint32_t length);
// Milliseconds of a clock that never goes back; it wraps at 2^32, so only differences count.
uint32_t transport_clock_ms();

// How long an exchange waits for its reply, all reads together.
extern const uint32_t TRANSPORT_REPLY_WAIT_MS;

// An owned copy of a device path, freed with free(); null when there is no memory for it.
PathChar *copy_device_path(const PathChar *device_path);

// What each platform's transport gives the board link: plain functions, one set per platform
// (link/windows/, link/unix/), chosen when the program is linked.
#pragma once

#include "board_connection.h"

#include <cstdint>

// Opens the HID device at device_path for reading and writing reports and tells both report
// lengths, report ID byte included; null with failure set when it can't.
DeviceHandle transport_open(const PathChar *device_path, uint16_t &input_report_length,
                            uint16_t &output_report_length, OpenFailure &failure);
void transport_close(DeviceHandle device);
// Writes one whole output report, report ID in byte 0; true when it went out whole.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length);
// Reads the device's next input report into report, report ID in byte 0, and its length with
// that byte into count; false when the read failed (the device is gone, say).
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count);

// An owned copy of a device path, freed with free(); null when there is no memory for it.
PathChar *copy_device_path(const PathChar *device_path);

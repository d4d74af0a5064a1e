// The report lengths of a HID device from its report descriptor, as Windows' HidP_GetCaps
// tells them: the largest input and output report, report ID byte included.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the descriptor ends inside an item or a length passes 65535 bytes; a device with
// no input or no output report gets 0 for that length.
bool report_lengths_from_descriptor(const uint8_t *descriptor, size_t size,
                                    uint16_t &input_length, uint16_t &output_length);

#include "scripted_transport.h"

#include "board_transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ScriptedDevice scripted_device;

// Any non-null value serves as the handle: the device is one.
static int device_token;

DeviceHandle transport_open(const PathChar *, uint16_t &input_report_length,
                            uint16_t &output_report_length, OpenFailure &failure)
{
    if (scripted_device.open_failure != OPEN_DONE) {
        failure = scripted_device.open_failure;
        return nullptr;
    }
    input_report_length = scripted_device.input_length;
    output_report_length = scripted_device.output_length;
    ++scripted_device.open_handles;
    return &device_token;
}

void transport_close(DeviceHandle)
{
    --scripted_device.open_handles;
}

bool transport_write(DeviceHandle, const uint8_t *report, uint32_t length)
{
    scripted_device.outputs.emplace_back(report, report + length);
    return !scripted_device.short_write;
}

bool transport_read(DeviceHandle, uint8_t *report, uint32_t length, uint32_t &count)
{
    const size_t next = scripted_device.reads++;
    if (next >= scripted_device.inputs.size())
        return false;
    const Bytes &input = scripted_device.inputs[next];
    count = uint32_t(std::min<size_t>(input.size(), length));
    if (count)
        memcpy(report, input.data(), count);
    return true;
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return strdup(device_path);
}

Bytes input_report(const Bytes &reply, size_t length)
{
    Bytes report(length, 0);
    std::copy(reply.begin(), reply.begin() + std::min(reply.size(), length - 1), report.begin() + 1);
    return report;
}

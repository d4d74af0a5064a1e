/*
 * Stands in for a real device behind the transport functions, with all state in the global
 * scripted_device. A test fills in the script, the board link calls the functions here, and the
 * test then reads back what they recorded. Nothing sleeps: a read moves the script's clock
 * instead, so timeouts run at once and give the same result each time.
 */
#include "scripted_transport.h"

#include "board_transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ScriptedDevice scripted_device;

// As on Linux, whose transport the native tree links in its place.
const uint32_t TRANSPORT_REPLY_WAIT_MS = 1000;

// Any non-null value serves as the handle: the device is one.
static int device_token;

DeviceHandle transport_open(const PathChar *, OpenMode mode, DeviceIdentity &identity,
                            OpenFailure &failure)
{
    // Recorded before the failure check, so refused opens are listed too.
    scripted_device.open_modes.push_back(mode);
    if (scripted_device.open_failure != OPEN_DONE) {
        failure = scripted_device.open_failure;
        return nullptr;
    }
    identity.vendor_id = scripted_device.vendor_id;
    identity.product_id = scripted_device.product_id;
    identity.input_report_length = scripted_device.input_length;
    identity.output_report_length = scripted_device.output_length;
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

bool transport_read(DeviceHandle, uint8_t *report, uint32_t length, uint32_t &count,
                    uint32_t wait_ms)
{
    scripted_device.read_waits.push_back(wait_ms);
    // Counts the read even if it fails below.
    const size_t next = scripted_device.reads++;
    // A report that would come after the wait is not there for this read.
    if (next >= scripted_device.inputs.size() || scripted_device.read_ms > wait_ms) {
        scripted_device.clock_ms += wait_ms;
        return false;
    }
    scripted_device.clock_ms += scripted_device.read_ms;
    const Bytes &input = scripted_device.inputs[next];
    // A short report leaves the rest of the caller's buffer as it was, stale bytes included.
    count = uint32_t(std::min<size_t>(input.size(), length));
    if (count)
        memcpy(report, input.data(), count);
    return true;
}

void transport_discard_input(DeviceHandle, uint8_t *scratch, uint32_t length)
{
    // The limit holds for each call, while discarded carries on from one call to the next.
    for (int taken = 0; taken < MAX_STALE_REPORTS &&
                        scripted_device.discarded < scripted_device.waiting.size();
         ++taken) {
        const Bytes &report = scripted_device.waiting[scripted_device.discarded++];
        memcpy(scratch, report.data(), std::min<size_t>(report.size(), length));
    }
}

uint32_t transport_clock_ms()
{
    return scripted_device.clock_ms;
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return strdup(device_path);
}

Bytes input_report(const Bytes &reply, size_t length)
{
    Bytes report(length, 0);
    // length must be at least 1, as length - 1 would wrap at 0. A reply that doesn't fit is cut.
    std::copy(reply.begin(), reply.begin() + std::min(reply.size(), length - 1), report.begin() + 1);
    return report;
}

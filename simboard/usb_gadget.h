// The USB gadget, the Linux board server's way in: every board is a USB gadget on a controller
// of its own (dummy_hcd's device side), which the host side of the same kernel enumerates as
// any USB device (usbhid, hidraw). Plugging in and out is the controller's bind and unbind.
// The gadget's HID interface is the kernel's HID function, whose reports travel on /dev/hidgN;
// that function serves 4 gadgets at most, so further boards are FunctionFS functions with the
// same descriptors, whose endpoints and control requests the server serves itself.
#pragma once

#include "server_commands.h"

#include <atomic>
#include <deque>
#include <string>
#include <thread>

// An input report waiting to go out to the host, and when.
struct QueuedReport {
    int64_t due_us;
    Report report;
};

struct BoardWays {
    std::string gadget;      // its directory under configfs while it exists; "" when none
    std::string udc;         // the controller it was last bound to, kept across replugs
    int udc_generation = 0;  // the board's generation at that bind: a move takes another
    BoardModel made;         // identity and report lengths as at the plug
    int hidg = -1;           // the HID function's /dev/hidgN
    // A FunctionFS function instead: where it is mounted, its endpoint 0 and report endpoints.
    std::string ffs_mount;
    int ep0 = -1, ep_in = -1, ep_out = -1;
    int wake[2] = {-1, -1};  // a byte on it ends the serving threads
    int out_nudge = -1;      // eventfd: stall_out changed (for the reading thread)
    int in_nudge = -1;       // eventfd: a reply was queued or stray_ms changed (for the writer)
    std::deque<QueuedReport> queue;   // replies made, in order; guarded by the server's lock
    bool sending = false;    // a thread is sending the queue's first reply (the server's lock)
    std::atomic<bool> stopping{false}, reading_ended{false}, writing_ended{false};
    std::atomic<bool> out_stalled{false};   // the reading thread has seen stall_out and waits
    // The OUT side's reader, the IN side's writer, and FunctionFS's endpoint 0.
    std::thread reading, writing, control;
};

// Readies the way in for the session: configfs must hold usb_gadget, and gadgets that a
// killed server of the session left behind are removed. False with the reason.
bool usb_start(std::string &error);
// Refuses the settings that can't act on a gadget: the stand-ins' faults, reports that don't
// fit one packet.
bool usb_check_settings(const BoardModel &model, std::string &error);
// Makes and binds the gadgets of the plugged boards that have none, and waits until the host
// side presents each as a hidraw node (the board's device). Unlocked.
bool usb_plug(const std::vector<Board *> &boards, std::string &error);
// The board's settings have changed from before: unasked reports start or stop, and the OUT
// side stops or starts taking reports (once it has stopped, this returns). Unlocked.
void usb_settings_changed(Board &board, const BoardModel &before);
// Unbinds the board's gadget, waits until its hidraw node has gone, and removes the gadget.
// Unlocked.
void usb_unplug(Board &board);
// Removes every gadget of the server's boards. Unlocked.
void usb_unplug_all();

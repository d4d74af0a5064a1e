// The USB gadget, the Linux board server's way in: every board is a USB gadget on a controller
// of its own (dummy_hcd's device side), which the host side of the same kernel enumerates as
// any USB device (usbhid, hidraw). Plugging in and out is the controller's bind and unbind.
// The gadget's HID interface is the kernel's HID function, whose reports travel on /dev/hidgN;
// that function serves 4 gadgets at most, so further boards are FunctionFS functions with the
// same descriptors, whose endpoints and control requests the server serves itself.
#pragma once

#include "server_commands.h"

#include <atomic>
#include <string>
#include <thread>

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
    std::atomic<bool> stopping{false}, serving_ended{false};
    std::thread serving, control;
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
// Unbinds the board's gadget, waits until its hidraw node has gone, and removes the gadget.
// Unlocked.
void usb_unplug(Board &board);
// Removes every gadget of the server's boards. Unlocked.
void usb_unplug_all();

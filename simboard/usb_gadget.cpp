#include "usb_gadget.h"

#include "server_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

const char GADGETS[] = "/sys/kernel/config/usb_gadget";
const char CONTROLLERS[] = "/sys/class/udc";
const char HIDRAW_NODES[] = "/sys/class/hidraw";
// Where the FunctionFS functions are mounted: root's own directory (gadgets need root).
const char FFS_MOUNTS[] = "/run/kestrum-sim";
// dummy_hcd's device side; controller K is the one the host side calls dummy_hcd.K.
const char DUMMY_UDC[] = "dummy_udc.";
// One report is one packet: a high-speed interrupt endpoint carries up to 1024 bytes.
constexpr int PACKET_MAX = 1024;
// The host side presents a bound gadget within a second or two, even under software emulation.
constexpr int PRESENT_TIMEOUT_MS = 20000;
constexpr int REMOVE_TIMEOUT_MS = 10000;

// The settings a gadget can't act on: faults that only the stand-ins can make.
const struct {
    const char *name;
    int BoardModel::*field;
    int none;
} STANDIN_ONLY[] = {
    {"noopen", &BoardModel::noopen, 0},           {"detail_fail", &BoardModel::detail_fail, 0},
    {"size_query", &BoardModel::size_query, -1},  {"caps_fail", &BoardModel::caps_fail, 0},
    {"short_write", &BoardModel::short_write, 0}, {"short_read", &BoardModel::short_read, 0},
};

std::string why_errno(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// Writes a configfs attribute whole; false with the reason.
bool write_attribute(const std::string &path, const std::string &value, std::string &error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = why_errno("can't open " + path);
        return false;
    }
    const ssize_t written = write(fd, value.data(), value.size());
    const bool whole = written == ssize_t(value.size());
    if (!whole)
        error = written < 0 ? why_errno("can't write " + path) : "short write to " + path;
    close(fd);
    return whole;
}

// Reads a small attribute or uevent file; "" when it can't be read.
std::string read_attribute(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char text[4096];
    const ssize_t count = read(fd, text, sizeof text - 1);
    close(fd);
    return count > 0 ? std::string(text, size_t(count)) : "";
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// The value of KEY= in a uevent file's text; "" when it has none.
std::string uevent_value(const std::string &text, const std::string &key)
{
    const std::string wanted = key + "=";
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (text.compare(start, wanted.size(), wanted) == 0)
            return text.substr(start + wanted.size(), end - start - wanted.size());
        start = end + 1;
    }
    return "";
}

bool make_directory(const std::string &path, std::string &error)
{
    if (mkdir(path.c_str(), 0755) == 0)
        return true;
    error = why_errno("can't make " + path);
    return false;
}

// The names in a directory, sorted; none when it can't be read.
std::vector<std::string> directory_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The number K of dummy_udc.K; -1 for any other controller.
int controller_number(const std::string &udc)
{
    const size_t prefix = sizeof DUMMY_UDC - 1;
    if (udc.size() <= prefix || udc.compare(0, prefix, DUMMY_UDC) != 0)
        return -1;
    char *end = nullptr;
    const long number = strtol(udc.c_str() + prefix, &end, 10);
    return *end == '\0' ? int(number) : -1;
}

// dummy_hcd's controllers, in number order.
std::vector<std::string> dummy_controllers()
{
    std::vector<std::string> controllers;
    for (const std::string &name : directory_names(CONTROLLERS))
        if (controller_number(name) >= 0)
            controllers.push_back(name);
    std::sort(controllers.begin(), controllers.end(),
              [](const std::string &a, const std::string &b) {
                  return controller_number(a) < controller_number(b);
              });
    return controllers;
}

// The gadget directory names of the session's boards: kestrum-<session>-<NN>.
std::string gadget_prefix()
{
    return "kestrum-" + server_session + "-";
}

// The hidraw node that the host side made for the gadget on controller udc, "" while there
// is none: its HID device sits on the paired host controller (HID_PHYS=usb-dummy_hcd.K-...).
std::string hidraw_node_of(const std::string &udc, const BoardModel &model)
{
    const std::string phys = "usb-dummy_hcd." + std::to_string(controller_number(udc)) + "-";
    char id[64];
    snprintf(id, sizeof id, "0003:%08X:%08X", unsigned(model.vid), unsigned(model.pid));
    for (const std::string &node : directory_names(HIDRAW_NODES)) {
        const std::string uevent =
            read_attribute(std::string(HIDRAW_NODES) + "/" + node + "/device/uevent");
        if (uevent_value(uevent, "HID_PHYS").compare(0, phys.size(), phys) == 0 &&
            uevent_value(uevent, "HID_ID") == id)
            return "/dev/" + node;
    }
    return "";
}

// Waits up to timeout_ms (-1: no limit) for fd to be ready for events (fd -1: for nothing
// but the others), for a nudge on the eventfd nudge, or for the wake pipe. 1: fd is ready;
// 0: the time ran out, or a nudge came (taken); -1: woken, the thread must end.
int wait_ready(int fd, short events, int wake, int timeout_ms, int nudge = -1)
{
    pollfd fds[3] = {{wake, POLLIN, 0}, {nudge, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int count = poll(fds, 3, timeout_ms);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return 0;
        if (fds[0].revents)
            return -1;
        if (fds[1].revents) {
            uint64_t nudges = 0;
            (void)!read(nudge, &nudges, sizeof nudges);
            return 0;
        }
        return 1;
    }
}

void nudge(int fd)
{
    const uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0)
        perror("simboard: waking a gadget's thread");
}

// Whether stall_out holds the board's OUT side now; tells usb_settings_changed that the
// reading thread has seen it.
bool out_side_stalled(Board *board)
{
    server_lock();
    const bool stalled = board->model.stall_out != 0;
    server_unlock();
    board->ways->out_stalled = stalled;
    return stalled;
}

// Answers one output report of count bytes (its data at buffer + 1): records it, lets the
// model answer, and queues the replies for the writing thread at their time, behind the
// earlier ones. The report ID 0 that the host left off goes back in front, so that the model
// and the record see the report as the program wrote it.
void queue_answer(Board *board, uint8_t *buffer, ssize_t count)
{
    BoardWays &ways = *board->ways;
    buffer[0] = 0;
    const Report output(buffer, buffer + 1 + count);
    std::vector<Report> replies;
    server_lock();
    record_event(board->index, "out", &output);
    const int64_t now = server_now_us();
    answer_report(output, now, board->model, replies);
    // Each reply keeps the delay in force when its command came.
    const int64_t due = now + int64_t(board->model.delay_ms) * 1000;
    for (Report &reply : replies) {
        if (reply.size() > 1) {
            ways.queue.push_back({due, std::move(reply)});
            ++board->unsent_replies;
        }
    }
    server_unlock();
}

// Sends the replies due now from the reading thread, when no other is being sent: one
// thread's wake-up less per exchange (a quarter of a millisecond under emulation). What the
// HID function can't take at once is left to the writing thread. Whether any reply is left.
bool send_due_replies(Board *board)
{
    BoardWays &ways = *board->ways;
    for (;;) {
        Report report;
        server_lock();
        const bool mine = !ways.sending && !ways.queue.empty() &&
                          ways.queue.front().due_us <= server_now_us();
        if (mine) {
            ways.sending = true;
            report = ways.queue.front().report;
        }
        const bool left = !ways.queue.empty();
        server_unlock();
        if (!mine)
            return left;
        const ssize_t written = write(ways.hidg, report.data() + 1, report.size() - 1);
        // Not configured by the host (ESHUTDOWN): nobody to send it to, as send_hidg has it.
        const bool sent = written >= 0 || errno != EAGAIN;
        server_lock();
        if (sent) {
            ways.queue.pop_front();
            --board->unsent_replies;
        }
        ways.sending = false;
        server_unlock();
        if (!sent)
            return true;
    }
}

// Takes the output reports that reach the board's HID function until the board is unplugged;
// each read is one output report's data. While stall_out holds, nothing is read: the
// function's queued OUT requests fill, then the host's writes wait.
void read_hidg(Board *board)
{
    BoardWays &ways = *board->ways;
    uint8_t buffer[1 + PACKET_MAX + 1];
    for (;;) {
        const bool stalled = out_side_stalled(board);
        const int ready = wait_ready(stalled ? -1 : ways.hidg, POLLIN, ways.wake[0], -1,
                                     ways.out_nudge);
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        const ssize_t count = read(ways.hidg, buffer + 1, sizeof buffer - 1);
        if (count < 0) {
            if (errno != EAGAIN && errno != EINTR && wait_ready(-1, 0, ways.wake[0], 20) < 0)
                return;
            continue;
        }
        queue_answer(board, buffer, count);
        if (send_due_replies(board))
            nudge(ways.in_nudge);
    }
}

// The same on a FunctionFS function's OUT endpoint, whose reads block: the wake signal breaks
// them when the board is unplugged, or when stall_out comes.
void read_ffs(Board *board)
{
    BoardWays &ways = *board->ways;
    const size_t packet = size_t(std::max(ways.made.inlen, ways.made.outlen) - 1);
    uint8_t buffer[1 + PACKET_MAX + 1];
    while (!ways.stopping) {
        if (out_side_stalled(board)) {
            if (wait_ready(-1, 0, ways.wake[0], -1, ways.out_nudge) < 0)
                return;
            continue;
        }
        // One packet exactly: a full packet would not end a longer read.
        const ssize_t count = read(ways.ep_out, buffer + 1, packet);
        if (count < 0) {
            // Broken off, not enabled by the host yet, or no more (ESHUTDOWN).
            if (errno != EINTR && wait_ready(-1, 0, ways.wake[0], 20) < 0)
                return;
            continue;
        }
        queue_answer(board, buffer, count);
        nudge(ways.in_nudge);
    }
}

// Sends one input report's data on the HID function, without the report ID byte, which a
// board without report IDs doesn't send. The function holds one report until the host takes
// it (the host reads only while a program holds the device open): a reply waits for that, an
// unasked report is dropped. 1: sent (or nobody to send it to); 0: dropped; -1: the thread
// must end.
int send_hidg(BoardWays &ways, const Report &report, bool reply)
{
    const size_t length = report.size() - 1;
    for (;;) {
        const ssize_t written = write(ways.hidg, report.data() + 1, length);
        if (written == ssize_t(length))
            return 1;
        if (written < 0 && errno == EAGAIN) {
            if (!reply)
                return 0;
            if (wait_ready(ways.hidg, POLLOUT, ways.wake[0], -1) < 0)
                return -1;
            continue;
        }
        // Not configured by the host (ESHUTDOWN): nobody to send it to.
        return 1;
    }
}

// The same on a FunctionFS function's IN endpoint, whose writes block until the host takes
// the report, unasked ones too; the wake signal breaks them when the board is unplugged.
int send_ffs(BoardWays &ways, const Report &report, bool)
{
    while (write(ways.ep_in, report.data() + 1, report.size() - 1) < 0 && errno == EINTR)
        if (ways.stopping)
            return -1;
    return 1;
}

// Sends the board's input reports until it is unplugged: each reply when it is due, in order,
// and with stray_ms an unasked report every so many ms, dropped when a reply goes at that
// moment or the host has not taken the last report. Only this thread waits for the host, so
// a host that does not read holds up neither the OUT side nor the server.
void write_inputs(Board *board, int (*send)(BoardWays &, const Report &, bool))
{
    BoardWays &ways = *board->ways;
    int64_t next_stray_us = -1;
    Report report;
    for (;;) {
        server_lock();
        int64_t now = server_now_us();
        const int64_t period_us = int64_t(board->model.stray_ms) * 1000;
        // Armed when the setting comes, again when it shortens.
        if (period_us == 0)
            next_stray_us = -1;
        else if (next_stray_us < 0 || next_stray_us > now + period_us)
            next_stray_us = now + period_us;
        // A reply the reading thread is sending is its own; it nudges when it leaves one.
        const bool replies = !ways.sending && !ways.queue.empty();
        const bool reply_due = replies && ways.queue.front().due_us <= now;
        const bool stray_due = next_stray_us >= 0 && next_stray_us <= now;
        if (reply_due) {
            ways.sending = true;
            report = ways.queue.front().report;
        } else if (stray_due) {
            stray_report(board->model, now, report);
        }
        int64_t next = next_stray_us;
        if (replies && (next < 0 || ways.queue.front().due_us < next))
            next = ways.queue.front().due_us;
        server_unlock();

        if (reply_due || stray_due) {
            const int sent = report.size() > 1 ? send(ways, report, reply_due) : 1;
            if (reply_due) {
                server_lock();
                if (sent >= 0) {
                    ways.queue.pop_front();
                    --board->unsent_replies;
                }
                ways.sending = false;
                server_unlock();
            }
            if (sent < 0)
                return;
            if (stray_due) {
                now = server_now_us();
                next_stray_us += period_us;
                if (next_stray_us <= now)
                    next_stray_us = now + period_us;
            }
            continue;
        }
        const int timeout_ms = next < 0 ? -1 : int((next - now + 999) / 1000);
        if (wait_ready(-1, 0, ways.wake[0], timeout_ms, ways.in_nudge) < 0)
            return;
    }
}

void write_hidg(Board *board)
{
    write_inputs(board, send_hidg);
}

void write_ffs(Board *board)
{
    write_inputs(board, send_ffs);
}

// Runs a serving thread's loop and marks its end for stop_serving.
void run_serving(void (*serve)(Board *), Board *board, std::atomic<bool> *ended)
{
    serve(board);
    *ended = true;
}

// Only breaks a FunctionFS thread's blocking read or write (EINTR).
void on_wake_signal(int)
{
}

Report hid_descriptor(const BoardModel &model);

// Answers a control request to a FunctionFS function's interface as the kernel's HID
// function does: its report and HID descriptors, an empty report, SET_IDLE; others stall
// (for FunctionFS, by a transfer in the wrong direction).
void answer_setup(int ep0, const usb_ctrlrequest &setup, const BoardModel &model)
{
    const size_t length = le16toh(setup.wLength);
    const bool in = setup.bRequestType & USB_DIR_IN;
    const bool of_class = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
    const int type = le16toh(setup.wValue) >> 8;
    Report data(std::max<size_t>(length, 1), 0);
    Report answer;
    bool answered = false;
    if (in && !of_class && setup.bRequest == USB_REQ_GET_DESCRIPTOR && (type == 0x22 || type == 0x21)) {
        answer = type == 0x22 ? report_descriptor(model) : hid_descriptor(model);
        answered = true;
    } else if (in && of_class && setup.bRequest == 0x01) {   // GET_REPORT
        answer.assign(size_t(std::max(model.inlen - 1, 0)), 0);
        answered = true;
    }
    if (answered) {
        answer.resize(std::min(answer.size(), length));
        if (write(ep0, answer.data(), answer.size()) < 0)
            perror("simboard: answering a control request");
    } else if (!in && of_class && setup.bRequest == 0x0A) {   // SET_IDLE: acknowledged
        if (read(ep0, data.data(), length) < 0)
            perror("simboard: acknowledging SET_IDLE");
    } else if (in) {
        (void)!read(ep0, data.data(), 0);
    } else {
        (void)!write(ep0, data.data(), 0);
    }
}

// Serves a FunctionFS function's endpoint 0 until the board is unplugged: the function's
// events, of which only control requests need an answer.
void serve_ep0(Board *board)
{
    BoardWays &ways = *board->ways;
    usb_functionfs_event events[4];
    for (;;) {
        if (wait_ready(ways.ep0, POLLIN, ways.wake[0], -1) < 0)
            return;
        const ssize_t count = read(ways.ep0, events, sizeof events);
        if (count < 0) {
            if (errno != EINTR && errno != EAGAIN && wait_ready(-1, 0, ways.wake[0], 20) < 0)
                return;
            continue;
        }
        for (size_t i = 0; i < size_t(count) / sizeof events[0]; ++i)
            if (events[i].type == FUNCTIONFS_SETUP)
                answer_setup(ways.ep0, events[i].u.setup, ways.made);
    }
}

// Where a FunctionFS function of this name is mounted.
std::string ffs_mount_of(const std::string &function_name)
{
    return std::string(FFS_MOUNTS) + "/" + function_name;
}

// Removes a gadget directory and what was made in it, unbinding it first; quiet about parts
// that were never made. Its files must be closed.
void remove_gadget(const std::string &gadget)
{
    std::string ignored;
    if (!first_line(read_attribute(gadget + "/UDC")).empty())
        write_attribute(gadget + "/UDC", "\n", ignored);
    const std::string config = gadget + "/configs/c.1";
    for (const std::string &name : directory_names(config))
        if (name.compare(0, 4, "hid.") == 0 || name.compare(0, 4, "ffs.") == 0)
            unlink((config + "/" + name).c_str());
    rmdir((config + "/strings/0x409").c_str());
    rmdir(config.c_str());
    for (const std::string &name : directory_names(gadget + "/functions")) {
        if (name.compare(0, 4, "ffs.") == 0) {
            umount2(ffs_mount_of(name.substr(4)).c_str(), MNT_DETACH);
            rmdir(ffs_mount_of(name.substr(4)).c_str());
        }
        rmdir((gadget + "/functions/" + name).c_str());
    }
    rmdir((gadget + "/strings/0x409").c_str());
    rmdir(gadget.c_str());
}

std::string hex4(int value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04x", unsigned(value));
    return text;
}

// The endpoints' packet size: the longer report fits one packet.
int packet_size(const BoardModel &model)
{
    return std::max(model.inlen, model.outlen) - 1;
}

// Makes the gadget directory for a board of this model with its configuration, no function
// yet; false with the reason.
bool make_device(const std::string &gadget, const BoardModel &model, std::string &error)
{
    const std::string config = gadget + "/configs/c.1";
    return make_directory(gadget, error) &&
           write_attribute(gadget + "/idVendor", hex4(model.vid), error) &&
           write_attribute(gadget + "/idProduct", hex4(model.pid), error) &&
           write_attribute(gadget + "/bcdDevice", hex4(model.version), error) &&
           write_attribute(gadget + "/bcdUSB", "0x0200", error) &&
           make_directory(gadget + "/strings/0x409", error) &&
           write_attribute(gadget + "/strings/0x409/manufacturer", model.manufacturer, error) &&
           write_attribute(gadget + "/strings/0x409/product", model.product, error) &&
           // An empty serial is no serial number string: the attribute is left unwritten, and
           // the host reads none (no "serial" of the USB device).
           (model.serial.empty() ||
            write_attribute(gadget + "/strings/0x409/serialnumber", model.serial, error)) &&
           make_directory(config, error) && make_directory(config + "/strings/0x409", error) &&
           write_attribute(config + "/strings/0x409/configuration", "kestrum", error);
}

// Links a function into the gadget's configuration.
bool link_function(const std::string &gadget, const std::string &name, std::string &error)
{
    const std::string function = gadget + "/functions/" + name;
    if (symlink(function.c_str(), (gadget + "/configs/c.1/" + name).c_str()) == 0)
        return true;
    error = why_errno("can't link " + function);
    return false;
}

// Gives the gadget the kernel's HID function; false with the reason, and out_of_minors set
// when the function serves as many gadgets as it can already.
bool make_hid_function(const std::string &gadget, const BoardModel &model, bool &out_of_minors,
                       std::string &error)
{
    const Report descriptor = report_descriptor(model);
    const std::string function = gadget + "/functions/hid.usb0";
    out_of_minors = false;
    if (mkdir(function.c_str(), 0755) != 0) {
        out_of_minors = errno == ENODEV;
        error = why_errno("can't make " + function);
        return false;
    }
    return write_attribute(function + "/protocol", "0", error) &&
           write_attribute(function + "/subclass", "0", error) &&
           write_attribute(function + "/report_length", std::to_string(packet_size(model)),
                           error) &&
           write_attribute(function + "/report_desc",
                           std::string(descriptor.begin(), descriptor.end()), error) &&
           link_function(gadget, "hid.usb0", error);
}

void append_le(Report &bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

// The HID class descriptor of the interface, which names the report descriptor's length.
Report hid_descriptor(const BoardModel &model)
{
    Report bytes = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};   // HID 1.11, one report descriptor
    append_le(bytes, uint32_t(report_descriptor(model).size()), 2);
    return bytes;
}

// FunctionFS's descriptors: at full and high speed, a HID interface with an interrupt
// endpoint each way, as the kernel's HID function declares them.
Report ffs_descriptors(const BoardModel &model)
{
    Report speeds;
    for (int speed = 0; speed < 2; ++speed) {
        const int packet = speed == 0 ? std::min(packet_size(model), 64) : packet_size(model);
        const uint8_t interval = speed == 0 ? 1 : 4;   // 1 ms either way
        const Report interface = {9, 4, 0, 0, 2, 3, 0, 0, 0};
        speeds.insert(speeds.end(), interface.begin(), interface.end());
        const Report hid = hid_descriptor(model);
        speeds.insert(speeds.end(), hid.begin(), hid.end());
        for (uint8_t address : {uint8_t(0x81), uint8_t(0x02)}) {
            speeds.insert(speeds.end(), {7, 5, address, 3});
            append_le(speeds, uint32_t(packet), 2);
            speeds.push_back(interval);
        }
    }
    Report bytes;
    append_le(bytes, FUNCTIONFS_DESCRIPTORS_MAGIC_V2, 4);
    append_le(bytes, uint32_t(4 * 5 + speeds.size()), 4);
    append_le(bytes, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC, 4);
    append_le(bytes, 4, 4);   // descriptors at full speed
    append_le(bytes, 4, 4);   // and at high speed
    bytes.insert(bytes.end(), speeds.begin(), speeds.end());
    return bytes;
}

bool write_whole(int fd, const Report &bytes, const std::string &what, std::string &error)
{
    if (write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()))
        return true;
    error = why_errno("can't write " + what);
    return false;
}

// Gives the gadget a FunctionFS function, mounted and described, its endpoint 0 open in ways;
// false with the reason.
bool make_ffs_function(const std::string &gadget, int index, const BoardModel &model,
                       BoardWays &ways, std::string &error)
{
    // Names of FunctionFS instances are global and short: the server's process and the board.
    char name[32];
    snprintf(name, sizeof name, "kestrum%d_%02d", int(getpid()), index);
    const std::string mount_point = ffs_mount_of(name);
    mkdir(FFS_MOUNTS, 0700);
    if (!make_directory(gadget + "/functions/ffs." + std::string(name), error) ||
        !make_directory(mount_point, error))
        return false;
    if (mount(name, mount_point.c_str(), "functionfs", 0, nullptr) != 0) {
        error = why_errno("can't mount FunctionFS " + std::string(name));
        return false;
    }
    ways.ffs_mount = mount_point;
    ways.ep0 = open((mount_point + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    Report strings;
    append_le(strings, FUNCTIONFS_STRINGS_MAGIC, 4);
    append_le(strings, 16, 4);
    append_le(strings, 0, 4);   // no strings
    append_le(strings, 0, 4);   // in no language
    if (ways.ep0 < 0) {
        error = why_errno("can't open " + mount_point + "/ep0");
        return false;
    }
    return write_whole(ways.ep0, ffs_descriptors(model), "FunctionFS descriptors", error) &&
           write_whole(ways.ep0, strings, "FunctionFS strings", error) &&
           link_function(gadget, "ffs." + std::string(name), error);
}

// Opens the gadget function's /dev/hidgN, found from its device number; the kernel makes it
// when the gadget is bound.
int open_hidg(const std::string &gadget, std::string &error)
{
    const std::string number = first_line(read_attribute(gadget + "/functions/hid.usb0/dev"));
    std::string name;
    for (int waited = 0; waited < 2000 && name.empty(); waited += 10) {
        name = uevent_value(read_attribute("/sys/dev/char/" + number + "/uevent"), "DEVNAME");
        if (name.empty())
            usleep(10 * 1000);
    }
    if (number.empty() || name.empty()) {
        error = "no hidg device for " + gadget;
        return -1;
    }
    const std::string node = "/dev/" + name;
    const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        error = why_errno("can't open " + node);
    return fd;
}

// The controllers bound by any gadget, ours or another's.
std::set<std::string> taken_controllers()
{
    std::set<std::string> taken;
    for (const std::string &name : directory_names(GADGETS)) {
        const std::string udc =
            first_line(read_attribute(std::string(GADGETS) + "/" + name + "/UDC"));
        if (!udc.empty())
            taken.insert(udc);
    }
    return taken;
}

// Picks the board's controller: the one it had, unless it moved or the controller is taken;
// otherwise the first free one. "" when none is free. Locked.
std::string pick_controller(const Board &board, const std::set<std::string> &taken)
{
    const BoardWays &ways = *board.ways;
    const bool moved = ways.udc_generation != board.generation;
    if (!ways.udc.empty() && !moved && !taken.count(ways.udc))
        return ways.udc;
    std::string fallback;
    for (const std::string &udc : dummy_controllers()) {
        if (taken.count(udc))
            continue;
        if (!moved || udc != ways.udc)
            return udc;
        fallback = udc;
    }
    // A move with no other controller free comes back on the same one.
    return fallback;
}

// Ends a serving thread: a thread blocked on a FunctionFS endpoint sees only a signal.
void end_thread(std::thread &thread, const std::atomic<bool> &ended)
{
    if (!thread.joinable())
        return;
    while (!ended) {
        pthread_kill(thread.native_handle(), SIGUSR1);
        usleep(5 * 1000);
    }
    thread.join();
}

// Ends the board's serving threads, closes its files and forgets the replies not sent.
// Unlocked.
void stop_serving(Board &board)
{
    BoardWays &ways = *board.ways;
    ways.stopping = true;
    const char byte = 1;
    if (ways.wake[1] >= 0 && write(ways.wake[1], &byte, 1) < 0)
        perror("simboard: waking a gadget's threads");
    end_thread(ways.reading, ways.reading_ended);
    end_thread(ways.writing, ways.writing_ended);
    if (ways.control.joinable())
        ways.control.join();
    for (int *fd : {&ways.hidg, &ways.ep0, &ways.ep_in, &ways.ep_out, &ways.wake[0],
                    &ways.wake[1], &ways.out_nudge, &ways.in_nudge}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    ways.ffs_mount.clear();
    server_lock();
    board.unsent_replies -= int(ways.queue.size());
    ways.queue.clear();
    ways.sending = false;
    server_unlock();
}

// Makes, binds and opens one board's gadget; false with the reason, nothing left behind.
// Unlocked; taken holds the controllers in use, to which the board's is added.
bool plug_gadget(Board &board, std::set<std::string> &taken, std::string &error)
{
    BoardWays &ways = *board.ways;
    server_lock();
    const BoardModel model = board.model;
    const std::string udc = pick_controller(board, taken);
    server_unlock();
    if (udc.empty()) {
        error = "no free USB device controller (dummy_hcd num= too small?)";
        return false;
    }
    char number[16];
    snprintf(number, sizeof number, "%02d", board.index);
    const std::string gadget = std::string(GADGETS) + "/" + gadget_prefix() + number;
    ways.stopping = false;
    ways.reading_ended = false;
    ways.writing_ended = false;
    ways.out_stalled = false;
    server_lock();
    ways.made = model;
    server_unlock();
    bool out_of_minors = false;
    bool made = make_device(gadget, model, error) &&
                make_hid_function(gadget, model, out_of_minors, error);
    if (!made && out_of_minors)
        made = make_ffs_function(gadget, board.index, model, ways, error);
    const bool ffs = !ways.ffs_mount.empty();
    if (made && pipe2(ways.wake, O_CLOEXEC) != 0) {
        error = why_errno("can't make a pipe");
        made = false;
    }
    if (made) {
        ways.out_nudge = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ways.in_nudge = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ways.out_nudge < 0 || ways.in_nudge < 0) {
            error = why_errno("can't make an eventfd");
            made = false;
        }
    }
    if (made && ffs) {
        // The host asks for the report descriptor as soon as the gadget is bound.
        ways.ep_in = open((ways.ffs_mount + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
        ways.ep_out = open((ways.ffs_mount + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
        if (ways.ep_in < 0 || ways.ep_out < 0) {
            error = why_errno("can't open the endpoints in " + ways.ffs_mount);
            made = false;
        } else {
            ways.control = std::thread(serve_ep0, &board);
            ways.reading = std::thread(run_serving, read_ffs, &board, &ways.reading_ended);
            ways.writing = std::thread(run_serving, write_ffs, &board, &ways.writing_ended);
        }
    }
    made = made && write_attribute(gadget + "/UDC", udc, error);
    if (made && !ffs) {
        ways.hidg = open_hidg(gadget, error);
        made = ways.hidg >= 0;
        if (made) {
            ways.reading = std::thread(run_serving, read_hidg, &board, &ways.reading_ended);
            ways.writing = std::thread(run_serving, write_hidg, &board, &ways.writing_ended);
        }
    }
    if (!made) {
        stop_serving(board);
        remove_gadget(gadget);
        return false;
    }
    taken.insert(udc);
    server_lock();
    ways.gadget = gadget;
    ways.udc = udc;
    ways.udc_generation = board.generation;
    server_unlock();
    return true;
}

// Unbinds the boards' gadgets all at once, waits until the host side has dropped every one
// (the command answers once a real unplug would show), then ends their serving and removes
// them. Unlocked.
void unplug_gadgets(const std::vector<Board *> &boards)
{
    struct Leaving {
        Board *board;
        std::string gadget, udc;
        BoardModel made;
    };
    std::vector<Leaving> leaving;
    server_lock();
    for (Board *board : boards) {
        if (board->ways && !board->ways->gadget.empty())
            leaving.push_back({board, board->ways->gadget, board->ways->udc, board->ways->made});
        if (board->ways)
            board->ways->gadget.clear();
    }
    server_unlock();
    for (const Leaving &each : leaving) {
        std::string error;
        if (!write_attribute(each.gadget + "/UDC", "\n", error))
            fprintf(stderr, "simboard: board %d: %s\n", each.board->index, error.c_str());
    }
    for (const Leaving &each : leaving)
        for (int waited = 0;
             waited < REMOVE_TIMEOUT_MS && !hidraw_node_of(each.udc, each.made).empty();
             waited += 20)
            usleep(20 * 1000);
    for (const Leaving &each : leaving) {
        stop_serving(*each.board);
        remove_gadget(each.gadget);
    }
}

} // namespace

bool usb_start(std::string &error)
{
    struct sigaction wake = {};
    wake.sa_handler = on_wake_signal;   // no SA_RESTART: the blocked call returns EINTR
    sigaction(SIGUSR1, &wake, nullptr);
    struct stat info;
    if (stat(GADGETS, &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = std::string("no USB gadget configfs at ") + GADGETS +
                " (load libcomposite, usb_f_hid and dummy_hcd, mount configfs)";
        return false;
    }
    // A server of this session that was killed left its gadgets: nobody serves them.
    for (const std::string &name : directory_names(GADGETS))
        if (name.compare(0, gadget_prefix().size(), gadget_prefix()) == 0)
            remove_gadget(std::string(GADGETS) + "/" + name);
    return true;
}

bool usb_check_settings(const BoardModel &model, std::string &error)
{
    for (const auto &setting : STANDIN_ONLY)
        if (model.*(setting.field) != setting.none) {
            error = std::string(setting.name) +
                    " does not act on a USB board: only the stand-ins make that fault";
            return false;
        }
    if (model.inlen < 2 || model.outlen < 2 || model.inlen > PACKET_MAX + 1 ||
        model.outlen > PACKET_MAX + 1) {
        error = "inlen and outlen must be 2 to " + std::to_string(PACKET_MAX + 1) +
                " on a USB board (a report is one packet)";
        return false;
    }
    return true;
}

bool usb_plug(const std::vector<Board *> &boards, std::string &error)
{
    std::vector<Board *> bound;
    std::set<std::string> taken = taken_controllers();
    bool plugged = true;
    for (Board *board : boards) {
        server_lock();
        const bool wanted = board->plugged && board->ways->gadget.empty();
        server_unlock();
        if (!wanted)
            continue;
        std::string why;
        if (plug_gadget(*board, taken, why)) {
            bound.push_back(board);
        } else if (plugged) {
            error = "board " + std::to_string(board->index) + ": " + why;
            plugged = false;
        }
    }
    // Bound all at once, the host side enumerates them side by side.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(PRESENT_TIMEOUT_MS);
    for (Board *board : bound) {
        std::string node;
        for (;;) {
            server_lock();
            const BoardModel model = board->ways->made;
            const std::string udc = board->ways->udc;
            server_unlock();
            node = hidraw_node_of(udc, model);
            if (!node.empty() || std::chrono::steady_clock::now() > deadline)
                break;
            usleep(50 * 1000);
        }
        server_lock();
        if (board->plugged)
            board->device = node;
        server_unlock();
        if (node.empty() && plugged) {
            error = "board " + std::to_string(board->index) +
                    ": the host side presented no hidraw node for it (usbhid loaded?)";
            plugged = false;
        }
    }
    return plugged;
}

void usb_settings_changed(Board &board, const BoardModel &before)
{
    server_lock();
    BoardWays *ways = board.ways;
    const bool serving = ways && !ways->gadget.empty();
    const BoardModel model = board.model;
    server_unlock();
    if (!serving)
        return;
    if (model.stray_ms != before.stray_ms)
        nudge(ways->in_nudge);
    if (model.stall_out == before.stall_out)
        return;
    nudge(ways->out_nudge);
    // The answer comes once nothing more is taken: a FunctionFS read already waiting for the
    // host is broken off by the signal.
    const bool ffs = ways->ep_out >= 0;
    for (int waited = 0; model.stall_out && !ways->out_stalled && !ways->stopping &&
                         !ways->reading_ended && waited < 2000;
         waited += 5) {
        if (ffs)
            pthread_kill(ways->reading.native_handle(), SIGUSR1);
        usleep(5 * 1000);
    }
}

void usb_unplug(Board &board)
{
    unplug_gadgets({&board});
}

void usb_unplug_all()
{
    server_lock();
    const std::vector<Board *> boards = server_boards;
    for (Board *board : boards)
        board->device.clear();
    server_unlock();
    unplug_gadgets(boards);
}

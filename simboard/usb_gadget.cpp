#include "usb_gadget.h"

#include "server_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
// dummy_hcd's device side; controller K is the one the host side calls dummy_hcd.K.
const char DUMMY_UDC[] = "dummy_udc.";
// One report is one packet: a high-speed interrupt endpoint carries up to 1024 bytes.
constexpr int PACKET_MAX = 1024;
// Under software emulation the host side takes about 2 s to present a bound gadget.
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

// Waits for fd to be ready for events or for the wake pipe, up to timeout_ms (-1: no limit).
// 1: fd is ready; 0: the time ran out; -1: woken.
int wait_ready(int fd, short events, int wake, int timeout_ms)
{
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int count = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return 0;
        return fds[0].revents ? -1 : 1;
    }
}

// Sends one input report to the host: its data, without the report ID byte, which a board
// without report IDs doesn't send. False when the serving thread must end.
bool send_input_report(BoardWays &ways, const Report &report)
{
    const size_t length = report.size() - 1;
    for (;;) {
        const ssize_t written = write(ways.hidg, report.data() + 1, length);
        if (written == ssize_t(length))
            return true;
        if (written < 0 && errno == EAGAIN) {
            // The host has not taken the last report yet: it reads only while a program
            // holds the device open.
            if (wait_ready(ways.hidg, POLLOUT, ways.wake[0], -1) < 0)
                return false;
            continue;
        }
        // Not configured by the host (ESHUTDOWN): nobody to send it to.
        return true;
    }
}

// Answers the output reports that reach the board's gadget until the board is unplugged. Each
// read is one output report's data; the report ID 0 that the host left off goes back in
// front, so that the model and the record see the report as the program wrote it.
void serve_gadget(Board *board)
{
    BoardWays &ways = *board->ways;
    uint8_t buffer[1 + PACKET_MAX + 1];
    std::vector<Report> replies;
    for (;;) {
        if (wait_ready(ways.hidg, POLLIN, ways.wake[0], -1) < 0)
            return;
        const ssize_t count = read(ways.hidg, buffer + 1, sizeof buffer - 1);
        if (count < 0) {
            if (errno != EAGAIN && errno != EINTR && wait_ready(-1, 0, ways.wake[0], 20) < 0)
                return;
            continue;
        }
        buffer[0] = 0;
        const Report output(buffer, buffer + 1 + count);
        server_lock();
        record_event(board->index, "out", &output);
        answer_report(output, server_now_us(), board->model, replies);
        const int delay = board->model.delay_ms;
        server_unlock();
        if (delay > 0 && wait_ready(-1, 0, ways.wake[0], delay) < 0)
            return;
        for (const Report &reply : replies)
            if (reply.size() > 1 && !send_input_report(ways, reply))
                return;
    }
}

// Removes a gadget directory and what was made in it, unbinding it first; quiet about parts
// that were never made.
void remove_gadget(const std::string &gadget)
{
    std::string ignored;
    if (!first_line(read_attribute(gadget + "/UDC")).empty())
        write_attribute(gadget + "/UDC", "\n", ignored);
    unlink((gadget + "/configs/c.1/hid.usb0").c_str());
    rmdir((gadget + "/configs/c.1/strings/0x409").c_str());
    rmdir((gadget + "/configs/c.1").c_str());
    rmdir((gadget + "/functions/hid.usb0").c_str());
    rmdir((gadget + "/strings/0x409").c_str());
    rmdir(gadget.c_str());
}

std::string hex4(int value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04x", unsigned(value));
    return text;
}

// Makes the gadget directory for a board of this model, unbound; false with the reason (and
// nothing left behind).
bool make_gadget(const std::string &gadget, const BoardModel &model, std::string &error)
{
    const Report descriptor = report_descriptor(model);
    const std::string function = gadget + "/functions/hid.usb0";
    const std::string config = gadget + "/configs/c.1";
    const bool made =
        make_directory(gadget, error) &&
        write_attribute(gadget + "/idVendor", hex4(model.vid), error) &&
        write_attribute(gadget + "/idProduct", hex4(model.pid), error) &&
        write_attribute(gadget + "/bcdDevice", hex4(model.version), error) &&
        write_attribute(gadget + "/bcdUSB", "0x0200", error) &&
        make_directory(gadget + "/strings/0x409", error) &&
        write_attribute(gadget + "/strings/0x409/manufacturer", model.manufacturer, error) &&
        write_attribute(gadget + "/strings/0x409/product", model.product, error) &&
        write_attribute(gadget + "/strings/0x409/serialnumber", model.serial, error) &&
        make_directory(config, error) && make_directory(config + "/strings/0x409", error) &&
        write_attribute(config + "/strings/0x409/configuration", "kestrum", error) &&
        make_directory(function, error) &&
        write_attribute(function + "/protocol", "0", error) &&
        write_attribute(function + "/subclass", "0", error) &&
        // The endpoints' packet size: the longer report fits one packet.
        write_attribute(function + "/report_length",
                        std::to_string(std::max(model.inlen, model.outlen) - 1), error) &&
        write_attribute(function + "/report_desc",
                        std::string(descriptor.begin(), descriptor.end()), error);
    if (made && symlink(function.c_str(), (config + "/hid.usb0").c_str()) == 0)
        return true;
    if (made)
        error = why_errno("can't link " + function + " into " + config);
    remove_gadget(gadget);
    return false;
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

// Ends the board's serving thread and closes its hidg. Unlocked.
void stop_serving(BoardWays &ways)
{
    if (ways.serving.joinable()) {
        const char byte = 1;
        if (write(ways.wake[1], &byte, 1) < 0)
            perror("simboard: waking a gadget's thread");
        ways.serving.join();
    }
    for (int *fd : {&ways.hidg, &ways.wake[0], &ways.wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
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
    if (!make_gadget(gadget, model, error))
        return false;
    if (!write_attribute(gadget + "/UDC", udc, error)) {
        remove_gadget(gadget);
        return false;
    }
    ways.hidg = open_hidg(gadget, error);
    if (ways.hidg < 0 || pipe2(ways.wake, O_CLOEXEC) != 0) {
        if (ways.hidg >= 0)
            error = why_errno("can't make a pipe");
        stop_serving(ways);
        remove_gadget(gadget);
        return false;
    }
    ways.serving = std::thread(serve_gadget, &board);
    taken.insert(udc);
    server_lock();
    ways.gadget = gadget;
    ways.udc = udc;
    ways.udc_generation = board.generation;
    ways.made = model;
    server_unlock();
    return true;
}

} // namespace

bool usb_start(std::string &error)
{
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

void usb_unplug(Board &board)
{
    BoardWays &ways = *board.ways;
    server_lock();
    const std::string gadget = ways.gadget;
    const std::string udc = ways.udc;
    const BoardModel model = ways.made;
    ways.gadget.clear();
    server_unlock();
    if (gadget.empty())
        return;
    std::string error;
    if (!write_attribute(gadget + "/UDC", "\n", error))
        fprintf(stderr, "simboard: board %d: %s\n", board.index, error.c_str());
    // The command answers once the host has dropped the device, as a real unplug shows.
    for (int waited = 0; waited < REMOVE_TIMEOUT_MS && !hidraw_node_of(udc, model).empty();
         waited += 20)
        usleep(20 * 1000);
    stop_serving(ways);
    remove_gadget(gadget);
}

void usb_unplug_all()
{
    server_lock();
    const std::vector<Board *> boards = server_boards;
    server_unlock();
    for (Board *board : boards) {
        server_lock();
        board->device.clear();
        server_unlock();
        if (board->ways)
            usb_unplug(*board);
    }
}

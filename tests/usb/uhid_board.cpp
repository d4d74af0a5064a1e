// uhid_board: a board that stops answering but keeps talking, for the checks in the guest. It
// is a HID device made through /dev/uhid with a board's IDs and report descriptor, so that
// hidraw serves it as it serves a board: it answers its first K output reports as a board
// does (port I/O reads its outputs back; the configuration is all outputs, pull-ups on), and
// from then on never replies again but sends an input report with a wrong echo byte every MS
// milliseconds, for as long as it runs.
//   uhid_board [--answers K] [--stray-ms MS]
// Prints its /dev/hidrawN once that is there, then serves until SIGTERM or SIGINT; on its end
// it prints on standard error how many output reports it received and wrong-echo reports it sent.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

namespace {

// The board's report descriptor: vendor page 0xFF00, one 64-byte input and one 64-byte output
// report, no report IDs.
const uint8_t REPORT_DESCRIPTOR[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02,
                                     0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                                     0x81, 0x02, 0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                     0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
constexpr size_t DATA_LENGTH = 64;
constexpr size_t ECHO = 63;

volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

int64_t now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool send_event(int uhid, const uhid_event &event)
{
    ssize_t written;
    do
        written = write(uhid, &event, sizeof event);
    while (written < 0 && errno == EINTR);
    return written == ssize_t(sizeof event);
}

bool send_input(int uhid, const uint8_t (&data)[DATA_LENGTH])
{
    uhid_event event = {};
    event.type = UHID_INPUT2;
    event.u.input2.size = DATA_LENGTH;
    memcpy(event.u.input2.data, data, DATA_LENGTH);
    return send_event(uhid, event);
}

// A board's reply to command (64 bytes): its code and echo, the filler elsewhere.
void make_reply(const uint8_t *command, uint8_t (&reply)[DATA_LENGTH])
{
    for (size_t i = 0; i < DATA_LENGTH; ++i)
        reply[i] = uint8_t(0x80 | (i + 1));
    reply[0] = command[0];
    reply[ECHO] = command[ECHO];
    if (command[0] == 0x20) {
        reply[1] = command[2];
        reply[2] = command[4] & 0x0F;
    } else if (command[0] == 0xF8) {
        reply[2] = 0x00;
        reply[5] = 0x00;
        reply[6] = 0x00;
    }
}

// The hidraw node of the HID device whose uniq is uniq; "" while there is none.
std::string hidraw_node(const std::string &uniq)
{
    std::string found;
    DIR *nodes = opendir("/sys/class/hidraw");
    while (nodes && found.empty()) {
        const dirent *entry = readdir(nodes);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        FILE *uevent = fopen(("/sys/class/hidraw/" + name + "/device/uevent").c_str(), "r");
        char line[256];
        while (uevent && fgets(line, sizeof line, uevent))
            if (std::string(line) == "HID_UNIQ=" + uniq + "\n")
                found = "/dev/" + name;
        if (uevent)
            fclose(uevent);
    }
    if (nodes)
        closedir(nodes);
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    long answers = 0, stray_ms = 10;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const long value = i + 1 < argc ? strtol(argv[i + 1], nullptr, 0) : -1;
        if (option == "--answers" && value >= 0)
            answers = value;
        else if (option == "--stray-ms" && value > 0)
            stray_ms = value;
        else {
            fputs("usage: uhid_board [--answers K] [--stray-ms MS]\n", stderr);
            return 2;
        }
    }
    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const int uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid < 0) {
        fprintf(stderr, "uhid_board: /dev/uhid: %s\n", strerror(errno));
        return 1;
    }
    const std::string uniq = "kestrum-uhid-" + std::to_string(getpid());
    uhid_event create = {};
    create.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char *>(create.u.create2.name), sizeof create.u.create2.name,
             "kestrum uhid board");
    snprintf(reinterpret_cast<char *>(create.u.create2.uniq), sizeof create.u.create2.uniq, "%s",
             uniq.c_str());
    create.u.create2.rd_size = sizeof REPORT_DESCRIPTOR;
    create.u.create2.bus = BUS_USB;
    create.u.create2.vendor = 0x1352;
    create.u.create2.product = 0x0120;
    create.u.create2.version = 0x0100;
    memcpy(create.u.create2.rd_data, REPORT_DESCRIPTOR, sizeof REPORT_DESCRIPTOR);
    if (!send_event(uhid, create)) {
        fprintf(stderr, "uhid_board: creating the device: %s\n", strerror(errno));
        return 1;
    }

    std::string node;
    const int64_t started = now_ms();
    long outputs = 0, strays = 0;
    bool straying = false;
    uint8_t stray[DATA_LENGTH] = {};
    int64_t next_stray = 0;
    while (!stopping) {
        if (node.empty()) {
            node = hidraw_node(uniq);
            if (!node.empty() && access(node.c_str(), F_OK) == 0) {
                printf("%s\n", node.c_str());
                fflush(stdout);
            } else {
                node.clear();
                if (now_ms() - started > 10000) {
                    fputs("uhid_board: no hidraw node came\n", stderr);
                    break;
                }
            }
        }
        int wait_ms = node.empty() ? 20 : -1;
        if (straying) {
            const int64_t left = next_stray - now_ms();
            wait_ms = left > 0 ? int(left) : 0;
        }
        pollfd ready = {uhid, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) > 0) {
            uhid_event event = {};
            if (read(uhid, &event, sizeof event) <= 0)
                continue;
            if (event.type == UHID_OUTPUT) {
                // hidraw hands the report on with its report number 0 in front.
                const uint8_t *command = event.u.output.data;
                if (event.u.output.size == DATA_LENGTH + 1)
                    ++command;
                else if (event.u.output.size != DATA_LENGTH)
                    continue;
                if (outputs++ < answers) {
                    uint8_t reply[DATA_LENGTH];
                    make_reply(command, reply);
                    send_input(uhid, reply);
                } else if (!straying) {
                    for (size_t i = 0; i < DATA_LENGTH; ++i)
                        stray[i] = 0xBD;
                    stray[0] = command[0];
                    stray[ECHO] = uint8_t(command[ECHO] ^ 0xFF);
                    straying = true;
                    next_stray = now_ms();
                }
            } else if (event.type == UHID_GET_REPORT || event.type == UHID_SET_REPORT) {
                uhid_event answer = {};
                answer.type =
                    event.type == UHID_GET_REPORT ? UHID_GET_REPORT_REPLY : UHID_SET_REPORT_REPLY;
                answer.u.get_report_reply.id = event.u.get_report.id;
                answer.u.get_report_reply.err = EIO;
                send_event(uhid, answer);
            }
        }
        if (straying && now_ms() >= next_stray) {
            send_input(uhid, stray);
            ++strays;
            next_stray = now_ms() + stray_ms;
        }
    }
    uhid_event destroy = {};
    destroy.type = UHID_DESTROY;
    send_event(uhid, destroy);
    close(uhid);
    fprintf(stderr, "uhid_board: %ld output reports received, %ld wrong-echo reports sent\n",
            outputs, strays);
    return 0;
}

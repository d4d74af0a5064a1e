// kestrum-cli's exchange on Linux (kestrum_exchange, over the board link's poll_ports) against a
// bare write() and read() on the same hidraw node, and the heap allocations that an exchange
// makes. Run against a kernel-level board (in the guest):
//   bench_hidraw_exchange /dev/hidrawN [TRIPS]
// The two ways alternate in blocks, each on its own open of the node: hidraw gives every
// input report to every open file, so the two must not be open at once.
#include "board_commands.h"
#include "kestrum.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// Every allocation of the process, hidapi's included, is counted here.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
static unsigned long allocations;
static size_t last_size;   // of the last allocation, to tell where an unexpected one came from
void *malloc(size_t size)
{
    ++allocations;
    last_size = size;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size)
{
    ++allocations;
    return __libc_realloc(block, size);
}
}

namespace {

constexpr int BLOCK_TRIPS = 100;

double now_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

bool time_link(const char *path, std::vector<double> &times, unsigned long &allocated)
{
    kestrum_board *board = nullptr;
    if (kestrum_open_path(path, &board) != KESTRUM_OK)
        return false;
    uint32_t j1 = 0, j2 = 0;
    for (int i = 0; i < BLOCK_TRIPS; ++i) {
        const unsigned long before = allocations;
        const double start = now_us();
        const bool answered = kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2) == KESTRUM_OK;
        times.push_back(now_us() - start);
        if (allocations != before) {
            fprintf(stderr, "exchange %zu: %lu allocations, the last of %zu bytes\n",
                    times.size() - 1, allocations - before, last_size);
            allocated += allocations - before;
        }
        if (!answered) {
            kestrum_close(&board);
            return false;
        }
    }
    kestrum_close(&board);
    return true;
}

bool time_bare(const char *path, std::vector<double> &times)
{
    const int file = open(path, O_RDWR | O_CLOEXEC);
    if (file < 0)
        return false;
    uint8_t out[65] = {0, CMD_PORT_IO, 0x01, 0xFF, 0x02, 0x0F};
    uint8_t in[64];
    bool done = true;
    for (int i = 0; i < BLOCK_TRIPS && done; ++i) {
        const double start = now_us();
        done = write(file, out, sizeof out) == ssize_t(sizeof out) &&
               read(file, in, sizeof in) == ssize_t(sizeof in);
        times.push_back(now_us() - start);
    }
    close(file);
    return done;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double p99(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum / double(values.size());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_hidraw_exchange /dev/hidrawN [TRIPS]\n");
        return 2;
    }
    const int trips = argc > 2 ? atoi(argv[2]) : 2000;
    std::vector<double> link_times, bare_times;
    // Reserved, so that the counted allocations are the exchange's own, not the tables'.
    link_times.reserve(size_t(trips) + BLOCK_TRIPS);
    bare_times.reserve(size_t(trips) + BLOCK_TRIPS);
    unsigned long allocated = 0;
    for (int block = 0; block * BLOCK_TRIPS < trips; ++block)
        if (!time_link(argv[1], link_times, allocated) || !time_bare(argv[1], bare_times)) {
            fprintf(stderr, "bench_hidraw_exchange: the board did not answer on %s\n", argv[1]);
            return 1;
        }
    const double link_median = median(link_times), bare_median = median(bare_times);
    printf("exchanges %zu each way, in blocks of %d\n", link_times.size(), BLOCK_TRIPS);
    printf("kestrum_exchange:           median %.1f us, mean %.1f us, p99 %.1f us\n",
           link_median, mean(link_times), p99(link_times));
    printf("bare write()+read():        median %.1f us, mean %.1f us, p99 %.1f us\n",
           bare_median, mean(bare_times), p99(bare_times));
    printf("ratio kestrum_exchange/bare: median %.3f, mean %.3f\n", link_median / bare_median,
           mean(link_times) / mean(bare_times));
    printf("heap allocations per exchange: %.3f (%lu in %zu)\n",
           double(allocated) / double(link_times.size()), allocated, link_times.size());
    return 0;
}

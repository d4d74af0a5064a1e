/* libkestrum's board functions from many threads at once, with no board attached: every
 * thread lists, describes and opens boards in a different order, so that each function meets
 * each other one. Built twice, under AddressSanitizer and under ThreadSanitizer, with the
 * library's and the link's sources compiled in, so that a free, a write or a race inside them
 * (or in what they call) is seen. Prints each wrong result; exit code 1 when there was one. */
#include "kestrum.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

enum { THREADS = 8, ROUNDS = 150, STEPS = 6 };

struct worker {
    int index;
    int failures;
    char first_failure[160];
};

static pthread_barrier_t start_line;

static void failed(struct worker *worker, const char *what, int code)
{
    if (!worker->failures++)
        snprintf(worker->first_failure, sizeof worker->first_failure, "%s gave %d (%s)", what,
                 code, kestrum_error_text(code));
}

static void expect(struct worker *worker, const char *what, int code, int wanted)
{
    if (code != wanted)
        failed(worker, what, code);
}

/* One call of each kind, chosen by step; each checks what a machine without a board gives. */
static void call(struct worker *worker, int step)
{
    uint32_t count = 99, vendor = 0, product = 0, length = 0;
    char path[KESTRUM_PATH_SIZE];
    kestrum_board *board = NULL;
    kestrum_board_list *list = NULL;
    int code;
    switch (step) {
    case 0:
        code = kestrum_count_boards(&count);
        expect(worker, "kestrum_count_boards", code, KESTRUM_OK);
        if (code == KESTRUM_OK && count != 0)
            failed(worker, "kestrum_count_boards counted a board", (int)count);
        break;
    case 1:
        expect(worker, "kestrum_describe_board",
               kestrum_describe_board(0, &vendor, &product, path, sizeof path, &length),
               KESTRUM_ERROR_NO_SUCH_BOARD);
        break;
    case 2:
        code = kestrum_list_boards(&list, &count);
        expect(worker, "kestrum_list_boards", code, KESTRUM_OK);
        if (code != KESTRUM_OK)
            break;
        if (count != 0)
            failed(worker, "kestrum_list_boards listed a board", (int)count);
        expect(worker, "kestrum_describe_listed",
               kestrum_describe_listed(list, 0, &vendor, &product, path, sizeof path, &length),
               KESTRUM_ERROR_NO_SUCH_BOARD);
        expect(worker, "kestrum_free_list", kestrum_free_list(&list), KESTRUM_OK);
        if (list)
            failed(worker, "kestrum_free_list left the list", 0);
        break;
    case 3:
        expect(worker, "kestrum_open", kestrum_open(0, &board), KESTRUM_ERROR_NO_SUCH_BOARD);
        break;
    case 4:
        expect(worker, "kestrum_open_path /dev/null", kestrum_open_path("/dev/null", &board),
               KESTRUM_ERROR_NO_SUCH_BOARD);
        break;
    default:
        expect(worker, "kestrum_open_path /dev/hidraw250",
               kestrum_open_path("/dev/hidraw250", &board), KESTRUM_ERROR_NO_SUCH_BOARD);
        break;
    }
    if (board) {
        failed(worker, "an open wrote a handle", 0);
        kestrum_close(&board);
    }
}

static void *run_worker(void *argument)
{
    struct worker *worker = argument;
    pthread_barrier_wait(&start_line);
    for (int round = 0; round < ROUNDS; ++round)
        call(worker, (round + worker->index) % STEPS);
    return NULL;
}

int main(void)
{
    struct worker workers[THREADS];
    pthread_t threads[THREADS];
    int started = 0, failures = 0;
    pthread_barrier_init(&start_line, NULL, THREADS);
    for (int i = 0; i < THREADS; ++i) {
        memset(&workers[i], 0, sizeof workers[i]);
        workers[i].index = i;
        if (pthread_create(&threads[i], NULL, run_worker, &workers[i]) != 0) {
            fprintf(stderr, "thread %d could not be started\n", i);
            return 1;
        }
        ++started;
    }
    for (int i = 0; i < started; ++i)
        pthread_join(threads[i], NULL);
    for (int i = 0; i < THREADS; ++i) {
        if (workers[i].failures) {
            printf("thread %d: %d wrong results, the first: %s\n", i, workers[i].failures,
                   workers[i].first_failure);
            failures += workers[i].failures;
        }
    }
    printf("%d threads, %d calls each: %d wrong results\n", THREADS, ROUNDS, failures);
    pthread_barrier_destroy(&start_line);
    return failures ? 1 : 0;
}

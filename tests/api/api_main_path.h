/* The C part of the API test: the main path written as a C caller writes it. */
#ifndef API_MAIN_PATH_H
#define API_MAIN_PATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one board attached and what it holds and answers. */
struct main_path_case {
    uint32_t j1_direction, j2_direction, pullup;
    uint32_t j1_output, j2_output;
    uint32_t j1_input, j2_input;
};

/* Counts, describes, opens by number, reads the configuration, exchanges, closes twice, opens
 * by path; "" when all went as expected, else what went wrong first. */
const char *run_main_path(const struct main_path_case *expected);

#ifdef __cplusplus
}
#endif

#endif

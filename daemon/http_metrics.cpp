/*
 * Builds the whole /metrics answer as one string on each call. The boards' states are first copied
 * into rows, and each board family is then written from those copies, so that its samples stand
 * together under one HELP and TYPE pair as the format wants. The clients' counts come last, read
 * from the three servers at that moment.
 */
#include "http_metrics.h"

#include "board_table.h"
#include "http_api.h"
#include "modbus_server.h"
#include "mqtt_bridge.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace {

struct Row {
    std::string name;
    BoardState state;
};

// The context must be the std::vector<Row> that metrics_text passes; the state is copied, so the
// row stays usable after the walk.
void take_row(BoardSlot &slot, const BoardState &state, void *context)
{
    static_cast<std::vector<Row> *>(context)->push_back({board_name(slot), state});
}

void family(std::string &text, const char *name, const char *type, const char *help)
{
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A board's name needs no escape (letters, digits and "-_.%~"), but a label value is escaped
// all the same, as the format says.
std::string label(const std::string &value)
{
    std::string escaped;
    // A quote or backslash gets a backslash before it and a newline becomes a backslash and an n:
    // a"b comes out as a\"b.
    for (char c : value) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return escaped;
}

// Labels go in as they are, so a caller passes values through label() first. The largest value has
// 20 digits, which fits the buffer with its end.
void sample(std::string &text, const char *name, const std::string &labels, uint64_t value)
{
    char number[24];
    snprintf(number, sizeof number, "%" PRIu64, value);
    text += std::string(name) + "{" + labels + "} " + number + "\n";
}

// One family with a sample a board, its value read from each board's state.
void board_family(std::string &text, const std::vector<Row> &rows, const char *name,
                  const char *type, const char *help, uint64_t (*value)(const BoardState &))
{
    family(text, name, type, help);
    for (const Row &row : rows)
        sample(text, name, "board=\"" + label(row.name) + "\"", value(row.state));
}

}  // namespace

std::string metrics_text()
{
    std::vector<Row> rows;
    for_each_board(take_row, &rows);
    std::string text;
    board_family(text, rows, "kestrumd_board_present", "gauge",
                 "Whether the board is open and answering.",
                 [](const BoardState &state) -> uint64_t { return state.present; });
    board_family(text, rows, "kestrumd_board_safe", "gauge",
                 "Whether the board's outputs are at their safe levels.",
                 [](const BoardState &state) -> uint64_t { return state.safe != SAFE_NONE; });
    board_family(text, rows, "kestrumd_board_exchanges_total", "counter",
                 "Exchanges made with the board since the daemon started.",
                 [](const BoardState &state) -> uint64_t { return state.exchanges; });
    board_family(text, rows, "kestrumd_board_exchange_failures_total", "counter",
                 "Exchanges with the board that failed (it went, or did not answer).",
                 [](const BoardState &state) -> uint64_t { return state.failures; });
    family(text, "kestrumd_board_exchange_seconds", "histogram",
           "The time of an exchange with the board, its report written to its reply read.");
    for (const Row &row : rows) {
        const std::string board = "board=\"" + label(row.name) + "\"";
        // The format's buckets are cumulative, so the count runs on: times of 3, 2 and 1 are told
        // as 3, 5 and 6.
        uint64_t count = 0;
        for (int bucket = 0; bucket <= BoardState::EXCHANGE_BUCKETS; ++bucket) {
            count += row.state.exchange_times[bucket];
            // The last pass has no bound in EXCHANGE_BUCKET_US and keeps "+Inf"; a bound of 2500
            // microseconds is written as 0.0025.
            char bound[24] = "+Inf";
            if (bucket < BoardState::EXCHANGE_BUCKETS)
                snprintf(bound, sizeof bound, "%g", EXCHANGE_BUCKET_US[bucket] / 1e6);
            sample(text, "kestrumd_board_exchange_seconds_bucket",
                   board + ",le=\"" + bound + "\"", count);
        }
        char sum[32];
        // Six decimals keep every microsecond: 1234567 becomes 1.234567.
        snprintf(sum, sizeof sum, "%.6f", double(row.state.exchange_us) / 1e6);
        text += "kestrumd_board_exchange_seconds_sum{" + board + "} " + sum + "\n";
        // The running count now equals the "+Inf" bucket, as a histogram's count must.
        sample(text, "kestrumd_board_exchange_seconds_count", board, count);
    }
    family(text, "kestrumd_clients", "gauge",
           "Clients connected now, per protocol (MQTT: the broker's connection, 0 or 1).");
    sample(text, "kestrumd_clients", "protocol=\"http\"", uint64_t(http_client_count()));
    sample(text, "kestrumd_clients", "protocol=\"modbus\"", uint64_t(modbus_client_count()));
    sample(text, "kestrumd_clients", "protocol=\"mqtt\"", mqtt_connected() ? 1 : 0);
    return text;
}

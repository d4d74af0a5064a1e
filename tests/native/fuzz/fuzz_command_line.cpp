// libFuzzer target: kestrum-cli's command line, any words at all. Input: the arguments, each
// ended by a NUL byte (the last one by the input's end).
//
// What is checked beyond the sanitizers: a usage error comes with a message that fits its
// buffer; a good line asks for a known command, with only options that it takes, each value in
// its option's range.
#include "cli_arguments.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool holds)
{
    if (!holds)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<char *> arguments;
    for (std::string &each : words)
        arguments.push_back(&each[0]);

    CliRequest request;
    char message[64];
    memset(message, 'x', sizeof message);
    if (!parse_arguments(int(arguments.size()), arguments.data(), request, message,
                         sizeof message)) {
        check(memchr(message, 0, sizeof message) != nullptr && message[0] != 0);
        return 0;
    }
    check(request.command >= CLI_HELP && request.command <= CLI_WATCH);
    if (request.command == CLI_HELP || request.command == CLI_VERSION || request.command == CLI_LIST)
        for (bool given : request.given)
            check(!given);
    const uint32_t max[OPTION_COUNT] = {0xFFFFFFFF, 0xFF, 0x0F, 1, 0xFF, 0x0F,
                                        MAX_INTERVAL_MS, 0xFFFFFFFF, 1};
    for (int option = 0; option < OPTION_COUNT; ++option)
        if (request.given[option])
            check(request.value[option] <= max[option]);
    if (request.given[OPT_COUNT])
        check(request.value[OPT_COUNT] >= 1);
    if (request.command == CLI_CONFIGURE)
        check(request.given[OPT_J1_DIR] || request.given[OPT_J2_DIR] || request.given[OPT_PULLUP]);
    return 0;
}

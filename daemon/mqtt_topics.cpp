/*
 * Turns MQTT topics and payloads into the values the daemon works with, and builds the topics it
 * publishes on. An incoming topic goes through read_topic, which names its kind and puts the
 * board, port and line into a SetTopic. The payload readers take raw bytes with a length and write
 * their result only when the whole payload was understood. Nothing here keeps state between calls,
 * so the results depend on the arguments alone.
 */
#include "mqtt_topics.h"

#include "value_notation.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The index is the port number used throughout, 0 for j1 and 1 for j2. Both port_of and port_topic
// use this table, so topics read and topics built can't drift apart.
const char *const PORT_WORDS[2] = {"j1", "j2"};
constexpr int LINE_COUNT[2] = {8, 4};
// Longer payloads are none of ours: "0b" and eight digits, with leading zeros to spare.
constexpr int PAYLOAD_MAX = 32;

// Splits text at '/' into at most count levels; the number of levels, count + 1 for more.
int split_levels(const std::string &text, std::string *levels, int count)
{
    // Empty levels are kept: "a//b" gives three, the middle one empty, and an empty text gives
    // one. That is why read_topic tests the board's name for being empty.
    int found = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('/', start);
        // Tested before storing, so the array is never overrun.
        if (found == count)
            return count + 1;
        levels[found++] = text.substr(start, end == std::string::npos ? end : end - start);
        if (end == std::string::npos)
            return found;
        start = end + 1;
    }
}

int port_of(const std::string &word)
{
    for (int port = 0; port < 2; ++port)
        if (word == PORT_WORDS[port])
            return port;
    return -1;
}

// A line number of the port, 0 to its count - 1, written as one digit.
int line_of(const std::string &word, int port)
{
    // LINE_COUNT is indexed by port, so the caller must have ruled out -1 first. For j2 the digits
    // end at '3', and "4" gives -1.
    if (word.size() != 1 || word[0] < '0' || word[0] >= '0' + LINE_COUNT[port])
        return -1;
    return word[0] - '0';
}

}  // namespace

TopicKind read_topic(const std::string &topic, const std::string &prefix,
                     const std::string &discovery_prefix, SetTopic &set)
{
    // An empty discovery prefix would match every topic, hence the first test. Both prefixes must
    // bring their own trailing '/', since none is skipped or added here. A topic that matches the
    // prefix but neither form below is still tried against the daemon's own prefix.
    if (!discovery_prefix.empty() && topic.compare(0, discovery_prefix.size(), discovery_prefix) == 0) {
        const std::string rest = topic.substr(discovery_prefix.size());
        std::string levels[4];
        if (rest == "status")
            return TOPIC_HA_STATUS;
        if (split_levels(rest, levels, 4) == 4 && levels[3] == "config")
            return TOPIC_HA_CONFIG;
    }
    if (topic.compare(0, prefix.size(), prefix) != 0)
        return TOPIC_OTHER;
    // board/NAME/.../set
    std::string levels[7];
    // One level more than the longest form known, board/NAME/j1/3/count/reset with its six;
    // anything above seven comes back as 8.
    const int count = split_levels(topic.substr(prefix.size()), levels, 7);
    if (count == 3 && levels[0] == "board" && levels[2] == "daemon" && !levels[1].empty()) {
        set = SetTopic();
        set.board = levels[1];
        return TOPIC_BOARD_DAEMON;
    }
    if (count == 6 && levels[0] == "board" && !levels[1].empty() && levels[4] == "count" &&
        levels[5] == "reset") {
        set = SetTopic();
        set.board = levels[1];
        set.port = port_of(levels[2]);
        // The port is checked before line_of may index with it. The board's name is already in set
        // when TOPIC_UNKNOWN_SET is returned.
        set.line = set.port < 0 ? -1 : line_of(levels[3], set.port);
        return set.line < 0 ? TOPIC_UNKNOWN_SET : TOPIC_COUNT_RESET;
    }
    if (count == 5 && levels[0] == "board" && !levels[1].empty() && levels[4] == "pulse") {
        set = SetTopic();
        set.board = levels[1];
        set.port = port_of(levels[2]);
        set.line = set.port < 0 ? -1 : line_of(levels[3], set.port);
        return set.line < 0 ? TOPIC_UNKNOWN_SET : TOPIC_PULSE;
    }
    // The range of count has to be tested first: with 8, levels[count - 1] would lie outside the
    // array.
    if (count < 3 || count > 5 || levels[0] != "board" || levels[count - 1] != "set" ||
        levels[1].empty())
        return TOPIC_OTHER;
    set = SetTopic();
    set.board = levels[1];
    if (count == 3)
        return TOPIC_BOARD_SET;
    // Four levels, such as board/NAME/j1/set, match a subscription but name no line or output.
    if (count != 5)
        return TOPIC_UNKNOWN_SET;
    set.port = port_of(levels[2]);
    if (set.port < 0)
        return TOPIC_UNKNOWN_SET;
    // The whole port: line keeps the value SetTopic() gave it.
    if (levels[3] == "output")
        return TOPIC_SET;
    set.line = line_of(levels[3], set.port);
    return set.line < 0 ? TOPIC_UNKNOWN_SET : TOPIC_SET;
}

std::string set_subscription(const std::string &prefix, int index)
{
    // Each + stands for exactly one level, so every depth needs its own pattern. These let through
    // more than read_topic accepts, which sorts out the rest. The index must be below
    // SET_SUBSCRIPTION_COUNT.
    static const char *const PATTERNS[SET_SUBSCRIPTION_COUNT] = {
        "board/+/set", "board/+/+/set", "board/+/+/+/set", "board/+/+/+/pulse",
        "board/+/+/+/count/reset"};
    return prefix + PATTERNS[index];
}

std::string daemon_topic(const std::string &prefix, const std::string &id)
{
    return prefix + "daemon/" + id + "/availability";
}

std::string board_topic(const std::string &prefix, const std::string &name, const char *what)
{
    // An empty what gives the board's own topic, without a trailing '/'.
    return prefix + "board/" + name + (*what ? "/" : "") + what;
}

std::string port_topic(const std::string &prefix, const std::string &name, int port,
                       const std::string &what)
{
    return prefix + "board/" + name + "/" + PORT_WORDS[port] + "/" + what;
}

PayloadResult read_pulse_payload(const void *payload, int length, uint32_t &ms)
{
    const char *text = static_cast<const char *>(payload);
    // Ten digits are enough for any uint32_t and can't overflow the 64-bit sum below.
    if (length <= 0 || length > 10)
        return PAYLOAD_NOT_UNDERSTOOD;
    uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return PAYLOAD_NOT_UNDERSTOOD;
        value = value * 10 + uint64_t(text[i] - '0');
    }
    if (value < MIN_PULSE_MS || value > MAX_PULSE_MS)
        return PAYLOAD_OUT_OF_RANGE;
    ms = uint32_t(value);
    return PAYLOAD_OK;
}

PayloadResult read_line_payload(const void *payload, int length, bool &on)
{
    const char *text = static_cast<const char *>(payload);
    if (length == 2 && strncasecmp(text, "on", 2) == 0) {
        on = true;
        return PAYLOAD_OK;
    }
    if (length == 3 && strncasecmp(text, "off", 3) == 0) {
        on = false;
        return PAYLOAD_OK;
    }
    return PAYLOAD_NOT_UNDERSTOOD;
}

PayloadResult read_port_payload(const void *payload, int length, uint32_t max, uint32_t &value)
{
    if (length <= 0 || length > PAYLOAD_MAX)
        return PAYLOAD_NOT_UNDERSTOOD;
    switch (read_value(static_cast<const char *>(payload), size_t(length), max, value)) {
    case VALUE_OK:
        return PAYLOAD_OK;
    case VALUE_OUT_OF_RANGE:
        return PAYLOAD_OUT_OF_RANGE;
    case VALUE_NOT_A_NUMBER:
        break;
    }
    return PAYLOAD_NOT_UNDERSTOOD;
}

namespace {

// One member of a board's set into set; false with why.
bool read_member(const cJSON *member, LevelSet &set, std::string &why)
{
    const std::string key = member->string ? member->string : "";
    const int port = port_of(key.substr(0, 2));
    const bool whole = key.size() == 2;
    const int line = port >= 0 && key.size() == 4 && key[2] == '/' ? line_of(key.substr(3), port)
                                                                   : -1;
    if (port < 0 || (!whole && line < 0)) {
        why = "'" + key + "' is no port or line (j1, j2, j1/0 to j1/7, j2/0 to j2/3)";
        return false;
    }
    const uint8_t bits = whole ? PORT_MASK[port] : uint8_t(1u << line);
    // Catches overlaps in either order, "j1" after "j1/3" as well as the reverse, and a key given
    // twice. Without it the result would depend on the order of the members.
    if (set.mask[port] & bits) {
        why = "'" + key + "' sets a line that another key of it sets too";
        return false;
    }
    if (whole) {
        uint32_t value = 0;
        bool read = false;
        if (cJSON_IsString(member))
            read = read_port_payload(member->valuestring, int(strlen(member->valuestring)),
                                     PORT_MASK[port], value) == PAYLOAD_OK;
        else if (cJSON_IsNumber(member) && member->valuedouble >= 0 &&
                 member->valuedouble <= PORT_MASK[port] &&
                 member->valuedouble == std::floor(member->valuedouble)) {
            value = uint32_t(member->valuedouble);
            read = true;
        }
        if (!read) {
            why = "'" + key + "' is not a value of 0 to " + (port == 0 ? "0xFF" : "0x0F") +
                  " (0xA5, 0b10100101 or 165)";
            return false;
        }
        // Plain assignment is enough, as the overlap test proved no line of this port was set
        // before. The port's lines stay clear, which keeps whole-port values out of
        // first_input_line.
        set.mask[port] = PORT_MASK[port];
        set.levels[port] = uint8_t(value);
        return true;
    }
    bool on = false;
    if (!cJSON_IsString(member) ||
        read_line_payload(member->valuestring, int(strlen(member->valuestring)), on) != PAYLOAD_OK) {
        why = "'" + key + "' is not ON or OFF";
        return false;
    }
    // For OFF only mask and lines get the bit: "j2/3" gives 0x08 in both, and its bit in levels
    // stays 0. The mask thus tells a line switched off from one not mentioned.
    set.mask[port] |= bits;
    set.lines[port] |= bits;
    if (on)
        set.levels[port] |= bits;
    return true;
}

}  // namespace

bool read_board_set(const void *payload, int length, LevelSet &set, std::string &why)
{
    if (length <= 0 || length > BOARD_SET_MAX) {
        why = length <= 0 ? "an empty payload" : "longer than " + std::to_string(BOARD_SET_MAX) +
                                                     " bytes";
        return false;
    }
    // The length is passed on because an MQTT payload need not end in a NUL. Broken JSON gives
    // null, which cJSON_IsObject and cJSON_Delete both accept.
    cJSON *object = cJSON_ParseWithLength(static_cast<const char *>(payload), size_t(length));
    if (!cJSON_IsObject(object)) {
        cJSON_Delete(object);
        why = "not a JSON object of ports and lines ({\"j1\": \"0xA5\", \"j2/3\": \"ON\"})";
        return false;
    }
    // Collected apart from the caller's set, so that one bad member leaves that untouched: a board
    // set applies whole or not at all.
    LevelSet read;
    bool good = object->child != nullptr;
    why = good ? "" : "an object that sets nothing";
    for (const cJSON *member = object->child; good && member; member = member->next)
        good = read_member(member, read, why);
    cJSON_Delete(object);
    if (good)
        set = read;
    return good;
}

bool first_input_line(const LevelSet &set, const BoardState &state, int &port, int &line)
{
    for (port = 0; port < 2; ++port) {
        const uint8_t direction = port == 0 ? state.j1_direction : state.j2_direction;
        for (line = 0; line < 8; ++line)
            if (set.lines[port] & direction & (1u << line))
                return true;
    }
    return false;
}

void format_byte(uint8_t value, char (&text)[BYTE_PAYLOAD_SIZE])
{
    // Always two digits, so 5 becomes "0x05"; with the closing NUL that takes five bytes.
    snprintf(text, sizeof text, "0x%02x", unsigned(value));
}

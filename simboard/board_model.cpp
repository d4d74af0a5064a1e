#include "board_model.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

struct SettingKey {
    const char *name;
    int BoardModel::*field;
    long low, high;
};

const SettingKey SETTING_KEYS[] = {
    {"vid", &BoardModel::vid, 0, 0xFFFF},
    {"pid", &BoardModel::pid, 0, 0xFFFF},
    {"version", &BoardModel::version, 0, 0xFFFF},
    {"inlen", &BoardModel::inlen, 0, 4096},
    {"outlen", &BoardModel::outlen, 0, 4096},
    {"noopen", &BoardModel::noopen, 0, 1},
    {"detail_fail", &BoardModel::detail_fail, 0, 1},
    {"size_query", &BoardModel::size_query, -1, 0xFFFF},
    {"caps_fail", &BoardModel::caps_fail, 0, 1},
    {"bad_echo", &BoardModel::bad_echo, 0, 1000},
    {"reply_twice", &BoardModel::reply_twice, 0, 1},
    {"delay_ms", &BoardModel::delay_ms, 0, 60000},
    {"short_write", &BoardModel::short_write, 0, 4095},
    {"short_read", &BoardModel::short_read, 0, 4095},
    {"stray_ms", &BoardModel::stray_ms, 0, 60000},
    {"stall_out", &BoardModel::stall_out, 0, 1},
    {"j1_drive", &BoardModel::j1_drive, 0, 0xFF},
    {"j2_drive", &BoardModel::j2_drive, 0, 0x0F},
    {"j1_level", &BoardModel::j1_level, 0, 0xFF},
    {"j2_level", &BoardModel::j2_level, 0, 0x0F},
    {"animate", &BoardModel::animate, 0, 60000},
    {"pullup", &BoardModel::pullup, 0, 0xFF},
    {"j1dir", &BoardModel::j1dir, 0, 0xFF},
    {"j2dir", &BoardModel::j2dir, 0, 0xFF},
};

struct StringKey {
    const char *name;
    std::string BoardModel::*field;
};

const StringKey STRING_KEYS[] = {
    {"manufacturer", &BoardModel::manufacturer},
    {"product", &BoardModel::product},
    {"serial", &BoardModel::serial},
};
constexpr size_t STRING_MAX = 126;

// Command codes and where their bytes sit; "command byte i" is output report byte i + 1.
constexpr uint8_t CMD_PORT_IO = 0x20;
constexpr uint8_t CMD_READ_CONFIG = 0xF8;
constexpr uint8_t CMD_WRITE_CONFIG = 0xF9;
constexpr size_t ECHO = 1 + 63;
constexpr size_t REPLY_MIN = 1 + 64;

// Finds a setting by name; null for an unknown key.
const SettingKey *find_key(const std::string &name)
{
    for (const SettingKey &key : SETTING_KEYS)
        if (name == key.name)
            return &key;
    return nullptr;
}

// Finds a text setting by name; null for any other key.
const StringKey *find_string_key(const std::string &name)
{
    for (const StringKey &key : STRING_KEYS)
        if (name == key.name)
            return &key;
    return nullptr;
}

// Parses a decimal or 0x-prefixed number that fills the whole text.
bool parse_number(const std::string &text, long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = strtol(text.c_str(), &end, 0);
    return *end == '\0';
}

// Levels of one port: direction bit set = input, which reads what drives it or else the pull-up.
int port_levels(int direction, int output, int pullup, int drive, int level, int mask)
{
    const int undriven = (pullup & 1) == 0 ? mask : 0;
    const int outside = (level & drive) | (undriven & ~drive);
    return ((direction & outside) | (~direction & output)) & mask;
}

// Report byte j of a reply that carries nothing: never 0, so a reader of the wrong byte shows.
uint8_t filler(size_t j)
{
    return uint8_t(0x80 | (j & 0x7F));
}

// Appends a main item's report count, in one byte or two.
void append_count(Report &descriptor, int count)
{
    if (count < 256) {
        descriptor.insert(descriptor.end(), {0x95, uint8_t(count)});
    } else {
        descriptor.insert(descriptor.end(), {0x96, uint8_t(count & 0xFF), uint8_t(count >> 8)});
    }
}

} // namespace

bool apply_settings(const std::string &settings, BoardModel &model, std::string &error)
{
    BoardModel changed = model;
    std::istringstream words(settings);
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        const std::string name = equals == std::string::npos ? word : word.substr(0, equals);
        const SettingKey *key = equals == std::string::npos ? nullptr : find_key(name);
        const StringKey *text = equals == std::string::npos ? nullptr : find_string_key(name);
        long value = 0;
        if (text) {
            if (word.size() - equals - 1 > STRING_MAX) {
                error = "too long a text in '" + word + "'";
                return false;
            }
            changed.*(text->field) = word.substr(equals + 1);
            continue;
        }
        if (!key) {
            error = "unknown setting '" + word + "'";
            return false;
        }
        if (!parse_number(word.substr(equals + 1), value) || value < key->low || value > key->high) {
            error = "bad value in '" + word + "'";
            return false;
        }
        changed.*(key->field) = int(value);
    }
    if ((changed.short_write && changed.short_write >= changed.outlen) ||
        (changed.short_read && changed.short_read >= changed.inlen)) {
        error = "short_write and short_read must stay below outlen and inlen";
        return false;
    }
    model = changed;
    return true;
}

void apply_pending_config(BoardModel &model)
{
    if (model.pending_pullup >= 0) {
        model.pullup = model.pending_pullup;
        model.j1dir = model.pending_j1dir;
        model.j2dir = model.pending_j2dir;
    }
    model.pending_pullup = model.pending_j1dir = model.pending_j2dir = -1;
}

void port_inputs(const BoardModel &model, int64_t now_us, int &j1_input, int &j2_input)
{
    int j1_level = model.j1_level;
    int j2_level = model.j2_level;
    if (model.animate > 0) {
        // A walking one, so that someone watching the panel sees each line change in turn.
        const int64_t step = now_us / (int64_t(model.animate) * 1000);
        j1_level = 1 << (step % 8);
        j2_level = 1 << (step % 4);
    }
    j1_input = port_levels(model.j1dir, model.j1_output, model.pullup, model.j1_drive, j1_level,
                           0xFF);
    j2_input = port_levels(model.j2dir, model.j2_output, model.pullup, model.j2_drive, j2_level,
                           0x0F);
}

void answer_report(const Report &output, int64_t now_us, BoardModel &model,
                   std::vector<Report> &replies)
{
    replies.clear();
    // The board declares no report IDs: the HID stack would refuse any but 0.
    if (output.size() != size_t(model.outlen) || output.size() < REPLY_MIN || output[0] != 0)
        return;
    const uint8_t code = output[1];
    const uint8_t echo = output[ECHO];

    // Built at full frame size and then cut, so that a board declared with short reports
    // still sends exactly inlen bytes. A short read is the stand-ins' way in's own doing.
    const size_t length = size_t(model.inlen);
    const size_t frame = std::max(length, REPLY_MIN);
    for (int i = 0; i < model.bad_echo; ++i) {
        Report stray(frame, 0xBD);
        stray[0] = 0;
        stray[1] = code;
        stray[ECHO] = uint8_t(echo ^ (1 + i % 255));
        stray.resize(length);
        replies.push_back(stray);
    }

    Report reply(frame);
    for (size_t j = 1; j < frame; ++j)
        reply[j] = filler(j);
    reply[0] = 0;
    reply[1] = code;
    reply[ECHO] = echo;
    if (code == CMD_PORT_IO) {
        model.j1_output = output[1 + 2];
        model.j2_output = output[1 + 4];
        int j1 = 0, j2 = 0;
        port_inputs(model, now_us, j1, j2);
        reply[1 + 1] = uint8_t(j1);
        reply[1 + 2] = uint8_t(j2);
    } else if (code == CMD_READ_CONFIG) {
        reply[1 + 2] = uint8_t(model.pullup);
        reply[1 + 5] = uint8_t(model.j1dir);
        reply[1 + 6] = uint8_t(model.j2dir);
    } else if (code == CMD_WRITE_CONFIG) {
        // Held until the next plug: the real board reads its configuration only at power-up.
        model.pending_pullup = output[1 + 2];
        model.pending_j1dir = output[1 + 5];
        model.pending_j2dir = output[1 + 6];
    }
    reply.resize(length);
    replies.push_back(reply);
    // The copy stands for a reply that comes after its exchange has taken one.
    if (model.reply_twice)
        replies.push_back(reply);
}

void stray_report(const BoardModel &model, int64_t now_us, Report &report)
{
    const size_t frame = std::max(size_t(model.inlen), REPLY_MIN);
    report.resize(frame);
    for (size_t j = 1; j < frame; ++j)
        report[j] = filler(j);
    report[0] = 0;
    report[1] = CMD_PORT_IO;
    int j1 = 0, j2 = 0;
    port_inputs(model, now_us, j1, j2);
    report[1 + 1] = uint8_t(j1);
    report[1 + 2] = uint8_t(j2);
    report[ECHO] = STRAY_ECHO;
    report.resize(size_t(model.inlen));
}

Report report_descriptor(const BoardModel &model)
{
    Report descriptor = {
        0x06, 0x00, 0xFF,   // usage page: vendor-defined
        0x09, 0x01,         // usage 1
        0xA1, 0x01,         // collection: application
        0x15, 0x00,         // logical minimum 0
        0x26, 0xFF, 0x00,   // logical maximum 255
        0x75, 0x08,         // report size: 8 bits
    };
    // The lengths count the report ID byte that the stack puts in front of the data.
    if (model.inlen > 1) {
        descriptor.insert(descriptor.end(), {0x09, 0x01});   // usage 1
        append_count(descriptor, model.inlen - 1);
        descriptor.insert(descriptor.end(), {0x81, 0x02});   // input: data, variable, absolute
    }
    if (model.outlen > 1) {
        descriptor.insert(descriptor.end(), {0x09, 0x02});   // usage 2
        append_count(descriptor, model.outlen - 1);
        descriptor.insert(descriptor.end(), {0x91, 0x02});   // output: data, variable, absolute
    }
    descriptor.push_back(0xC0);                              // end collection
    return descriptor;
}

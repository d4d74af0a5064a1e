/*
 * Turns the configuration file and the command line into one checked DaemonSettings. A Reading
 * carries the source, the line number and the first error through inih: read_line feeds it a line
 * at a time, and take_value hands each value to its section's function, which stores it or calls
 * refuse. parse_settings then picks the earliest bad line and has check_board look at each board
 * section as a whole. apply_command_line comes after the file is read, since reading starts from
 * fresh settings; it lays the options over them, fills in what is still open and checks what must
 * fit together across sections.
 */
#include "daemon_config.h"

#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Written by hand beside the code: an option added to parse_command_line, or a changed range or
// default, has to be changed here as well.
const char USAGE[] =
    "Usage: kestrumd [--config FILE] [--broker HOST[:PORT]] [--interval MS] [--board NAME]...\n"
    "                [--id ID] [--no-discovery] [--modbus HOST[:PORT]] [--no-modbus]\n"
    "                [--no-mqtt] [--http HOST[:PORT]] [--no-http] [--verbose]\n"
    "       kestrumd --help | --version\n"
    "\n"
    "Owns the kestrum I/O boards and puts them on an MQTT broker, with Home Assistant's\n"
    "discovery, and serves them to Modbus TCP clients and to a browser. Runs in the foreground and logs to\n"
    "standard error; SIGTERM or SIGINT ends it, SIGHUP reads the configuration file again.\n"
    "\n"
    "  --config FILE         the configuration file (default /etc/kestrum/kestrumd.conf)\n"
    "  --broker HOST[:PORT]  the broker, over the file's [mqtt] broker\n"
    "  --no-mqtt             no MQTT\n"
    "  --modbus HOST[:PORT]  serve Modbus TCP there (port 502, or 1502 where the daemon may\n"
    "                        not bind 502); no authentication: keep it on a trusted network\n"
    "  --no-modbus           no Modbus TCP, whatever the file says\n"
    "  --http HOST[:PORT]    serve the web page and its API there (default 127.0.0.1:8080);\n"
    "                        an address other than loopback needs [http] token_file or\n"
    "                        password_file\n"
    "  --no-http             no web page and API, whatever the file says\n"
    "  --interval MS         milliseconds from the end of one exchange to the next, 0 to\n"
    "                        3600000 (default 100)\n"
    "  --board NAME          own this board (any number of times), over the file's boards;\n"
    "                        by default every board found\n"
    "  --id ID               this daemon's name in the topics (default: the host's name)\n"
    "  --no-discovery        publish no Home Assistant discovery\n"
    "  --verbose             log every change, set and publish too\n";

// Shared by [daemon] interval, a board's own interval and --interval. The messages that refuse a
// value spell 3600000 out, so they must follow a change of this number.
constexpr uint32_t MAX_INTERVAL_MS = 3600000;

// The file as inih reads it, a line at a time through read_line, so that the handler knows the
// line it is called for and a line too long for inih is told, not split.
struct Reading {
    // Either file or text is set before parsing; next_char looks at file first and falls back to
    // text. The one who opened file closes it, not the parser.
    FILE *file = nullptr;          // or the text:
    const char *text = nullptr;
    size_t at = 0;
    std::string name;              // the file's, for the messages
    // Counted by read_line from 1, so that 0 can mean "no line" in error_line, long_line and the
    // boards' line fields. inih calls the handler before it asks for the next line, so this is the
    // line of the value being handled.
    int line = 0;                  // the line last read
    int long_line = 0;             // the first line too long for inih, 0 for none
    DaemonSettings *settings = nullptr;
    int error_line = 0;            // the first line the handler refused, and why
    std::string why;
    // The newline between section and key can occur in neither, as both come from a single line,
    // so two different pairs can't make the same entry.
    std::set<std::string> seen;    // "section\nkey" of each value read
};

// The next byte of the file or the text, EOF at the end. In the text the position stays on the NUL
// once it is reached, so asking again after the end gives EOF again and doesn't run past it.
int next_char(Reading &reading)
{
    if (reading.file)
        return fgetc(reading.file);
    const char c = reading.text[reading.at];
    if (!c)
        return EOF;
    ++reading.at;
    // Through unsigned char, as fgetc does: a byte 0xFF in a signed char would be -1 and look like
    // EOF on the usual platforms.
    return static_cast<unsigned char>(c);
}

// inih's reader: one line into line (size bytes with its NUL), as fgets would.
char *read_line(char *line, int size, void *stream)
{
    Reading &reading = *static_cast<Reading *>(stream);
    int length = 0, c = EOF;
    // The length is tested before the character is taken, so none is lost when the buffer is full.
    // With size 8, seven characters fit: six and the newline make a good line, while seven without
    // a newline count as too long. Hence the "INI_MAX_LINE - 2" of parse_settings's message.
    while (length < size - 1 && (c = next_char(reading)) != EOF) {
        line[length++] = char(c);
        if (c == '\n')
            break;
    }
    // An empty line still has its newline and so a length of 1; a length of 0 means the end of the
    // input, which inih expects as null.
    if (length == 0)
        return nullptr;
    ++reading.line;
    if (length == size - 1 && line[length - 1] != '\n') {
        // What inih can't hold: the rest of the line is read and dropped, and the line told.
        while ((c = next_char(reading)) != EOF && c != '\n') {
        }
        // The shortened line still goes to inih and its cut value may be refused too;
        // parse_settings prefers the length as the reason when both fall on the same line.
        if (!reading.long_line)
            reading.long_line = reading.line;
    }
    line[length] = '\0';
    return line;
}

// Remembers the first refusal and drops later ones, since inih goes on calling the handler after a
// bad line. It returns false so that a caller can write "return refuse(...)" or "read_number(...)
// || refuse(...)" and pass the failure up to inih.
bool refuse(Reading &reading, const std::string &why)
{
    if (!reading.error_line) {
        reading.error_line = reading.line;
        reading.why = why;
    }
    return false;
}

// A whole decimal number from low to high, both included. number is written on success alone, so a
// refused value leaves the default in place.
bool read_number(const char *value, uint32_t low, uint32_t high, uint32_t &number)
{
    // strtoull reads an empty text as 0 without complaint, which would pass wherever low is 0.
    if (!*value)
        return false;
    char *end = nullptr;
    // strtoull sets errno when the number overflows but doesn't clear it otherwise, so an older
    // error would refuse a good number.
    errno = 0;
    const unsigned long long read = strtoull(value, &end, 10);
    // *end refuses trailing text, such as "100ms", and text with no digits. The minus sign needs
    // its own test because strtoull accepts it and wraps: "-18446744073709551615" would come out
    // as 1.
    if (*end || errno || value[0] == '-' || read < low || read > high)
        return false;
    number = uint32_t(read);
    return true;
}

// Returns whether the word is known; its meaning goes into on, which stays as it was for an
// unknown word. Upper and lower case are alike.
bool read_switch(const char *value, bool &on)
{
    static const char *const ON[] = {"true", "yes", "on", "1"};
    static const char *const OFF[] = {"false", "no", "off", "0"};
    for (const char *word : ON)
        if (strcasecmp(value, word) == 0)
            return on = true;
    for (const char *word : OFF)
        if (strcasecmp(value, word) == 0) {
            on = false;
            return true;
        }
    return false;
}

// The words of a list, split at spaces, tabs and commas.
std::vector<std::string> list_words(const char *value)
{
    std::vector<std::string> words;
    std::string word;
    // The loop handles the closing NUL like a separator before it returns, so the last word is
    // stored as well. In "a, b" the comma stores "a", the space finds an empty word and stores
    // nothing, and the NUL stores "b"; doubled separators thus give no empty words.
    for (const char *c = value;; ++c) {
        // *c is tested first because strchr also finds the NUL that ends its own list, and would
        // take the end of the value for a separator by another way than intended here.
        if (*c && !strchr(" \t,", *c)) {
            word += *c;
            continue;
        }
        if (!word.empty())
            words.push_back(word);
        word.clear();
        if (!*c)
            return words;
    }
}

// A topic prefix: no wildcard, no NUL, one '/' at its end (added when missing). "" is none.
bool read_prefix(const char *value, std::string &prefix)
{
    // "home" becomes "home/", and "home/" stays as it is. An empty prefix passes here; the callers
    // that need one test *value themselves before calling.
    prefix = value;
    if (prefix.find_first_of("+#") != std::string::npos || prefix[0] == '/')
        return false;
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    return true;
}

// The first line of a file (what it is: "password file"), without its line end; false with why.
bool read_first_line(const char *path, std::string &line, std::string &why,
                     const char *what = "password file")
{
    // An empty file is no failure here: line becomes empty and the result is true. read_secret
    // refuses that afterwards, while [mqtt] password_file takes it as no password.
    FILE *file = fopen(path, "r");
    if (!file) {
        why = std::string("can't read the ") + what + " " + path + ": " + strerror(errno);
        return false;
    }
    char text[1024] = "";
    const bool got = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    line = got ? text : "";
    // Both characters are stripped, so a file with CR LF line ends gives the same secret as one
    // with LF.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

// Whether others than the owner and the group may read the file.
bool others_may_read(const char *path)
{
    // A file that stat can't reach counts as not readable by others. The callers have opened or
    // read the file before, so this is about its mode and not about whether it exists.
    struct stat info;
    return stat(path, &info) == 0 && (info.st_mode & S_IROTH);
}

// The functions of the sections work alike: key by key they check the value, store it in settings
// and return true, or return what refuse gives. A key that none of the tests matches ends in a
// refusal, so a misspelled setting is told instead of ignored.
bool daemon_value(Reading &reading, const std::string &key, const char *value)
{
    DaemonSettings &settings = *reading.settings;
    if (key == "id") {
        // An id is stricter than a board's name: is_board_name lets '%' and '~' through, so they
        // are excluded here. --id in parse_command_line applies the same rule and has to stay in
        // step.
        if (!is_board_name(value) || strchr(value, '%') || strchr(value, '~'))
            return refuse(reading, std::string("'") + value + "' can't be an id (letters, digits, "
                                                              "'-', '_' and '.')");
        settings.id = value;
        return true;
    }
    if (key == "boards") {
        // An empty list stands for every board found, which is what "all" alone leaves behind. An
        // empty value is refused rather than read as "all". Among other names, "all" is taken as a
        // board's name.
        settings.boards.clear();
        const std::vector<std::string> words = list_words(value);
        if (words.size() == 1 && words[0] == "all")
            return true;
        if (words.empty())
            return refuse(reading, "boards names no board (give names, or all)");
        for (const std::string &word : words) {
            if (!is_board_name(word))
                return refuse(reading, "'" + word + "' can't be a board's name");
            // A name given twice is kept once, at its first place, without an error.
            if (std::find(settings.boards.begin(), settings.boards.end(), word) ==
                settings.boards.end())
                settings.boards.push_back(word);
        }
        return true;
    }
    if (key == "interval")
        return read_number(value, 0, MAX_INTERVAL_MS, settings.interval_ms) ||
               refuse(reading, "interval is milliseconds, 0 to 3600000");
    if (key == "rescan")
        return read_number(value, 100, 60000, settings.rescan_ms) ||
               refuse(reading, "rescan is milliseconds, 100 to 60000");
    if (key == "verbose")
        return read_switch(value, settings.verbose) ||
               refuse(reading, "verbose is true or false");
    if (key == "counter_file") {
        if (value[0] != '/')
            return refuse(reading, "counter_file is an absolute path");
        settings.counter_file = value;
        return true;
    }
    return refuse(reading, "[daemon] has no setting '" + key + "'");
}

bool mqtt_value(Reading &reading, const std::string &key, const char *value)
{
    DaemonSettings &settings = *reading.settings;
    if (key == "enabled")
        return read_switch(value, settings.mqtt) || refuse(reading, "enabled is true or false");
    // parse_broker leaves the port alone when the value has none. A port still 0 at the end is
    // chosen by apply_command_line, once it is known whether a CA was given.
    if (key == "broker")
        return parse_broker(value, settings.host, settings.port) ||
               refuse(reading, std::string("'") + value + "' is not HOST or HOST:PORT");
    if (key == "keepalive")
        return read_number(value, 5, 3600, settings.keepalive_s) ||
               refuse(reading, "keepalive is seconds, 5 to 3600");
    if (key == "safe_after")
        return read_number(value, 1, 86400, settings.safe_after_s) ||
               refuse(reading, "safe_after is seconds, 1 to 86400");
    if (key == "prefix")
        return (*value && read_prefix(value, settings.prefix)) ||
               refuse(reading, "prefix is a topic prefix without '+' or '#'");
    if (key == "username") {
        settings.username = value;
        return true;
    }
    if (key == "password" || key == "password_file") {
        // take_value has put the present key into seen before calling here, so one of the two
        // counts is already 1. A sum of 2 means the other key came earlier in the file, whichever
        // order they have.
        if (reading.seen.count("mqtt\npassword") + reading.seen.count("mqtt\npassword_file") > 1)
            return refuse(reading, "password and password_file: give one of them");
        if (key == "password") {
            settings.password = value;
            return true;
        }
        std::string why;
        if (!read_first_line(value, settings.password, why))
            return refuse(reading, why);
        // Here a file open to others is a warning and the password is still used; read_secret
        // refuses such a file for [http].
        if (others_may_read(value))
            settings.warnings.push_back(std::string("others may read the password file ") +
                                        value);
        return true;
    }
    // The keys left are paths that are stored and not read here. The pointer picks the setting to
    // fill, and null means that the key is unknown.
    std::string *file = key == "ca_file"     ? &settings.ca_file
                        : key == "ca_path"   ? &settings.ca_path
                        : key == "cert_file" ? &settings.cert_file
                        : key == "key_file"  ? &settings.key_file
                                             : nullptr;
    if (!file)
        return refuse(reading, "[mqtt] has no setting '" + key + "'");
    // Tested while the line is known, so that a wrong path is reported with its line in the
    // configuration and not later, when the file is used.
    if (access(value, R_OK) != 0)
        return refuse(reading, std::string("can't read ") + value + ": " + strerror(errno));
    *file = value;
    return true;
}

// A secret of [http]: the first line of a file that others may not read, not empty.
bool read_secret(Reading &reading, const char *key, const char *path, std::string &secret)
{
    std::string why;
    if (!read_first_line(path, secret, why, key))
        return refuse(reading, why);
    if (others_may_read(path))
        return refuse(reading, std::string("others may read the ") + key + " " + path +
                                   " (chmod o-r it)");
    if (secret.empty())
        return refuse(reading, std::string("the ") + key + " " + path + " is empty");
    return true;
}

bool http_value(Reading &reading, const std::string &key, const char *value)
{
    DaemonSettings &settings = *reading.settings;
    if (key == "enabled")
        return read_switch(value, settings.http) || refuse(reading, "enabled is true or false");
    if (key == "listen")
        return parse_broker(value, settings.http_host, settings.http_port) ||
               refuse(reading, std::string("'") + value + "' is not HOST or HOST:PORT");
    if (key == "files") {
        if (value[0] != '/')
            return refuse(reading, "files is an absolute path");
        settings.http_files = value;
        return true;
    }
    if (key == "token_file")
        return read_secret(reading, "token_file", value, settings.http_token);
    if (key == "password_file") {
        std::string line;
        if (!read_secret(reading, "password_file", value, line))
            return false;
        // Split at the first colon, so the password may contain more of them: "ann:a:b" is user
        // "ann" with password "a:b". A line without a colon, without a user before it or without a
        // password after it is refused.
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size())
            return refuse(reading, std::string("the password_file ") + value +
                                       " is not one line USER:PASSWORD");
        settings.http_user = line.substr(0, colon);
        settings.http_password = line.substr(colon + 1);
        return true;
    }
    // Unlike [daemon] boards, an empty list is accepted here, and the words are not checked
    // further.
    if (key == "names") {
        settings.http_names = list_words(value);
        return true;
    }
    if (key == "max_clients")
        return read_number(value, 1, 1000, settings.http_clients) ||
               refuse(reading, "max_clients is 1 to 1000");
    if (key == "max_clients_per_address")
        return read_number(value, 1, 1000, settings.http_per_ip) ||
               refuse(reading, "max_clients_per_address is 1 to 1000");
    if (key == "timeout")
        return read_number(value, 1, 3600, settings.http_timeout_s) ||
               refuse(reading, "timeout is seconds, 1 to 3600");
    std::string *file = key == "cert_file" ? &settings.http_cert_file
                        : key == "key_file" ? &settings.http_key_file
                                            : nullptr;
    if (!file)
        return refuse(reading, "[http] has no setting '" + key + "'");
    if (access(value, R_OK) != 0)
        return refuse(reading, std::string("can't read ") + value + ": " + strerror(errno));
    *file = value;
    return true;
}

bool homeassistant_value(Reading &reading, const std::string &key, const char *value)
{
    DaemonSettings &settings = *reading.settings;
    if (key == "discovery")
        return read_switch(value, settings.discovery) ||
               refuse(reading, "discovery is true or false");
    if (key == "prefix")
        return (*value && read_prefix(value, settings.discovery_prefix)) ||
               refuse(reading, "prefix is a topic prefix without '+' or '#'");
    return refuse(reading, "[homeassistant] has no setting '" + key + "'");
}

bool modbus_value(Reading &reading, const std::string &key, const char *value)
{
    DaemonSettings &settings = *reading.settings;
    if (key == "enabled")
        return read_switch(value, settings.modbus) || refuse(reading, "enabled is true or false");
    if (key == "listen")
        return parse_broker(value, settings.modbus_host, settings.modbus_port) ||
               refuse(reading, std::string("'") + value + "' is not HOST or HOST:PORT");
    if (key == "max_clients")
        return read_number(value, 1, 1000, settings.modbus_clients) ||
               refuse(reading, "max_clients is 1 to 1000");
    if (key == "idle_timeout")
        return read_number(value, 1, 86400, settings.modbus_idle_s) ||
               refuse(reading, "idle_timeout is seconds, 1 to 86400");
    if (key == "state_file") {
        if (value[0] != '/')
            return refuse(reading, "state_file is an absolute path");
        settings.modbus_state_file = value;
        return true;
    }
    if (key == "write_config")
        return read_switch(value, settings.modbus_write_config) ||
               refuse(reading, "write_config is true or false");
    if (key == "watchdog")
        return read_number(value, 1, 86400, settings.modbus_watchdog_s) ||
               refuse(reading, "watchdog is seconds, 1 to 86400");
    return refuse(reading, "[modbus] has no setting '" + key + "'");
}

// A line's key, jP.N.WHAT (already in lower case): its port, line and WHAT; false with why when
// it names no line of the board's.
bool read_line_key(const std::string &key, int &port, int &line, std::string &what,
                   std::string &why)
{
    // The shortest key is six characters, as "j1.0.x", which makes the fixed positions tested
    // after it valid to read. What follows the second dot is returned unchecked; the callers
    // decide whether they know it.
    if (key.size() < 6 || key[0] != 'j' || (key[1] != '1' && key[1] != '2') || key[2] != '.' ||
        !isdigit(static_cast<unsigned char>(key[3])) || key[4] != '.') {
        why = "[board] has no setting '" + key + "'";
        return false;
    }
    port = key[1] - '1';
    line = key[3] - '0';
    what = key.substr(5);
    if (line >= (port == 0 ? 8 : 4)) {
        why = key.substr(0, 4) + " is no line: J1 has lines 0 to 7, J2 0 to 3";
        return false;
    }
    return true;
}

// One of the line's settings.
bool line_value(Reading &reading, BoardSetting &board, const std::string &key, const char *value)
{
    int port = 0, line = 0;
    std::string what, why;
    if (!read_line_key(key, port, line, what, why))
        return refuse(reading, why);
    const uint8_t bit = uint8_t(1u << line);
    BoardLines &lines = board.lines;
    const auto put = [bit](uint8_t &byte, bool on) { byte = uint8_t(on ? byte | bit : byte & ~bit); };
    if (what == "name") {
        if (!*value)
            return refuse(reading, key + " is empty (give the line's name, or no name)");
        board.line_names[port][line] = value;
        return true;
    }
    if (what == "invert") {
        bool on = false;
        if (!read_switch(value, on))
            return refuse(reading, key + " is true or false");
        put(lines.invert[port], on);
        return true;
    }
    // Power-on and safe levels take the words on and off alone, not the "true" or "1" that
    // read_switch knows, since safe has a third word.
    const bool on = strcasecmp(value, "on") == 0, off = strcasecmp(value, "off") == 0;
    if (what == "power_on") {
        if (!on && !off)
            return refuse(reading, key + " is on or off");
        board.power_on_line[port][line] = reading.line;
        put(lines.power_on_mask[port], true);
        put(lines.power_on[port], on);
        return true;
    }
    if (what == "safe") {
        const bool keep = strcasecmp(value, "keep") == 0;
        if (!on && !off && !keep)
            return refuse(reading, key + " is on, off or keep");
        board.safe_line[port][line] = reading.line;
        // "keep" clears the mask bit, so check_board sees the line as one with no safe level. In
        // an interlock's group it therefore doesn't count as set off.
        put(lines.safe_mask[port], !keep);
        put(lines.safe[port], on);
        return true;
    }
    if (what == "debounce") {
        uint32_t polls = 0;
        if (!read_number(value, 0, 100, polls))
            return refuse(reading, key + " is polls, 0 to 100");
        lines.debounce[port][line] = uint8_t(polls);
        // Giving a debounce also sets the line's bit in counters, even when the value is 0.
        put(lines.counters[port], true);
        return true;
    }
    if (what == "pulse_ms") {
        uint32_t ms = 0;
        // The limits come from the two constants but the message has them as digits, so they must
        // be changed together.
        if (!read_number(value, MIN_PULSE_MS, MAX_PULSE_MS, ms))
            return refuse(reading, key + " is milliseconds, 1 to 3600000");
        lines.pulse_ms[port][line] = ms;
        return true;
    }
    return refuse(reading, "[board] has no setting '" + key + "' (a line has name, invert, "
                           "power_on, safe, pulse_ms and debounce)");
}

// An interlock's groups: lines separated by spaces, groups by commas.
bool interlock_value(Reading &reading, BoardSetting &board, const char *value)
{
    // Each group becomes two bytes, J1's lines and J2's: "j1.0 j1.1, j1.2 j2.1" gives group 0 as
    // 0x03, 0x00 and group 1 as 0x04, 0x02. A refusal can leave some groups stored, but it makes
    // the whole configuration fail.
    BoardLines &lines = board.lines;
    lines.group_count = 0;
    std::string text = value;
    // With a comma at the end, the last group closes like the others and the loop needs no extra
    // step after it. An empty value becomes one empty group and is refused as "no line", and so is
    // a comma too many.
    text += ',';
    uint8_t seen[2] = {0, 0};
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        std::vector<std::string> words;
        std::string word;
        // The added space does the same for the last word of the group.
        for (char c : text.substr(start, comma - start) + " ") {
            if (c != ' ' && c != '\t') {
                // take_value lowers the J of a key, not of a value, so the lines named here are
                // lowered on their own.
                word += char(tolower(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        if (words.size() < 2)
            return refuse(reading, "interlock: a group of " +
                                       (words.empty() ? std::string("no line")
                                                      : "one line (" + words[0] + ")") +
                                       "; a group is two lines or more, groups separated by "
                                       "commas");
        // Tested before the slot is taken, so group_count never indexes past the groups. Its 6 in
        // the message is written by hand.
        if (lines.group_count == BoardLines::MAX_GROUPS)
            return refuse(reading, "interlock: more than 6 groups");
        uint8_t *group = lines.groups[lines.group_count];
        group[0] = group[1] = 0;
        for (const std::string &each : words) {
            int port = 0, line = 0;
            std::string what, why;
            // The added ".x" lets read_line_key, which wants a third part, check a bare line.
            // "j1.0" leaves "x" as that part; "j1.0.name" would leave "name.x" and is refused.
            if (!read_line_key(each + ".x", port, line, what, why) || what != "x")
                return refuse(reading, "interlock: '" + each + "' is no line (j1.0 to j1.7, "
                                       "j2.0 to j2.3)");
            const uint8_t bit = uint8_t(1u << line);
            // seen is kept across all the groups, not started anew for each, so this catches a
            // line repeated within a group as well as one shared by two.
            if (seen[port] & bit)
                return refuse(reading, "interlock: " + each + " is given twice (a line is in "
                                       "one group at most)");
            seen[port] |= bit;
            group[port] |= bit;
        }
        // Counted after its lines are all accepted, so a group that was refused halfway is not
        // among the group_count.
        ++lines.group_count;
    }
    board.interlock_line = reading.line;
    return true;
}

// What the settings of a board's section say together, once the file is read: power-on and
// safe levels that would put two lines of an interlock's group ON, a dead time without an
// interlock. The line told is the one where the section became bad; 0 when it is good.
int check_board(const BoardSetting &board, std::string &why)
{
    const BoardLines &lines = board.lines;
    if (board.dead_time_line && !lines.group_count) {
        why = "interlock_dead_time without an interlock in [board " + board.name + "]";
        return board.dead_time_line;
    }
    for (int g = 0; g < lines.group_count; ++g)
        for (int kind = 0; kind < 2; ++kind) {
            // A line ON at power-on (or in safe) leaves the others of its group ON unless each
            // of them is set off too.
            const uint8_t *mask = kind == 0 ? lines.power_on_mask : lines.safe_mask;
            const uint8_t *on = kind == 0 ? lines.power_on : lines.safe;
            const char *what = kind == 0 ? "power_on" : "safe";
            for (int port = 0; port < 2; ++port)
                for (int line = 0; line < 8; ++line) {
                    const uint8_t bit = uint8_t(1u << line);
                    if (!(lines.groups[g][port] & mask[port] & on[port] & bit))
                        continue;
                    for (int other_port = 0; other_port < 2; ++other_port)
                        for (int other = 0; other < 8; ++other) {
                            const uint8_t other_bit = uint8_t(1u << other);
                            // Passes over the line itself, lines outside the group and lines
                            // expressly set off. Take the group j1.0 j1.1 with j1.0.power_on = on
                            // alone: mask and on are both 0x01, so j1.1 has no off and the section
                            // is bad. Adding j1.1.power_on = off makes the mask 0x03, and 0x03 &
                            // ~0x01 & 0x02 is not 0.
                            if ((other_port == port && other == line) ||
                                !(lines.groups[g][other_port] & other_bit) ||
                                (mask[other_port] & ~on[other_port] & other_bit))
                                continue;
                            // Reads the two-dimensional array as one row, eight entries a port:
                            // j2.1 is at 1 * 8 + 1 = 9. The index depends on that width.
                            const int *at = kind == 0 ? &board.power_on_line[0][0]
                                                      : &board.safe_line[0][0];
                            why = "j" + std::to_string(port + 1) + "." + std::to_string(line) +
                                  "." + what + " is on, and j" + std::to_string(other_port + 1) +
                                  "." + std::to_string(other) + " of its interlock is not " +
                                  what + " = off: two lines of the group could be ON";
                            // The conflict exists from the last of these settings on, whatever
                            // order they were written in, so the highest line number is the one to
                            // tell.
                            return std::max({board.interlock_line, at[port * 8 + line],
                                             at[other_port * 8 + other]});
                        }
                }
        }
    return 0;
}

bool board_value(Reading &reading, const std::string &name, const std::string &key,
                 const char *value)
{
    if (!is_board_name(name))
        return refuse(reading, "'" + name + "' can't be a board's name");
    // A rough test that sends the key to line_value; read_line_key checks it in full there and
    // gives the more exact message for something like j3.0.name.
    const bool line_key = key.size() > 1 && key[0] == 'j' && isdigit(static_cast<unsigned char>(key[1]));
    if (key != "label" && key != "unit" && key != "interlock" && key != "interlock_dead_time" &&
        key != "interval" && !line_key)
        return refuse(reading, "[board] has no setting '" + key + "'");
    std::vector<BoardSetting> &boards = reading.settings->board_settings;
    // Boards are found by name, so a board's section may be split over the file and its values
    // still gather in one BoardSetting. where is taken at the first value, for the later warning
    // of apply_command_line.
    auto found = std::find_if(boards.begin(), boards.end(),
                              [&](const BoardSetting &board) { return board.name == name; });
    if (found == boards.end()) {
        BoardSetting board;
        board.name = name;
        board.where = reading.name + ":" + std::to_string(reading.line);
        // insert may move the vector's elements and end the old iterators, so found is taken anew
        // from its result.
        found = boards.insert(boards.end(), board);
    }
    if (line_key)
        return line_value(reading, *found, key, value);
    if (key == "interlock")
        return interlock_value(reading, *found, value);
    if (key == "interval") {
        if (!read_number(value, 0, MAX_INTERVAL_MS, found->lines.interval_ms))
            return refuse(reading, "interval is milliseconds, 0 to 3600000");
        // Marks that the board has an interval of its own, since 0 is a valid interval and can't
        // stand for "none".
        found->lines.own_interval = true;
        return true;
    }
    if (key == "interlock_dead_time") {
        if (!read_number(value, 0, 60000, found->lines.dead_time_ms))
            return refuse(reading, "interlock_dead_time is milliseconds, 0 to 60000");
        found->dead_time_line = reading.line;
        return true;
    }
    if (key == "label") {
        found->label = value;
        return true;
    }
    // The key can only be unit by now, as the test at the top let no other through. A Modbus unit
    // belongs to one board, so a number another section already has is refused, naming that board.
    uint32_t unit = 0;
    if (!read_number(value, FIRST_UNIT, LAST_UNIT, unit))
        return refuse(reading, "unit is 1 to 247");
    for (const BoardSetting &board : boards)
        if (board.unit == unit && board.name != name)
            return refuse(reading, "unit " + std::to_string(unit) + " is board " + board.name +
                                   "'s already");
    found->unit = uint8_t(unit);
    return true;
}

// inih's handler: one value of a section; 0 stops nothing but marks the line bad.
int take_value(void *user, const char *section, const char *name, const char *value)
{
    Reading &reading = *static_cast<Reading *>(user);
    const std::string where = section;
    std::string key = name;
    // A line's key in either case (J1.3.name), and given once whichever.
    if (where.compare(0, 6, "board ") == 0 && key.size() > 1 && key[0] == 'J' &&
        isdigit(static_cast<unsigned char>(key[1])))
        key[0] = 'j';
    // Must come before the sections' functions: they rely on a key arriving once, and mqtt_value
    // looks up its own key in seen. As the J is lowered first, J1.3.name and j1.3.name count as
    // the same key.
    if (!reading.seen.insert(where + "\n" + key).second)
        return refuse(reading, key + " is given twice in [" + where + "]");
    if (where == "daemon")
        return daemon_value(reading, key, value);
    if (where == "mqtt")
        return mqtt_value(reading, key, value);
    if (where == "homeassistant")
        return homeassistant_value(reading, key, value);
    if (where == "modbus")
        return modbus_value(reading, key, value);
    if (where == "http")
        return http_value(reading, key, value);
    // Everything after "board " is the name, with nothing trimmed, so a second space would become
    // part of it and is_board_name would refuse it.
    if (where.compare(0, 6, "board ") == 0)
        return board_value(reading, where.substr(6), key, value);
    if (where.empty())
        return refuse(reading, key + " comes before any [section]");
    return refuse(reading, "there is no section [" + where + "]");
}

// Runs inih over what reading reads, and tells the first bad line.
bool parse_settings(Reading &reading, const std::string &name, DaemonSettings &settings,
                    std::string &error)
{
    // Nothing of an earlier read remains. As this happens before parsing, settings is overwritten
    // even when the result is false; a caller that wants to keep its old settings must read into
    // another object.
    settings = DaemonSettings();
    reading.settings = &settings;
    reading.name = name;
    // inih gives 0 when all is good, the first bad line when there is one, and a negative number
    // when it could not read at all. A refusal by take_value counts as a bad line too, without its
    // reason, which is why reading keeps that.
    const int result = ini_parse_stream(read_line, &reading, take_value, &reading);
    if (result < 0) {
        error = name + ": can't be read";
        return false;
    }
    int line = result;
    std::string why = "not a [section] or a KEY = VALUE line";
    if (reading.error_line && (line == 0 || reading.error_line <= line)) {
        line = reading.error_line;
        why = reading.why;
    }
    if (reading.long_line && (line == 0 || reading.long_line <= line)) {
        line = reading.long_line;
        why = "too long a line (at most " + std::to_string(INI_MAX_LINE - 2) + " characters)";
    }
    for (const BoardSetting &board : settings.board_settings) {
        std::string together;
        // Asked only when no line was bad so far: a section with a refused value is incomplete,
        // and a complaint about how its settings fit could mislead.
        const int at = line ? 0 : check_board(board, together);
        if (at) {
            line = at;
            why = together;
            break;
        }
    }
    if (line) {
        error = name + ":" + std::to_string(line) + ": " + why;
        return false;
    }
    // Applies to a password written in the configuration itself, not to one from password_file,
    // which mqtt_value has looked at. Settings read from a text have no file whose mode could be
    // tested.
    if (!settings.password.empty() && reading.seen.count("mqtt\npassword") && reading.file &&
        others_may_read(name.c_str()))
        settings.warnings.push_back("others may read the password in " + name);
    return true;
}

}  // namespace

const char *usage_text()
{
    return USAGE;
}

// arguments must start after the program's name, as the first one is already read as an option.
// Values are checked here but not applied; on false, line may hold the options that came before
// the bad one.
bool parse_command_line(int count, char **arguments, CommandLine &line, std::string &error)
{
    for (int i = 0; i < count; ++i) {
        std::string option = arguments[i], value;
        const size_t equals = option.find('=');
        // Split at the first '=', so "--config=/a=b" gives the value "/a=b". This form is for
        // options with two dashes.
        const bool inline_value = option.compare(0, 2, "--") == 0 && equals != std::string::npos;
        if (inline_value) {
            value = option.substr(equals + 1);
            option.erase(equals);
        }
        if (option == "--help" || option == "-h" || option == "--version" ||
            option == "--verbose" || option == "--no-discovery" || option == "--no-modbus" ||
            option == "--no-mqtt" || option == "--no-http") {
            if (inline_value) {
                error = option + " takes no value";
                return false;
            }
            (option == "--version"        ? line.version
             : option == "--verbose"      ? line.verbose
             : option == "--no-discovery" ? line.no_discovery
             : option == "--no-modbus"    ? line.no_modbus
             : option == "--no-mqtt"      ? line.no_mqtt
             : option == "--no-http"      ? line.no_http
                                          : line.help) = true;
            continue;
        }
        const bool takes_value = option == "--config" || option == "--broker" ||
                                 option == "--interval" || option == "--board" ||
                                 option == "--id" || option == "--modbus" ||
                                 option == "--http";
        // An argument without a dash, an empty one included, is refused too: the daemon takes no
        // plain arguments.
        if (!takes_value) {
            error = (option[0] == '-' ? "unknown option '" : "unexpected argument '") + option +
                    "'";
            return false;
        }
        if (!inline_value) {
            if (i + 1 == count) {
                error = option + " needs a value";
                return false;
            }
            // Moving i on keeps the value from being read as the next option.
            value = arguments[++i];
        }
        // Used for the check alone; the text is kept and parsed again by apply_command_line, over
        // the file's settings. The tests also refuse an empty value for everything but --config,
        // so an empty string in line can mean that the option was not given.
        std::string host;
        uint16_t port = 0;
        if (option == "--config") {
            line.config_file = value;
            line.config_given = true;
        } else if (option == "--broker") {
            if (!parse_broker(value, host, port)) {
                error = "--broker: '" + value + "' is not HOST or HOST:PORT";
                return false;
            }
            line.broker = value;
        } else if (option == "--modbus") {
            if (!parse_broker(value, host, port)) {
                error = "--modbus: '" + value + "' is not HOST or HOST:PORT";
                return false;
            }
            line.modbus = value;
        } else if (option == "--http") {
            if (!parse_broker(value, host, port)) {
                error = "--http: '" + value + "' is not HOST or HOST:PORT";
                return false;
            }
            line.http = value;
        } else if (option == "--interval") {
            if (!read_number(value.c_str(), 0, MAX_INTERVAL_MS, line.interval_ms)) {
                error = "--interval: '" + value + "' is not 0 to 3600000";
                return false;
            }
            line.interval_given = true;
        } else if (option == "--board") {
            if (!is_board_name(value)) {
                error = "--board: '" + value + "' can't be a board's name";
                return false;
            }
            line.boards.push_back(value);
        } else {
            if (!is_board_name(value) || value.find_first_of("%~") != std::string::npos) {
                error = "--id: '" + value + "' can't be an id (letters, digits, '-', '_' and '.')";
                return false;
            }
            line.id = value;
        }
    }
    return true;
}

bool read_settings_file(const std::string &file, bool must_exist, DaemonSettings &settings,
                        std::string &error)
{
    Reading reading;
    reading.file = fopen(file.c_str(), "r");
    if (!reading.file) {
        // A missing file is accepted with the defaults when must_exist is false. Other failures,
        // such as a file that may not be read, are errors in both cases, so that an existing
        // configuration is not passed over silently.
        if (errno == ENOENT && !must_exist) {
            settings = DaemonSettings();
            return true;
        }
        error = file + ": " + strerror(errno);
        return false;
    }
    const bool read = parse_settings(reading, file, settings, error);
    fclose(reading.file);
    return read;
}

bool read_settings_text(const std::string &text, const std::string &name,
                        DaemonSettings &settings, std::string &error)
{
    Reading reading;
    // No copy is made: reading points into text, which lives until parse_settings returns.
    reading.text = text.c_str();
    return parse_settings(reading, name, settings, error);
}

// Expects settings as the file left them. The order matters: options first, then the checks on
// what is switched on, then the values derived from others. On false, settings may be changed in
// part.
bool apply_command_line(const CommandLine &line, DaemonSettings &settings, std::string &error)
{
    // The result isn't looked at because parse_command_line has accepted the same text through the
    // same function.
    if (!line.broker.empty())
        parse_broker(line.broker, settings.host, settings.port);
    if (line.interval_given)
        settings.interval_ms = line.interval_ms;
    if (!line.boards.empty())
        settings.boards = line.boards;
    if (!line.id.empty())
        settings.id = line.id;
    if (line.verbose)
        settings.verbose = true;
    if (line.no_discovery)
        settings.discovery = false;
    if (!line.modbus.empty()) {
        // Cleared first, since parse_broker keeps the old port when the text has none: otherwise
        // --modbus HOST would take over the port from the file's listen. The same is done below
        // for --http, with HTTP_PORT.
        settings.modbus_port = 0;
        parse_broker(line.modbus, settings.modbus_host, settings.modbus_port);
        settings.modbus = true;
    }
    // After --modbus, so that --no-modbus wins when both are given, in either order; --no-http
    // comes after --http for the same reason.
    if (line.no_modbus)
        settings.modbus = false;
    if (line.no_mqtt)
        settings.mqtt = false;
    if (!line.http.empty()) {
        settings.http_port = HTTP_PORT;
        parse_broker(line.http, settings.http_host, settings.http_port);
        settings.http = true;
    }
    if (line.no_http)
        settings.http = false;
    if (!settings.mqtt && !settings.modbus && !settings.http) {
        error = "MQTT, Modbus and HTTP are all off: nothing would serve the boards";
        return false;
    }
    // True when exactly one of the two is empty; both or neither is fine.
    if (settings.http_cert_file.empty() != settings.http_key_file.empty()) {
        error = "[http] cert_file and key_file go together";
        return false;
    }
    // Each of the two is accepted by http_value on its own, so giving both is noticed here.
    if (!settings.http_token.empty() && !settings.http_password.empty()) {
        error = "[http] token_file and password_file: give one of them";
        return false;
    }
    // Has to come before client_id, which is built from the id.
    if (settings.id.empty())
        settings.id = host_id();
    // A host name is what cloned SD cards share; two daemons of one client ID take the
    // connection from each other.
    settings.client_id = "kestrumd-" + settings.id;
    // With the host "pi" and a machine part "0123abcd" the client ID is "kestrumd-pi-0123abcd". A
    // chosen id such as "hall" stays "kestrumd-hall", and so does a host's name when there is no
    // machine part.
    if (settings.id == host_id() && !machine_part().empty())
        settings.client_id += "-" + machine_part();
    // Left until now because the choice needs both the CA settings and any port from the file or
    // --broker: a CA means the TLS port, none the plain one.
    if (!settings.port)
        settings.port = settings.ca_file.empty() && settings.ca_path.empty() ? MQTT_PORT
                                                                            : MQTT_TLS_PORT;
    if (settings.cert_file.empty() != settings.key_file.empty()) {
        error = "[mqtt] cert_file and key_file go together";
        return false;
    }
    if (!settings.cert_file.empty() && settings.ca_file.empty() && settings.ca_path.empty()) {
        error = "[mqtt] a client certificate needs ca_file or ca_path";
        return false;
    }
    if (!settings.password.empty() && settings.username.empty()) {
        error = "[mqtt] a password needs a username";
        return false;
    }
    // A safe level that never comes is worse than none: the person relying on it is told.
    if (settings.safe_after_s && !settings.mqtt)
        settings.warnings.push_back("[mqtt] safe_after is not used: MQTT is off");
    if (settings.modbus_watchdog_s && !settings.modbus)
        settings.warnings.push_back("[modbus] watchdog is not used: Modbus is off");
    // An empty list means every board, so no section can be outside it and there is nothing to
    // warn of.
    if (settings.boards.empty())
        return true;
    // Kept for when the board is owned (after a SIGHUP that names it, say), but told: its name
    // may be a slip.
    for (const BoardSetting &board : settings.board_settings)
        if (std::find(settings.boards.begin(), settings.boards.end(), board.name) ==
            settings.boards.end())
            settings.warnings.push_back(board.where + ": [board " + board.name +
                                        "] is not among the boards to own; its settings wait "
                                        "until it is");
    return true;
}

// Takes HOST, HOST:PORT, [ADDRESS] and [ADDRESS]:PORT. port goes in as the default and comes out
// unchanged when text has none. Both results are written at the very end, so a refused text
// changes neither.
bool parse_broker(const std::string &text, std::string &host, uint16_t &port)
{
    std::string name = text, port_text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // In "[::1]:1883" close is 4, the name is the three characters between the brackets and
        // the port starts two after it. "[]" has close at 1 and is refused as it has no address.
        if (close == std::string::npos || close == 1)
            return false;
        name = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port_text = text.substr(close + 2);
            if (port_text.empty())
                return false;
        }
    } else {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            // The first and the last colon differ when there is more than one, and then it can't
            // be told where a port would begin.
            if (text.find(':') != colon)
                return false;   // an IPv6 address goes in brackets
            name = text.substr(0, colon);
            port_text = text.substr(colon + 1);
            if (port_text.empty())
                return false;
        }
    }
    if (name.empty() || name.find_first_of(" \t/") != std::string::npos)
        return false;
    // Starts from the caller's port, which may be 0; read_number is not asked about that, only
    // about a port in the text. Either way the number fits 16 bits.
    uint32_t number = port;
    if (!port_text.empty() && !read_number(port_text.c_str(), 1, 65535, number))
        return false;
    host = name;
    port = uint16_t(number);
    return true;
}

bool is_board_name(const std::string &text)
{
    // At most 127 characters, and no leading dot. The same test serves boards in the file and on
    // the command line and is the base for ids, so loosening it affects them all.
    if (text.empty() || text.size() >= 128 || text[0] == '.')
        return false;
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("-_.%~", c))
            return false;
    return true;
}

// The first eight characters of the machine's ID, or "" when the file is missing or they are not
// all hexadecimal digits. Callers treat "" as having none, so a shorter part is dropped rather
// than used.
std::string machine_part()
{
    char text[33] = "";
    FILE *file = fopen("/etc/machine-id", "r");
    if (!file)
        return "";
    const bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    std::string part;
    // The loop ends at the NUL of a short line, which is no hexadecimal digit, so it doesn't read
    // beyond what fgets stored.
    for (int i = 0; read && i < 8 && isxdigit(static_cast<unsigned char>(text[i])); ++i)
        part += text[i];
    return part.size() == 8 ? part : "";
}

std::string host_id()
{
    char name[256] = "";
    // One byte less than the array is offered, so its last byte stays 0: gethostname need not end
    // a name that it had to cut.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "kestrumd";
    std::string id = name;
    for (char &c : id)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            c = '_';
    return id;
}

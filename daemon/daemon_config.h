// kestrumd's settings: the configuration file, in INI form read by Debian's libinih (which
// tells the line of the first error; the values are checked here), and the command line over it.
#pragma once

#include "board_table.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr char DEFAULT_CONFIG_FILE[] = "/etc/kestrum/kestrumd.conf";
constexpr uint16_t MQTT_PORT = 1883;
constexpr uint16_t MQTT_TLS_PORT = 8883;
constexpr uint16_t MODBUS_PORT = 502;
// Where the daemon may not bind a port below 1024 and none was given.
constexpr uint16_t MODBUS_UNPRIVILEGED_PORT = 1502;
constexpr char DEFAULT_MODBUS_STATE_FILE[] = "/var/lib/kestrum/modbus-units";
constexpr uint16_t HTTP_PORT = 8080;
constexpr char DEFAULT_HTTP_FILES[] = "/usr/share/kestrumd";
constexpr char DEFAULT_COUNTER_FILE[] = "/var/lib/kestrum/counters";
// The Modbus units a board may have: those a gateway forwards (0 and 248 to 255 are not).
constexpr uint8_t FIRST_UNIT = 1, LAST_UNIT = 247;

// What a [board NAME] section says of one board.
struct BoardSetting {
    std::string name;
    std::string label;   // Home Assistant's name of its device; "" for "kestrum NAME"
    uint8_t unit = 0;    // its Modbus unit; 0: the next free one when it is first seen
    std::string where;   // FILE:LINE of its section's first setting, for the messages
    BoardLines lines;    // invert, power-on and safe levels of its lines
    std::string line_names[2][8];   // jP.N.name: Home Assistant's names of its lines; "" none
    // The file's lines of the settings checked together once the file is read; 0 none.
    int interlock_line = 0, dead_time_line = 0;
    int power_on_line[2][8] = {}, safe_line[2][8] = {};
};

struct DaemonSettings {
    // [daemon]
    std::string id;                      // this daemon's topic level; "" for the host's name
    std::string client_id;               // its MQTT client ID: kestrumd-ID, and where the ID is
                                         // the host's name, a part of the machine's ID too
    std::vector<std::string> boards;     // the boards it owns, by name; none: every board found
    std::vector<BoardSetting> board_settings;
    uint32_t interval_ms = 100;          // from the end of one exchange to the next
    uint32_t rescan_ms = 0;              // how often it looks for boards that are not there; 0:
                                         // when udev tells of a plug, a safety net else
    bool verbose = false;
    std::string counter_file = DEFAULT_COUNTER_FILE;   // the input lines' counts, kept
    // [mqtt]
    bool mqtt = true;                    // enabled
    std::string host = "localhost";
    uint16_t port = 0;                   // 0: MQTT_PORT, or MQTT_TLS_PORT with TLS
    std::string username;
    std::string password;                // from password, or the first line of password_file
    std::string ca_file, ca_path;        // either turns TLS on
    std::string cert_file, key_file;     // the client's certificate, both or neither
    std::string prefix = "kestrum/";
    uint32_t keepalive_s = 30;
    uint32_t safe_after_s = 0;           // the broker unreachable this long: safe levels; 0 never
    // [homeassistant]
    bool discovery = true;
    std::string discovery_prefix = "homeassistant/";
    // [modbus]
    bool modbus = false;                 // enabled
    std::string modbus_host = "127.0.0.1";
    uint16_t modbus_port = 0;            // 0: MODBUS_PORT, or MODBUS_UNPRIVILEGED_PORT
    uint32_t modbus_clients = 32;        // connections served at once
    uint32_t modbus_idle_s = 60;         // a connection that sends no whole request is closed
    std::string modbus_state_file = DEFAULT_MODBUS_STATE_FILE;   // the units first seen
    bool modbus_write_config = false;    // holding registers 2 to 4 write the configuration
    uint32_t modbus_watchdog_s = 0;      // no request this long after one: safe levels; 0 never
    // [http]
    bool http = true;                    // enabled
    std::string http_host = "127.0.0.1";
    uint16_t http_port = HTTP_PORT;
    std::string http_files = DEFAULT_HTTP_FILES;   // the page's files
    std::string http_token;              // the first line of token_file; "" none
    std::string http_user, http_password;   // password_file's USER:PASSWORD; "" none
    std::string http_cert_file, http_key_file;   // HTTPS, both or neither
    std::vector<std::string> http_names; // names besides the listen address that a request's
                                         // Host and Origin may give
    uint32_t http_clients = 64;          // connections served at once
    uint32_t http_per_ip = 32;           // of them from one address
    uint32_t http_timeout_s = 15;        // a connection idle this long is closed
    // What the reader found worth telling but not wrong (a password others may read).
    std::vector<std::string> warnings;
};

// The command line: where the file is, and what it overrides.
struct CommandLine {
    std::string config_file = DEFAULT_CONFIG_FILE;
    bool config_given = false;
    bool help = false;
    bool version = false;
    std::string broker;                  // HOST[:PORT]; "" when not given
    bool interval_given = false;
    uint32_t interval_ms = 0;
    std::vector<std::string> boards;     // --board NAME, any number of times
    std::string id;
    bool verbose = false;
    bool no_discovery = false;
    std::string modbus;                  // --modbus HOST[:PORT]; "" when not given
    bool no_modbus = false;
    bool no_mqtt = false;
    std::string http;                    // --http HOST[:PORT]; "" when not given
    bool no_http = false;
};

// The usage text of --help.
const char *usage_text();

// Reads the arguments after the program name; false with what is wrong.
bool parse_command_line(int count, char **arguments, CommandLine &line, std::string &error);

// Reads a configuration file into settings, over their defaults; false with "FILE:LINE: why"
// (or "FILE: why") when it is bad. A file that does not exist is no error unless must_exist.
bool read_settings_file(const std::string &file, bool must_exist, DaemonSettings &settings,
                        std::string &error);
// The same from a text, named name in the error.
bool read_settings_text(const std::string &text, const std::string &name,
                        DaemonSettings &settings, std::string &error);

// Puts the command line's overrides over settings and checks them as a whole; false with why.
bool apply_command_line(const CommandLine &line, DaemonSettings &settings, std::string &error);

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; port stays as it is when none is given.
bool parse_broker(const std::string &text, std::string &host, uint16_t &port);

// Whether text can be a board's name as libkestrum makes them (letters, digits, "-_.%~", not
// starting with '.'), and so one topic level.
bool is_board_name(const std::string &text);

// The host's name as a topic level: each byte but letters, digits, '-' and '_' as '_'.
std::string host_id();
// The first eight characters of /etc/machine-id, which a cloned system makes anew at its first
// boot where its host name stays; "" where there is none.
std::string machine_part();

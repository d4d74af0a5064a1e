#include "mqtt_bridge.h"

#include "daemon_log.h"
#include "ha_discovery.h"
#include "mqtt_topics.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// A connect that has had no answer from the broker in this time is given up and tried again.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(15);
constexpr int MAX_RETRY_DELAY_S = 30;
// Home Assistant's birth has the discovery published again at most once in this time.
constexpr auto BIRTH_WINDOW = std::chrono::seconds(10);
// A connection that ends this soon after the connect counts towards a takeover.
constexpr auto TAKEN_WITHIN = std::chrono::seconds(5);
// At most this many payloads not understood are logged in a window; the rest are counted.
constexpr int COMPLAINTS_PER_WINDOW = 50;
constexpr auto COMPLAINT_WINDOW = std::chrono::seconds(10);
constexpr int QOS = 1;
// Publishes in flight (sent, not yet acknowledged) at most. Past them what is published waits
// in the daemon, a topic once with its newest payload: behind a slow link a topic's state is
// its newest value, not a log of them, so that the wait can't grow without bound. A newer
// payload goes behind what came before it: an interlock's OFF stays ahead of its other ON.
constexpr int WINDOW = 20;
// How long a stop waits for the broker to acknowledge what it published last.
constexpr auto STOP_WAIT = std::chrono::seconds(5);

const char *const PORT_LABELS[2] = {"J1", "J2"};

struct Mqtt {
    mosquitto *client = nullptr;
    DaemonSettings settings;           // as at the start: the connection's
    std::string daemon_availability;
    DiscoveryNames names;
    std::mutex live_lock;              // guards what SIGHUP changes:
    bool discovery = true;
    std::vector<BoardSetting> labels;
    std::vector<std::string> owned;       // the boards named, none for every board found
    std::atomic<uint32_t> safe_after_s{0};   // [mqtt] safe_after
    std::atomic<bool> connected{false};   // the broker accepted the connection and the
                                          // subscriptions: publishing is on
    std::atomic<bool> accepted{false};    // it accepted the connection since the last attempt
    int subscribing = -1;                 // the message ID of the subscriptions, until their ack
    std::atomic<bool> stopping{false};
    int refusal = 0;                      // the broker's last refusal, on the network thread
    Clock::time_point connected_at;       // the last accepted connect, on the network thread
    bool birth_pending = false;           // Home Assistant's birth came: on the network thread
    Clock::time_point birth_answered;     // the last discovery published again for one
    std::mutex wait_lock;
    std::condition_variable wait_wake;    // the back-off's wait, and the thread's end
    bool ended = false;
    std::thread network;
    std::mutex complaints_lock;
    Clock::time_point window_start;
    int complaints = 0, untold = 0;
    std::mutex out_lock;                  // guards what follows:
    struct Outgoing {
        std::string topic, payload;
        bool last;                        // the stop's own, sent after everything before it
    };
    std::list<Outgoing> outgoing;         // in the order their topics came
    std::unordered_map<std::string, std::list<Outgoing>::iterator> waiting;   // by topic
    int in_flight = 0;
    int last_message = -1;                // the stop's message, once sent, and its ack
    bool last_acked = false;
    std::condition_variable acked_wake;
};

Mqtt mqtt;

// Hands one message to libmosquitto, retained. The out lock is held.
void send(const std::string &topic, const std::string &payload, bool last)
{
    int message_id = 0;
    const int result = mosquitto_publish(mqtt.client, &message_id, topic.c_str(),
                                         int(payload.size()), payload.data(), QOS, true);
    if (result != MOSQ_ERR_SUCCESS) {
        log_verbose("could not publish %s: %s", topic.c_str(), mosquitto_strerror(result));
        return;
    }
    ++mqtt.in_flight;
    if (last)
        mqtt.last_message = message_id;
    log_verbose("published %s %s", topic.c_str(), payload.c_str());
}

// Sends what waits while the window has room. The out lock is held.
void send_waiting()
{
    while (mqtt.in_flight < WINDOW && !mqtt.outgoing.empty()) {
        const Mqtt::Outgoing next = std::move(mqtt.outgoing.front());
        if (!next.last)
            mqtt.waiting.erase(next.topic);
        mqtt.outgoing.pop_front();
        send(next.topic, next.payload, next.last);
    }
}

// Publishes retained, at once while the window has room and nothing waits; else the topic
// waits, once, with its newest payload. The stop's last message waits behind everything.
void queue_message(const std::string &topic, const std::string &payload, bool last)
{
    std::lock_guard<std::mutex> hold(mqtt.out_lock);
    if (!last) {
        const auto found = mqtt.waiting.find(topic);
        if (found != mqtt.waiting.end()) {
            // Its place is behind everything queued before it, yet ahead of the stop's last.
            found->second->payload = payload;
            auto behind = mqtt.outgoing.end();
            if (mqtt.outgoing.back().last)
                --behind;
            if (found->second != behind)
                mqtt.outgoing.splice(behind, mqtt.outgoing, found->second);
            return;
        }
    }
    if (mqtt.outgoing.empty() && mqtt.in_flight < WINDOW) {
        send(topic, payload, last);
        return;
    }
    mqtt.outgoing.push_back({topic, payload, last});
    if (!last)
        mqtt.waiting[topic] = std::prev(mqtt.outgoing.end());
}

void publish(const std::string &topic, const std::string &payload)
{
    if (mqtt.connected)
        queue_message(topic, payload, false);
}

std::string byte_text(uint8_t value)
{
    char text[BYTE_PAYLOAD_SIZE];
    format_byte(value, text);
    return text;
}

// Logs one payload that was not understood, a limited number of lines a window: a client
// that floods the daemon with them can't flood the log.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *format, ...)
{
    {
        std::lock_guard<std::mutex> hold(mqtt.complaints_lock);
        const Clock::time_point now = Clock::now();
        if (now - mqtt.window_start > COMPLAINT_WINDOW) {
            if (mqtt.untold)
                log_line("%d more messages not understood were not logged", mqtt.untold);
            mqtt.window_start = now;
            mqtt.complaints = mqtt.untold = 0;
        }
        if (++mqtt.complaints > COMPLAINTS_PER_WINDOW) {
            ++mqtt.untold;
            return;
        }
    }
    char line[512];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line, format, values);
    va_end(values);
    log_line("%s", line);
}

std::string label_of(const std::string &board)
{
    std::lock_guard<std::mutex> hold(mqtt.live_lock);
    for (const BoardSetting &setting : mqtt.labels)
        if (setting.name == board)
            return setting.label;
    return "";
}

// The line's name and pulse as configured now.
void line_setting_of(const std::string &board, DiscoveredLine &line)
{
    std::lock_guard<std::mutex> hold(mqtt.live_lock);
    line.name.clear();
    line.pulse_ms = 0;
    line.counter = false;
    for (const BoardSetting &setting : mqtt.labels)
        if (setting.name == board) {
            line.name = setting.line_names[line.port][line.line];
            line.pulse_ms = setting.lines.pulse_ms[line.port][line.line];
            line.counter = setting.lines.counters[line.port] & (1u << line.line);
        }
}

bool discovery_on()
{
    std::lock_guard<std::mutex> hold(mqtt.live_lock);
    return mqtt.discovery;
}

// Publishes the discovery of every line of a board whose configuration is known, each as the
// component its direction makes it, and takes back the other component's config; with
// discovery off, takes back both.
void publish_discovery(const std::string &board, const BoardState &state, bool on)
{
    if (!state.ever_present || mqtt.names.discovery_prefix.empty())
        return;
    DiscoveredLine line;
    line.board = board;
    line.label = label_of(board);
    line.vendor_id = state.vendor_id;
    line.product_id = state.product_id;
    for (line.port = 0; line.port < 2; ++line.port) {
        const uint8_t direction = line.port == 0 ? state.j1_direction : state.j2_direction;
        for (line.line = 0; line.line < (line.port == 0 ? 8 : 4); ++line.line) {
            line.output = !(direction & (1u << line.line));
            line_setting_of(board, line);
            publish(discovery_topic(mqtt.names, board, line.port, line.line, !line.output), "");
            publish(discovery_topic(mqtt.names, board, line.port, line.line, line.output),
                    on ? discovery_payload(mqtt.names, line) : "");
            const bool button = on && line.output && line.pulse_ms;
            publish(button_topic(mqtt.names, board, line.port, line.line),
                    button ? button_payload(mqtt.names, line) : "");
            publish(counter_topic(mqtt.names, board, line.port, line.line),
                    on && !line.output && line.counter ? counter_payload(mqtt.names, line)
                                                       : "");
        }
    }
}

// Publishes what changed of a board; when it came, everything, its availability last.
void publish_board(const std::string &name, const BoardState &state, const BoardChange &change)
{
    const std::string &prefix = mqtt.settings.prefix;
    if (change.presence && !state.present) {
        publish(board_topic(prefix, name, "availability"), "offline");
        return;
    }
    if (change.presence) {
        publish(board_topic(prefix, name, "daemon"), mqtt.settings.id);
        publish(port_topic(prefix, name, 0, "direction"), byte_text(state.j1_direction));
        publish(port_topic(prefix, name, 1, "direction"), byte_text(state.j2_direction));
        publish(board_topic(prefix, name, "pullup"), state.pullup & 1 ? "off" : "on");
        if (discovery_on())
            publish_discovery(name, state, true);
    }
    if (change.presence || change.safe)
        publish(board_topic(prefix, name, "safe"), safe_cause_word(state.safe));
    for (int port = 0; port < 2; ++port) {
        const uint8_t direction = port == 0 ? state.j1_direction : state.j2_direction;
        if (change.inputs[port])
            publish(port_topic(prefix, name, port, "input"), byte_text(state.input[port]));
        if (change.outputs[port])
            publish(port_topic(prefix, name, port, "output"), byte_text(state.sent[port]));
        for (int line = 0; line < (port == 0 ? 8 : 4); ++line) {
            const uint8_t bit = uint8_t(1u << line);
            const bool input = direction & bit;
            if (!((input ? change.inputs[port] : change.outputs[port]) & bit))
                continue;
            // A line's ON is after its inversion; the port's byte is the board's own.
            const uint8_t levels = (input ? state.input[port] : state.sent[port]) ^
                                   state.invert[port];
            publish(port_topic(prefix, name, port, std::string(1, char('0' + line))),
                    levels & bit ? "ON" : "OFF");
        }
        for (int line = 0; line < (port == 0 ? 8 : 4); ++line) {
            const uint8_t bit = uint8_t(1u << line);
            if ((direction & bit) && ((change.counts[port] & bit) || change.presence))
                publish(port_topic(prefix, name, port, std::string(1, char('0' + line)) + "/count"),
                        std::to_string(state.counts.count[port][line]));
        }
    }
    if (change.presence)
        publish(board_topic(prefix, name, "availability"), "online");
}

// Everything of one board, as at a connect. A board this daemon has not had open is another's
// to tell of (a second daemon listing a board that the first holds, say): nothing.
void publish_everything(BoardSlot &slot, const BoardState &state, void *)
{
    if (!state.ever_present)
        return;
    const std::string &name = board_name(slot);
    BoardChange all;
    all.presence = true;
    for (int port = 0; port < 2; ++port)
        all.inputs[port] = all.outputs[port] = PORT_MASK[port];
    if (state.present) {
        publish_board(name, state, all);
        return;
    }
    publish(board_topic(mqtt.settings.prefix, name, "daemon"), mqtt.settings.id);
    publish(board_topic(mqtt.settings.prefix, name, "safe"), safe_cause_word(state.safe));
    if (discovery_on())
        publish_discovery(name, state, true);
    publish(board_topic(mqtt.settings.prefix, name, "availability"), "offline");
}

// The discovery of a board published (context non-null) or taken back.
void publish_board_discovery(BoardSlot &slot, const BoardState &state, void *on)
{
    publish_discovery(board_name(slot), state, on != nullptr);
}

// A retained discovery config of this daemon's for a board it does not own (one configured
// before), or any of its configs with discovery off: taken back.
void check_discovery_config(const mosquitto_message &message)
{
    if (!message.retain || message.payloadlen <= 0 ||
        discovery_daemon_topic(message.payload, message.payloadlen) != mqtt.daemon_availability)
        return;
    const std::string topic = message.topic;
    // DISCOVERY/COMPONENT/NODE/OBJECT/config
    const size_t end = topic.rfind('/', topic.rfind('/') - 1);
    const size_t start = topic.rfind('/', end - 1) + 1;
    const std::string node = topic.substr(start, end - start);
    {
        // The boards as configured, not as the table has them yet: the retained configs come
        // at the connect, maybe before the first board of the table.
        std::lock_guard<std::mutex> hold(mqtt.live_lock);
        if (mqtt.discovery && mqtt.owned.empty())
            return;
        for (const std::string &board : mqtt.owned)
            if (mqtt.discovery && discovery_node(board) == node)
                return;
    }
    log_line("took back the discovery config %s of a board no longer owned", topic.c_str());
    publish(topic, "");
}

// A board's retained owner that names this daemon, for a board it owns no longer (dropped at a
// SIGHUP while the broker was away, or owned at an earlier run): what its removal says goes out
// now, its discovery taken back by check_discovery_config. Another daemon's board is left alone.
void check_board_owner(const mosquitto_message &message, const std::string &board)
{
    const std::string &id = mqtt.settings.id;
    if (!message.retain || size_t(message.payloadlen) != id.size() ||
        memcmp(message.payload, id.data(), id.size()) != 0)
        return;
    {
        std::lock_guard<std::mutex> hold(mqtt.live_lock);
        if (mqtt.owned.empty() ||
            std::find(mqtt.owned.begin(), mqtt.owned.end(), board) != mqtt.owned.end())
            return;
    }
    log_line("board %s: no longer owned; published offline", board.c_str());
    publish(board_topic(mqtt.settings.prefix, board, "availability"), "offline");
    publish(board_topic(mqtt.settings.prefix, board, "daemon"), "");
}

// Whether a message for a board is taken: a board of this daemon's, and not retained (a set
// kept by the broker would be sent again at every connect). The retained one's line names what
// it is and how to publish it.
bool is_taken(const mosquitto_message &message, const SetTopic &set, const char *what,
              const char *publish)
{
    if (!is_owned_board(set.board)) {
        log_verbose("%s: no board of this daemon's", message.topic);
        return false;
    }
    if (message.retain) {
        complain("%s: a retained %s is not taken (publish %s without retain)", message.topic, what,
                 publish);
        return false;
    }
    return true;
}

// A set of a line or a port, or a topic under a board that is none: taken to the board table
// or logged, and nothing else.
void take_set(const mosquitto_message &message, TopicKind kind, const SetTopic &set)
{
    const char *topic = message.topic;
    if (!is_taken(message, set, "set", "sets"))
        return;
    if (kind == TOPIC_UNKNOWN_SET) {
        complain("%s: the board has no such line or port; nothing changed", topic);
        return;
    }
    char shown[40];
    printable_text(message.payload, message.payloadlen, shown, sizeof shown);
    const int port = set.port;
    SetResult result = SET_DONE;
    if (set.line >= 0) {
        bool on = false;
        if (read_line_payload(message.payload, message.payloadlen, on) != PAYLOAD_OK) {
            complain("%s: '%s' is not ON or OFF; nothing changed", topic, shown);
            return;
        }
        const uint8_t bit = uint8_t(1u << set.line);
        result = board_set_levels(set.board, port, bit, on ? bit : 0, true);
        if (result == SET_INPUT_LINE) {
            complain("%s: %s line %d is configured as an input; nothing changed", topic,
                     PORT_LABELS[port], set.line);
            return;
        }
    } else {
        uint32_t value = 0;
        const PayloadResult read =
            read_port_payload(message.payload, message.payloadlen, PORT_MASK[port], value);
        if (read == PAYLOAD_NOT_UNDERSTOOD) {
            complain("%s: '%s' is not a value (hex 0xA5, binary 0b10100101 or decimal); nothing "
                     "changed", topic, shown);
            return;
        }
        if (read == PAYLOAD_OUT_OF_RANGE) {
            complain("%s: '%s' is out of range (0 to 0x%02X); nothing changed", topic, shown,
                     unsigned(PORT_MASK[port]));
            return;
        }
        result = board_set_levels(set.board, port, PORT_MASK[port], uint8_t(value), false);
    }
    if (result == SET_INTERLOCK)
        complain("%s: '%s' would turn two lines of an interlock ON; nothing changed", topic,
                 shown);
    if (result == SET_DONE)
        log_verbose("%s: %s taken", topic, shown);
}

// A set of several lines and ports of a board: checked whole, then sent in one exchange, or
// nothing changes.
void take_board_set(const mosquitto_message &message, const SetTopic &set)
{
    const char *topic = message.topic;
    if (!is_taken(message, set, "set", "sets"))
        return;
    LevelSet levels;
    std::string why;
    if (!read_board_set(message.payload, message.payloadlen, levels, why)) {
        complain("%s: %s; nothing changed", topic, why.c_str());
        return;
    }
    const SetResult result = board_set(set.board, levels);
    if (result == SET_INPUT_LINE) {
        BoardState state;
        int port = 0, line = 0;
        if (board_state_named(set.board, state) && first_input_line(levels, state, port, line)) {
            complain("%s: %s line %d is configured as an input; nothing changed", topic,
                     PORT_LABELS[port], line);
            return;
        }
    }
    if (result == SET_INTERLOCK)
        complain("%s: it would turn two lines of an interlock ON; nothing changed", topic);
    if (result == SET_DONE) {
        char shown[80];
        printable_text(message.payload, message.payloadlen, shown, sizeof shown);
        log_verbose("%s: %s taken", topic, shown);
    }
}

// A pulse of a line: started by the board's owner, which ends it itself.
void take_pulse(const mosquitto_message &message, const SetTopic &set)
{
    const char *topic = message.topic;
    if (!is_taken(message, set, "pulse", "it"))
        return;
    char shown[40];
    printable_text(message.payload, message.payloadlen, shown, sizeof shown);
    uint32_t ms = 0;
    if (read_pulse_payload(message.payload, message.payloadlen, ms) != PAYLOAD_OK) {
        complain("%s: '%s' is not milliseconds, 1 to 3600000; nothing changed", topic, shown);
        return;
    }
    switch (board_pulse(set.board, set.port, set.line, ms)) {
    case SET_INPUT_LINE:
        complain("%s: %s line %d is configured as an input; nothing changed", topic,
                 PORT_LABELS[set.port], set.line);
        break;
    case SET_ABSENT:
        complain("%s: board %s is not there; no pulse", topic, set.board.c_str());
        break;
    case SET_DONE:
        log_verbose("%s: a pulse of %u ms", topic, unsigned(ms));
        break;
    default:
        break;
    }
}

// A reset of an input line's count.
void take_count_reset(const mosquitto_message &message, const SetTopic &set)
{
    const char *topic = message.topic;
    if (!is_taken(message, set, "reset", "it"))
        return;
    if (board_reset_count(set.board, set.port, set.line) == SET_OUTPUT_LINE)
        complain("%s: %s line %d is configured as an output: it has no count; nothing changed",
                 topic, PORT_LABELS[set.port], set.line);
    else
        log_line("%s: the count of %s line %d is reset", topic, PORT_LABELS[set.port], set.line);
}

void on_message(mosquitto *, void *, const mosquitto_message *message)
{
    SetTopic set;
    const TopicKind kind = read_topic(message->topic, mqtt.settings.prefix,
                                      mqtt.names.discovery_prefix, set);
    if (kind == TOPIC_SET || kind == TOPIC_UNKNOWN_SET) {
        take_set(*message, kind, set);
    } else if (kind == TOPIC_BOARD_SET) {
        take_board_set(*message, set);
    } else if (kind == TOPIC_PULSE) {
        take_pulse(*message, set);
    } else if (kind == TOPIC_COUNT_RESET) {
        take_count_reset(*message, set);
    } else if (kind == TOPIC_HA_STATUS) {
        if (message->payloadlen == 6 && memcmp(message->payload, "online", 6) == 0)
            mqtt.birth_pending = true;   // answered by the network loop, at most once a window
    } else if (kind == TOPIC_HA_CONFIG) {
        check_discovery_config(*message);
    } else if (kind == TOPIC_BOARD_DAEMON) {
        check_board_owner(*message, set.board);
    }
}

void on_connect(mosquitto *, void *, int code)
{
    const std::string &host = mqtt.settings.host;
    if (code != 0) {
        // Told once until another refusal or a connection comes; the retries go on.
        if (code != mqtt.refusal)
            log_line("broker %s:%u refused the connection: %s", host.c_str(),
                     unsigned(mqtt.settings.port), mosquitto_connack_string(code));
        mqtt.refusal = code;
        return;
    }
    mqtt.refusal = 0;
    log_line("broker %s:%u: connected as %s", host.c_str(), unsigned(mqtt.settings.port),
             mqtt.settings.client_id.c_str());
    mqtt.connected_at = Clock::now();
    mqtt.accepted = true;
    // Nothing is published before the broker has the subscriptions: a client that sees the
    // daemon or a board online may set a line, and Home Assistant's birth must reach us.
    std::vector<std::string> patterns;
    for (int i = 0; i < SET_SUBSCRIPTION_COUNT; ++i)
        patterns.push_back(set_subscription(mqtt.settings.prefix, i));
    // The boards' owners as retained: one dropped while the broker was away is told offline.
    patterns.push_back(board_topic(mqtt.settings.prefix, "+", "daemon"));
    if (!mqtt.names.discovery_prefix.empty()) {
        patterns.push_back(mqtt.names.discovery_prefix + "status");
        patterns.push_back(mqtt.names.discovery_prefix + "+/+/+/config");
    }
    std::vector<char *> texts;
    for (std::string &pattern : patterns)
        texts.push_back(&pattern[0]);
    const int result = mosquitto_subscribe_multiple(mqtt.client, &mqtt.subscribing,
                                                    int(texts.size()), texts.data(), QOS, 0,
                                                    nullptr);
    if (result != MOSQ_ERR_SUCCESS) {
        log_line("could not subscribe: %s; connecting again", mosquitto_strerror(result));
        mosquitto_disconnect(mqtt.client);
    }
}

// The subscriptions are in place: the boards are published, then the daemon itself online, so
// that a client that sees the daemon online finds every board it has.
void on_subscribe(mosquitto *, void *, int message_id, int count, const int *granted)
{
    if (message_id != mqtt.subscribing)
        return;
    mqtt.subscribing = -1;
    for (int i = 0; i < count; ++i)
        if (granted[i] > QOS)   // 0x80: refused
            log_line("broker %s:%u refused subscription %d of %d; what it brings is not taken",
                     mqtt.settings.host.c_str(), unsigned(mqtt.settings.port), i + 1, count);
    mqtt.connected = true;
    for_each_board(publish_everything, nullptr);
    publish(mqtt.daemon_availability, "online");
}

void on_publish(mosquitto *, void *, int message_id)
{
    std::lock_guard<std::mutex> hold(mqtt.out_lock);
    if (mqtt.in_flight > 0)
        --mqtt.in_flight;
    if (message_id == mqtt.last_message) {
        mqtt.last_acked = true;
        mqtt.acked_wake.notify_all();
    }
    send_waiting();
}

// What waited is dropped: the next connect publishes everything again. What libmosquitto had in
// flight it sends again itself, uncounted.
void on_disconnect(mosquitto *, void *, int)
{
    mqtt.connected = false;
    mqtt.subscribing = -1;
    std::lock_guard<std::mutex> hold(mqtt.out_lock);
    mqtt.outgoing.clear();
    mqtt.waiting.clear();
    mqtt.in_flight = 0;
    mqtt.acked_wake.notify_all();   // a stop waits no more
}

// Refuses to read a key's pass phrase: a daemon has nobody to ask, and OpenSSL would ask the
// terminal.
int no_pass_phrase(char *, int, int, void *)
{
    return 0;
}

// Waits until then, or less when stop_mqtt is called.
void wait_until(Clock::time_point then)
{
    std::unique_lock<std::mutex> hold(mqtt.wait_lock);
    mqtt.wait_wake.wait_until(hold, then, [] { return mqtt.stopping.load(); });
}

// The broker unreachable (from the start, or since the connection was lost) for safe_after:
// every board to its safe levels, once an outage.
struct Outage {
    Clock::time_point since = Clock::now();   // none while connected
    bool safe = false;                        // its safe levels were asked for
};

// When the outage's safe levels are due; max when never.
Clock::time_point safe_due(const Outage &outage)
{
    const uint32_t after = mqtt.safe_after_s;
    if (!after || outage.safe || outage.since == Clock::time_point())
        return Clock::time_point::max();
    return outage.since + std::chrono::seconds(after);
}

void check_outage(Outage &outage)
{
    if (mqtt.connected) {
        outage = Outage();
        outage.since = Clock::time_point();
        return;
    }
    if (outage.since == Clock::time_point())
        outage.since = Clock::now();
    if (mqtt.stopping || Clock::now() < safe_due(outage))
        return;
    log_line("broker %s:%u: unreachable for %u s; the boards go to their safe levels",
             mqtt.settings.host.c_str(), unsigned(mqtt.settings.port),
             unsigned(mqtt.safe_after_s.load()));
    enter_safe_state(SAFE_BROKER);
    outage.safe = true;
}

// The back-off's wait, until then, with the outage's safe levels on time within it.
void wait_seconds(int seconds, Outage &outage)
{
    const Clock::time_point then = Clock::now() + std::chrono::seconds(seconds);
    while (!mqtt.stopping && Clock::now() < then) {
        wait_until(std::min(then, safe_due(outage)));
        check_outage(outage);
    }
}

std::string failure_text(int result)
{
    if (result == MOSQ_ERR_ERRNO)
        return strerror(errno);
    return mosquitto_strerror(result);
}

// Home Assistant's birth has every discovery published again, once a window at most: anyone who
// may publish its status topic could otherwise have the daemon publish every config as often
// as it likes. A birth within the window is answered at its end.
void answer_birth()
{
    if (!mqtt.birth_pending || !mqtt.connected)
        return;
    const Clock::time_point now = Clock::now();
    if (mqtt.birth_answered != Clock::time_point() && now - mqtt.birth_answered < BIRTH_WINDOW)
        return;
    mqtt.birth_pending = false;
    mqtt.birth_answered = now;
    log_verbose("Home Assistant came online: discovery published again");
    if (discovery_on())
        for_each_board(publish_board_discovery, &mqtt);
}

// How long the network loop may sleep. Connected, it is woken by the broker's packets and by
// every publish or disconnect of another thread (libmosquitto's own wake-up), so it needs a
// time-out only for the keepalive's ping and a birth held to the end of its window: an idle
// daemon does not wake. Until the subscriptions are acknowledged, and at the stop, it looks
// often.
int loop_wait_ms()
{
    if (!mqtt.connected || mqtt.stopping)
        return 200;
    int wait_ms = int(mqtt.settings.keepalive_s) * 1000 / 4;
    if (mqtt.birth_pending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            mqtt.birth_answered + BIRTH_WINDOW - Clock::now());
        wait_ms = std::min(wait_ms, std::max(1, int(left.count()) + 1));
    }
    return wait_ms;
}

// The broker's addresses, to be tried in turn. libmosquitto's connect that does not wait keeps
// the first address whose connect is under way, so a name of several addresses (localhost is
// ::1 and 127.0.0.1) would never reach a broker that listens on a later one alone. With TLS the
// name itself, which the broker's certificate is checked against; where it does not resolve,
// the name too, so that libmosquitto tells why.
std::vector<std::string> broker_addresses(const DaemonSettings &settings)
{
    std::vector<std::string> addresses;
    const bool tls = !settings.ca_file.empty() || !settings.ca_path.empty();
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (!tls && getaddrinfo(settings.host.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo *at = found; at; at = at->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0,
                            NI_NUMERICHOST) == 0 &&
                std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.push_back(text);
        }
        freeaddrinfo(found);
    }
    if (addresses.empty())
        addresses.push_back(settings.host);
    return addresses;
}

// The connection's thread: connects, each of the broker's addresses in turn, serves the
// connection until it fails, and connects again after a wait that doubles each time every
// address has failed, up to 30 s (and starts at 1 s again once the broker has accepted a
// connection).
void run_network()
{
    pthread_setname_np(pthread_self(), "mqtt");
    const DaemonSettings &settings = mqtt.settings;
    int delay_s = 1;
    bool outage_told = false;
    int short_lived = 0;       // connections in a row that the broker ended soon after the connect
    bool taken_told = false;
    std::vector<std::string> addresses;
    size_t next = 0;
    Outage outage;
    while (!mqtt.stopping) {
        if (next == 0)
            addresses = broker_addresses(settings);
        const Clock::time_point attempt = Clock::now();
        mqtt.accepted = false;
        int result = mosquitto_connect_async(mqtt.client, addresses[next].c_str(), settings.port,
                                             int(settings.keepalive_s));
        Clock::time_point stop_time;
        while (result == MOSQ_ERR_SUCCESS) {
            result = mosquitto_loop(mqtt.client, loop_wait_ms(), 1);
            answer_birth();
            check_outage(outage);
            if (mqtt.stopping) {
                // The offline message and the disconnect go out first; not for ever.
                if (stop_time == Clock::time_point())
                    stop_time = Clock::now();
                if (!mqtt.connected || Clock::now() - stop_time > std::chrono::seconds(3))
                    break;
            }
            if (!mqtt.accepted && Clock::now() - attempt > CONNECT_TIMEOUT) {
                result = MOSQ_ERR_TIMEOUT;
                mosquitto_disconnect(mqtt.client);
            }
        }
        mqtt.connected = false;
        if (mqtt.stopping)
            break;
        check_outage(outage);
        const bool was_connected = mqtt.accepted;
        if (was_connected) {
            // A broker ends a connection at once when another client connects with its client
            // ID: two such clients take it from each other again and again. Told plainly.
            if (Clock::now() - mqtt.connected_at < TAKEN_WITHIN) {
                ++short_lived;
            } else {
                short_lived = 0;
                taken_told = false;
            }
            if (short_lived >= 3 && !taken_told) {
                log_line("broker %s:%u: the connection ended soon after each of the last %d "
                         "connects: another client may be connecting as %s (a second kestrumd "
                         "with the same id, or a cloned machine); give each daemon an id of its "
                         "own", settings.host.c_str(), unsigned(settings.port), short_lived,
                         settings.client_id.c_str());
                taken_told = true;
            }
            delay_s = 1;
            outage_told = false;
            next = 0;
        } else if (++next < addresses.size()) {
            log_verbose("broker %s:%u: can't connect to %s (%s); its next address",
                        settings.host.c_str(), unsigned(settings.port), addresses[next - 1].c_str(),
                        failure_text(result).c_str());
            continue;
        } else {
            next = 0;
        }
        if (was_connected)
            log_line("broker %s:%u: connection lost (%s); connecting again", settings.host.c_str(),
                     unsigned(settings.port), failure_text(result).c_str());
        else if (!outage_told)
            log_line("broker %s:%u: can't connect (%s); trying again, less often up to every "
                     "%d s", settings.host.c_str(), unsigned(settings.port),
                     failure_text(result).c_str(), MAX_RETRY_DELAY_S);
        else
            log_verbose("broker %s:%u: can't connect (%s)", settings.host.c_str(),
                        unsigned(settings.port), failure_text(result).c_str());
        outage_told = true;
        wait_seconds(delay_s, outage);
        delay_s = std::min(delay_s * 2, MAX_RETRY_DELAY_S);
    }
    std::lock_guard<std::mutex> hold(mqtt.wait_lock);
    mqtt.ended = true;
    mqtt.wait_wake.notify_all();
}

void take_live_settings(const DaemonSettings &settings)
{
    std::lock_guard<std::mutex> hold(mqtt.live_lock);
    mqtt.discovery = settings.discovery;
    mqtt.labels = settings.board_settings;
    mqtt.owned = settings.boards;
    mqtt.safe_after_s = settings.safe_after_s;
}

}  // namespace

bool start_mqtt(const DaemonSettings &settings, std::string &error)
{
    mqtt.settings = settings;
    const DaemonSettings &kept = mqtt.settings;
    const bool tls = !kept.ca_file.empty() || !kept.ca_path.empty();
    mqtt.daemon_availability = daemon_topic(kept.prefix, kept.id);
    mqtt.names = {kept.prefix, kept.discovery_prefix, kept.id, KESTRUM_VERSION};
    take_live_settings(settings);
    mosquitto_lib_init();
    mqtt.client = mosquitto_new(kept.client_id.c_str(), true, nullptr);
    if (!mqtt.client) {
        error = "can't make the MQTT client: " + std::string(strerror(errno));
        return false;
    }
    int result = mosquitto_threaded_set(mqtt.client, true);
    // The client's own window as the daemon's: nothing queues inside libmosquitto.
    if (result == MOSQ_ERR_SUCCESS)
        result = mosquitto_int_option(mqtt.client, MOSQ_OPT_SEND_MAXIMUM, WINDOW);
    if (result == MOSQ_ERR_SUCCESS)
        result = mosquitto_will_set(mqtt.client, mqtt.daemon_availability.c_str(), 7, "offline",
                                    QOS, true);
    if (result == MOSQ_ERR_SUCCESS && !kept.username.empty())
        result = mosquitto_username_pw_set(mqtt.client, kept.username.c_str(),
                                           kept.password.empty() ? nullptr : kept.password.c_str());
    if (result == MOSQ_ERR_SUCCESS && tls) {
        const auto or_null = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
        result = mosquitto_tls_set(mqtt.client, or_null(kept.ca_file), or_null(kept.ca_path),
                                   or_null(kept.cert_file), or_null(kept.key_file), no_pass_phrase);
        if (result != MOSQ_ERR_SUCCESS) {
            error = "[mqtt] TLS: the CA, certificate or key files can't be used (" +
                    std::string(mosquitto_strerror(result)) + ")";
            return false;
        }
    }
    if (result != MOSQ_ERR_SUCCESS) {
        error = "can't set up the MQTT client: " + std::string(mosquitto_strerror(result));
        return false;
    }
    mosquitto_connect_callback_set(mqtt.client, on_connect);
    mosquitto_subscribe_callback_set(mqtt.client, on_subscribe);
    mosquitto_publish_callback_set(mqtt.client, on_publish);
    mosquitto_disconnect_callback_set(mqtt.client, on_disconnect);
    mosquitto_message_callback_set(mqtt.client, on_message);
    mqtt.network = std::thread(run_network);
    return true;
}

void update_mqtt(const DaemonSettings &settings)
{
    const bool was_on = discovery_on();
    take_live_settings(settings);
    // Published again for the labels; taken back when it was turned off.
    if (settings.discovery || was_on)
        for_each_board(publish_board_discovery, settings.discovery ? &mqtt : nullptr);
}

void mqtt_board_changed(BoardSlot &slot, const BoardState &state, const BoardChange &change)
{
    if (change.presence && state.present)
        log_verbose("board %s: published", board_name(slot).c_str());
    publish_board(board_name(slot), state, change);
}

bool mqtt_connected()
{
    return mqtt.connected;
}

void mqtt_board_removed(const std::string &name, const BoardState &state)
{
    if (!state.ever_present)
        return;
    publish_discovery(name, state, false);
    publish(board_topic(mqtt.settings.prefix, name, "availability"), "offline");
    publish(board_topic(mqtt.settings.prefix, name, "daemon"), "");
}

// The daemon's offline goes last, and the disconnect only once the broker has acknowledged
// it: the broker takes one connection's messages in order, so by then it has every board's
// offline before it. A disconnect with publishes still queued loses them, and the broker
// then sends the will while the boards stay online.
bool stop_mqtt()
{
    if (!mqtt.client)
        return true;
    if (mqtt.connected) {
        {
            std::lock_guard<std::mutex> hold(mqtt.out_lock);
            mqtt.last_acked = false;
            mqtt.last_message = -1;
        }
        queue_message(mqtt.daemon_availability, "offline", true);
        std::unique_lock<std::mutex> hold(mqtt.out_lock);
        mqtt.acked_wake.wait_for(hold, STOP_WAIT,
                                 [] { return mqtt.last_acked || !mqtt.connected; });
        if (!mqtt.last_acked)
            log_line("broker %s:%u: the offline messages were not all acknowledged within %d s",
                     mqtt.settings.host.c_str(), unsigned(mqtt.settings.port),
                     int(STOP_WAIT.count()));
        hold.unlock();
    }
    {
        // Before the disconnect: the network loop that sees the connection end must know why.
        std::lock_guard<std::mutex> hold(mqtt.wait_lock);
        mqtt.stopping = true;
    }
    if (mqtt.connected)
        mosquitto_disconnect(mqtt.client);
    mqtt.wait_wake.notify_all();
    std::unique_lock<std::mutex> hold(mqtt.wait_lock);
    if (mqtt.wait_wake.wait_for(hold, std::chrono::seconds(5), [] { return mqtt.ended; })) {
        hold.unlock();
        mqtt.network.join();
        mosquitto_destroy(mqtt.client);
        mosquitto_lib_cleanup();
        mqtt.client = nullptr;
        return true;
    }
    // A connect that hangs in the resolver: the thread is left to the process's end.
    hold.unlock();
    mqtt.network.detach();
    return false;
}

/*
 * Makes the JSON and the event stream of the HTTP API from the board table and a copy of the
 * settings, and turns change requests into calls on that table. Board changes become numbered
 * events in a fixed ring; a reader takes a snapshot with the last number and then asks for the
 * numbers after it. A change is checked, handed to the table and answered at once or given a
 * ticket, which ticket_status compares with the board's progress. Separate locks guard the
 * settings, the ring and the cached list of boards, and an event is formatted after the ring's
 * lock is released.
 */
#include "http_api.h"

#include "daemon_log.h"
#include "modbus_server.h"
#include "mqtt_bridge.h"
#include "mqtt_topics.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

const char *const PORT_WORDS[2] = {"j1", "j2"};
// J2 has four lines, though the per-line arrays have room for eight on both ports; loops and path
// checks must take their limit from here.
constexpr int LINE_COUNT[2] = {8, 4};

// What the objects take from the settings; guarded by its lock.
struct ApiSettings {
    std::mutex lock;
    std::string id;
    bool mqtt = false, modbus = false;
    std::vector<BoardSetting> boards;
    uint64_t generation = 0;       // one more at every set_api_settings
};
// Holders of this lock must not call board_object, daemon_object or daemon_now, which take it
// themselves: std::mutex is not recursive.
ApiSettings api;

// The last answer of GET /api/boards and what it was made of. A board's state changes at most
// once a poll (its exchange count), while a client may ask thousands of times a second, and
// cJSON's tree costs an allocation per value: the text is made again only when something
// board_object shows has changed (shown_alike), or the settings.
struct BoardsAnswer {
    std::mutex lock;
    bool made = false;
    uint64_t generation = 0;
    // "boards" is what the text was made of, "now" the states just copied. They are swapped after
    // a rebuild and kept between calls, so their memory is used again.
    std::vector<std::pair<std::string, BoardState>> boards, now;
    std::string text;
};
BoardsAnswer boards_answer;

// The words of "changed", each a bit.
enum Changed : uint8_t {
    // Bit n goes with CHANGED_WORDS[n], so a new bit needs its word at the same place and a higher
    // bound in read_event's loop.
    CHANGED_PRESENCE = 1, CHANGED_INPUTS = 2, CHANGED_OUTPUTS = 4, CHANGED_SAFE = 8,
    CHANGED_COUNTS = 16, CHANGED_CONFIG = 32,
};
const char *const CHANGED_WORDS[] = {"presence", "inputs", "outputs", "safe", "counts", "config"};

// One event of the ring, whole: formatted only when a client reads it.
struct Event {
    uint64_t seq = 0;
    // Tells which of the fields below count: the connection and client numbers for a daemon event,
    // the name, state and changed bits for a board's.
    bool daemon = false;
    char name[128] = "";           // a board's name is shorter (is_board_name)
    BoardState state;
    uint8_t changed = 0;
    bool mqtt_connected = false;   // the daemon's, for a daemon event
    int modbus_clients = 0, http_clients = 0;
};
std::mutex ring_lock;
Event ring[EVENT_RING_SIZE];
// It counts from 0, so the first event is number 1 and 0 is free to mean no event.
uint64_t head = 0;                 // the last event's number
void (*event_waker)() = nullptr;

// This run's tag in the events' ids: a new one at every start.
const std::string &run_tag()
{
    // Made once, at the first call; C++ makes other threads wait for that. As numbers begin again
    // at 1 with each run, the tag is what keeps an ID from before a restart from matching a new
    // event.
    static const std::string tag = [] {
        std::random_device random;
        char text[20];
        snprintf(text, sizeof text, "%08x%08x", unsigned(random()), unsigned(random()));
        return std::string(text);
    }();
    return tag;
}

cJSON *add_hex(cJSON *object, const char *key, unsigned value, int digits)
{
    // Room for "0x", up to five digits and the ending zero. With 2 digits the value 5 gives
    // "0x05".
    char text[8];
    snprintf(text, sizeof text, "0x%0*x", digits, value);
    return cJSON_AddStringToObject(object, key, text);
}

// The lines' settings of the board; the defaults for one with no section. The lock is held.
const BoardSetting *setting_of(const std::string &name)
{
    for (const BoardSetting &board : api.boards)
        if (board.name == name)
            return &board;
    return nullptr;
}

// What board_object shows of a state is the same in both: keep it to the fields it reads.
bool shown_alike(const BoardState &a, const BoardState &b)
{
    // A field that board_object starts to show must be compared here too, or boards_json would go
    // on answering with the old text when nothing else changed. The exchange count is among them,
    // so a board that is being polled brings a rebuild after its next exchange.
    return a.present == b.present && a.vendor_id == b.vendor_id &&
           a.product_id == b.product_id && a.pullup == b.pullup && a.safe == b.safe &&
           a.exchanges == b.exchanges && a.j1_direction == b.j1_direction &&
           a.j2_direction == b.j2_direction && memcmp(a.sent, b.sent, sizeof a.sent) == 0 &&
           memcmp(a.input, b.input, sizeof a.input) == 0 &&
           memcmp(a.invert, b.invert, sizeof a.invert) == 0 &&
           memcmp(a.counts.count, b.counts.count, sizeof a.counts.count) == 0;
}

// The board as the API shows it (what it reads of the state: shown_alike).
cJSON *board_object(const char *name, const BoardState &state)
{
    cJSON *board = cJSON_CreateObject();
    cJSON_AddStringToObject(board, "name", name);
    cJSON_AddBoolToObject(board, "present", state.present);
    add_hex(board, "vendor_id", state.vendor_id, 4);
    add_hex(board, "product_id", state.product_id, 4);
    // Bit 0 works the other way round: clear means the pull-ups are on.
    cJSON_AddBoolToObject(board, "pullup", !(state.pullup & 1));
    cJSON_AddStringToObject(board, "safe", safe_cause_word(state.safe));
    // A JSON number is a double here, exact for counts up to 2^53.
    cJSON_AddNumberToObject(board, "exchanges", double(state.exchanges));
    cJSON *ports = cJSON_AddObjectToObject(board, "ports");
    // Held to the end, since setting points into api.boards, which set_api_settings replaces under
    // the same lock.
    std::lock_guard<std::mutex> hold(api.lock);
    const BoardSetting none;
    const BoardSetting *setting = setting_of(name);
    if (!setting)
        setting = &none;
    for (int port = 0; port < 2; ++port) {
        cJSON *object = cJSON_AddObjectToObject(ports, PORT_WORDS[port]);
        const uint8_t direction = port == 0 ? state.j1_direction : state.j2_direction;
        add_hex(object, "direction", direction, 2);
        add_hex(object, "output", state.sent[port], 2);
        add_hex(object, "input", state.input[port], 2);
        cJSON *lines = cJSON_AddArrayToObject(object, "lines");
        for (int line = 0; line < LINE_COUNT[port]; ++line) {
            const uint8_t bit = uint8_t(1u << line);
            // A set direction bit is an input. Its level comes from what was read, an output's
            // from what was sent.
            const bool input = direction & bit;
            const uint8_t levels = uint8_t((input ? state.input[port] : state.sent[port]) ^
                                           state.invert[port]);
            cJSON *item = cJSON_CreateObject();
            cJSON_AddNumberToObject(item, "line", line);
            const std::string &label = setting->line_names[port][line];
            if (label.empty())
                cJSON_AddNullToObject(item, "name");
            else
                cJSON_AddStringToObject(item, "name", label.c_str());
            cJSON_AddStringToObject(item, "direction", input ? "input" : "output");
            cJSON_AddBoolToObject(item, "on", levels & bit);
            cJSON_AddBoolToObject(item, "invert", state.invert[port] & bit);
            const uint32_t pulse = setting->lines.pulse_ms[port][line];
            if (pulse)
                cJSON_AddNumberToObject(item, "pulse_ms", pulse);
            else
                cJSON_AddNullToObject(item, "pulse_ms");
            // A line that is not set up to count shows null, which a client can tell from a count
            // of 0.
            if (setting->lines.counters[port] & bit)
                cJSON_AddNumberToObject(item, "count", state.counts.count[port][line]);
            else
                cJSON_AddNullToObject(item, "count");
            cJSON_AddItemToArray(lines, item);
        }
    }
    return board;
}

// The connection and the client numbers come from the caller, so that an event can show those of
// its own moment; the ID and the enabled flags are those of the settings when the text is made.
cJSON *daemon_object(bool mqtt_connected, int modbus_clients, int http_clients)
{
    cJSON *daemon = cJSON_CreateObject();
    cJSON_AddStringToObject(daemon, "version", KESTRUM_VERSION);
    std::lock_guard<std::mutex> hold(api.lock);
    cJSON_AddStringToObject(daemon, "id", api.id.c_str());
    cJSON *mqtt = cJSON_AddObjectToObject(daemon, "mqtt");
    cJSON_AddBoolToObject(mqtt, "enabled", api.mqtt);
    cJSON_AddBoolToObject(mqtt, "connected", mqtt_connected);
    cJSON *modbus = cJSON_AddObjectToObject(daemon, "modbus");
    cJSON_AddBoolToObject(modbus, "enabled", api.modbus);
    cJSON_AddNumberToObject(modbus, "clients", modbus_clients);
    cJSON *http = cJSON_AddObjectToObject(daemon, "http");
    cJSON_AddNumberToObject(http, "clients", http_clients);
    return daemon;
}

cJSON *daemon_now()
{
    bool enabled = false;
    {
        // The lock is let go before daemon_object, which takes it again. With MQTT disabled the
        // bridge is not asked at all.
        std::lock_guard<std::mutex> hold(api.lock);
        enabled = api.mqtt;
    }
    return daemon_object(enabled && mqtt_connected(), modbus_client_count(),
                         http_client_count());
}

// The object as text, deleted.
std::string text_of(cJSON *object)
{
    // Without memory for the text the answer is "{}", still valid JSON. The object is deleted in
    // both cases, so a caller gives it up here.
    char *printed = cJSON_PrintUnformatted(object);
    std::string text = printed ? printed : "{}";
    cJSON_free(printed);
    cJSON_Delete(object);
    return text;
}

// The boards' states copied, so that the table's locks are not held while the text is made.
void copy_board(BoardSlot &slot, const BoardState &state, void *context)
{
    static_cast<std::vector<std::pair<std::string, BoardState>> *>(context)->emplace_back(
        board_name(slot), state);
}

// One event's lines: id, kind and the object on one data line (cJSON's unformatted text holds
// no line end).
void append_event(std::string &text, uint64_t seq, const char *kind, cJSON *object)
{
    // The empty line ends the event for the client. Number 7 of a board goes out as "id: TAG-7",
    // "event: board" and "data: {...}"; the object is deleted by text_of.
    text += "id: " + run_tag() + "-" + std::to_string(seq) + "\nevent: " + kind +
            "\ndata: " + text_of(object) + "\n\n";
}

// The events of a snapshot share one number, the last one before it was taken, so a client that
// reconnects with it goes on from there.
struct Snapshot {
    std::string *text;
    uint64_t seq;
};

void add_board_event(BoardSlot &slot, const BoardState &state, void *context)
{
    const Snapshot &snapshot = *static_cast<Snapshot *>(context);
    append_event(*snapshot.text, snapshot.seq, "board",
                 board_object(board_name(slot).c_str(), state));
}

uint8_t changed_bits(const BoardChange &change)
{
    // The entries for inputs, outputs and counts hold one value per port; a nonzero one in either
    // port sets the bit. CHANGED_CONFIG does not come from here but from push_config_event.
    uint8_t bits = 0;
    if (change.presence)
        bits |= CHANGED_PRESENCE;
    if (change.inputs[0] | change.inputs[1])
        bits |= CHANGED_INPUTS;
    if (change.outputs[0] | change.outputs[1])
        bits |= CHANGED_OUTPUTS;
    if (change.safe)
        bits |= CHANGED_SAFE;
    if (change.counts[0] | change.counts[1])
        bits |= CHANGED_COUNTS;
    return bits;
}

// Puts an event in the ring (the oldest one goes) and wakes the server.
void push_event(const Event &event)
{
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        // The slot must be the one read_event computes, seq modulo the ring's size. Were the ring
        // 8 slots, event 9 would go to slot 1 over event 1. The number is given under the lock, so
        // numbers have no gaps and follow the order of storing.
        Event &slot = ring[(head + 1) % EVENT_RING_SIZE];
        slot = event;
        slot.seq = ++head;
    }
    // Called after the ring's lock is released, so a waker that reads the ring does not block on
    // it.
    if (event_waker)
        event_waker();
}

void push_board_event(const std::string &name, const BoardState &state, uint8_t changed)
{
    Event event;
    event.daemon = false;
    snprintf(event.name, sizeof event.name, "%s", name.c_str());
    event.state = state;
    event.changed = changed;
    push_event(event);
}

void push_config_event(BoardSlot &slot, const BoardState &state, void *)
{
    // Sent even when the state is as before, because names, pulses and counters shown by
    // board_object come from the settings.
    push_board_event(board_name(slot), state, CHANGED_CONFIG);
}

// A line of port and line words (j1, 3) of the board; false when it has none such.
bool read_line_words(const std::string &port_word, const std::string &line_word, int &port,
                     int &line)
{
    port = port_word == "j1" ? 0 : port_word == "j2" ? 1 : -1;
    if (port < 0 || line_word.size() != 1 || line_word[0] < '0' ||
        line_word[0] >= '0' + LINE_COUNT[port])
        return false;
    line = line_word[0] - '0';
    return true;
}

// The levels of path split at '/'.
std::vector<std::string> split_path(const std::string &path)
{
    // At least one level comes back, an empty one for an empty path, so ask_change may read
    // levels[0] unchecked. Empty levels between slashes are kept: "a//b" gives three.
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        levels.push_back(path.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return levels;
        start = end + 1;
    }
}

// What each kind of change is, from its path's levels after the board's name.
enum ChangeKind { CHANGE_NONE, CHANGE_OUTPUTS, CHANGE_PULSE, CHANGE_RESET };
// Goes by the number of levels and the fixed words: "b1/outputs" is a set, "b1/lines/j1/3/pulse" a
// pulse and "b1/lines/j1/3/count/reset" a reset. Board, port and line are not looked at, so a path
// naming an unknown board is still a change path and gets its 404 from ask_change.
ChangeKind change_kind(const std::vector<std::string> &levels)
{
    if (levels.size() == 2 && levels[1] == "outputs")
        return CHANGE_OUTPUTS;
    if (levels.size() == 5 && levels[1] == "lines" && levels[4] == "pulse")
        return CHANGE_PULSE;
    if (levels.size() == 6 && levels[1] == "lines" && levels[4] == "count" && levels[5] == "reset")
        return CHANGE_RESET;
    return CHANGE_NONE;
}

ChangeAsk answer(int status, const std::string &error)
{
    ChangeAsk ask;
    ask.status = status;
    ask.error = error;
    return ask;
}

// The answer to a refusal of the board table.
ChangeAsk refused(SetResult result, const std::string &name, const std::string &what)
{
    // 404 is for a board not known, 503 for one that may come back, and 409 for a request that
    // clashes with how the lines are configured. "what" names the line and is used for the two
    // wrong-direction answers, so other callers may pass "".
    switch (result) {
    case SET_NO_BOARD:
        return answer(404, "no board " + name);
    case SET_ABSENT:
        return answer(503, "board " + name + " is not there; nothing changed");
    case SET_INTERLOCK:
        return answer(409, "it would turn two lines of an interlock ON; nothing changed");
    case SET_INPUT_LINE:
        return answer(409, what + " is configured as an input; nothing changed");
    case SET_OUTPUT_LINE:
        return answer(409, what + " is configured as an output: it has no count; nothing changed");
    default:
        return answer(500, "refused");
    }
}

std::string line_text(int port, int line)
{
    return std::string(PORT_WORDS[port]) + " line " + char('0' + line);
}

// A pulse's body: {"ms": N} or {} for the line's pulse_ms; 0 in ms for the latter.
bool read_pulse_body(const char *body, size_t length, uint32_t &ms, std::string &why)
{
    cJSON *object = cJSON_ParseWithLength(body, length);
    bool good = cJSON_IsObject(object);
    why = "not a JSON object ({\"ms\": 500} or {})";
    ms = 0;
    // The first bad member ends the loop and leaves its reason in why. {} has no members and so
    // passes with ms 0; of two good "ms" members the last one counts.
    for (const cJSON *member = good ? object->child : nullptr; good && member;
         member = member->next) {
        const double value = member->valuedouble;
        // Range and wholeness are checked on the double before the conversion to uint32_t: 500
        // passes, 1.5 differs from its floor and is refused.
        good = strcmp(member->string, "ms") == 0 && cJSON_IsNumber(member) &&
               value >= MIN_PULSE_MS && value <= MAX_PULSE_MS && value == std::floor(value);
        why = strcmp(member->string, "ms") != 0
                  ? "'" + std::string(member->string) + "' is no member of a pulse (ms)"
                  : "ms is milliseconds, 1 to 3600000";
        ms = good ? uint32_t(value) : 0;
    }
    cJSON_Delete(object);
    return good;
}

bool is_empty_object(const char *body, size_t length)
{
    cJSON *object = cJSON_ParseWithLength(body, length);
    // An absent or broken body parses to null, which is no object, so a reset has to send {}
    // itself.
    const bool empty = cJSON_IsObject(object) && !object->child;
    cJSON_Delete(object);
    return empty;
}

}  // namespace

void set_api_settings(const DaemonSettings &settings)
{
    {
        std::lock_guard<std::mutex> hold(api.lock);
        api.id = settings.id;
        api.mqtt = settings.mqtt;
        api.modbus = settings.modbus;
        api.boards = settings.board_settings;
        ++api.generation;
    }
    // Called after api.lock is released: board callbacks such as add_board_event take that lock
    // while for_each_board runs, and holding it across the walk would turn the order of the locks
    // round.
    for_each_board(push_config_event, nullptr);
}

std::string boards_json()
{
    BoardsAnswer &answer = boards_answer;
    // Held through the rebuild, so requests that come together wait and then find the text already
    // made.
    std::lock_guard<std::mutex> hold(answer.lock);
    answer.now.clear();
    for_each_board(copy_board, &answer.now);
    uint64_t generation;
    {
        std::lock_guard<std::mutex> hold_settings(api.lock);
        // Read before the text is built. If the settings change in between, the text has the newer
        // ones under the older number, and the next call just makes it again; read afterwards, old
        // text could pass for new.
        generation = api.generation;
    }
    bool same = answer.made && generation == answer.generation &&
                answer.now.size() == answer.boards.size();
    // Compared place by place, so a board added, removed or moved also leads to a rebuild.
    for (size_t i = 0; same && i < answer.now.size(); ++i)
        same = answer.now[i].first == answer.boards[i].first &&
               shown_alike(answer.now[i].second, answer.boards[i].second);
    if (!same) {
        cJSON *object = cJSON_CreateObject();
        cJSON *boards = cJSON_AddArrayToObject(object, "boards");
        for (const auto &board : answer.now)
            cJSON_AddItemToArray(boards, board_object(board.first.c_str(), board.second));
        answer.text = text_of(object);
        answer.boards.swap(answer.now);
        answer.generation = generation;
        answer.made = true;
    }
    return answer.text;
}

bool board_json(const std::string &name, std::string &text)
{
    BoardState state;
    if (!board_state_named(name, state))
        return false;
    text = text_of(board_object(name.c_str(), state));
    return true;
}

std::string daemon_json()
{
    return text_of(daemon_now());
}

bool is_change_path(const std::string &path)
{
    return change_kind(split_path(path)) != CHANGE_NONE;
}

ChangeAsk ask_change(const std::string &path, const char *body, size_t length)
{
    // The checks go from path to board to body, so an unknown path or board gets its 404 whatever
    // the body holds.
    const std::vector<std::string> levels = split_path(path);
    const ChangeKind kind = change_kind(levels);
    const std::string &name = levels[0];
    if (kind == CHANGE_NONE)
        return answer(404, "no such path");
    if (!is_owned_board(name))
        return answer(404, "no board " + name);
    ChangeAsk ask;
    ask.board = name;
    std::string why;
    if (kind == CHANGE_OUTPUTS) {
        LevelSet set;
        if (!read_board_set(body, int(length), set, why))
            return answer(400, why + "; nothing changed");
        set.answered = true;   // refused while absent, never sent later
        // The table fills in the ticket. The ask goes back with it and without a final status, and
        // the caller learns the outcome from ticket_status.
        const SetResult result = board_set(name, set, &ask.ticket);
        if (result == SET_INPUT_LINE) {
            // The refusal does not say which line was at fault, so the state is fetched to find
            // the first line of the set that is an input.
            BoardState state;
            int port = 0, line = 0;
            board_state_named(name, state);
            first_input_line(set, state, port, line);
            return refused(result, name, line_text(port, line));
        }
        if (result != SET_DONE)
            return refused(result, name, "");
        log_verbose("http: board %s: a set taken", name.c_str());
        return ask;
    }
    int port = 0, line = 0;
    if (!read_line_words(levels[2], levels[3], port, line))
        return answer(404, "board " + name + " has no line " + levels[2] + "/" + levels[3]);
    if (kind == CHANGE_RESET) {
        // A reset is finished within the call, so it is answered with 200 and needs no ticket.
        if (!is_empty_object(body, length))
            return answer(400, "a reset's body is {}; nothing changed");
        const SetResult result = board_reset_count(name, port, line);
        if (result != SET_DONE)
            return refused(result, name, line_text(port, line));
        log_line("http: board %s: the count of %s is reset", name.c_str(),
                 line_text(port, line).c_str());
        return answer(200, "");
    }
    uint32_t ms = 0;
    if (!read_pulse_body(body, length, ms, why))
        return answer(400, why + "; nothing changed");
    // The request gave no duration, so the line's own pulse_ms is used; a board without a section,
    // or a line without one, leaves 0 and is refused below. The block ends the lock before
    // board_pulse enters the table.
    if (!ms) {
        std::lock_guard<std::mutex> hold(api.lock);
        const BoardSetting *setting = setting_of(name);
        ms = setting ? setting->lines.pulse_ms[port][line] : 0;
    }
    if (!ms)
        return answer(400, line_text(port, line) + " has no pulse_ms: give ms; nothing changed");
    const SetResult result = board_pulse(name, port, line, ms, &ask.ticket);
    if (result != SET_DONE)
        return refused(result, name, line_text(port, line));
    log_verbose("http: board %s: a pulse of %s for %u ms", name.c_str(),
                line_text(port, line).c_str(), unsigned(ms));
    return ask;
}

int ticket_status(const std::string &board, uint64_t ticket, std::string &error)
{
    BoardState state;
    if (!board_state_named(board, state)) {
        error = "board " + board + " is no longer owned";
        return 503;
    }
    // Tested before presence, so a change that was sent still counts as done when the board is
    // unplugged right after. With ticket 7, levels_done 6 on a present board gives 0, still
    // waiting, and 7 gives 200.
    if (state.levels_done >= ticket)
        return 200;
    if (!state.present) {
        error = "board " + board + " went before it was sent; nothing changed";
        return 503;
    }
    return 0;
}

void http_board_changed(BoardSlot &slot, const BoardState &state, const BoardChange &change)
{
    // An event wakes the server by itself, so a finished exchange needs its own wake just when
    // nothing visible changed, as when a set asks for the levels already there.
    const uint8_t changed = changed_bits(change);
    if (changed)
        push_board_event(board_name(slot), state, changed);
    else if (change.done && event_waker)
        event_waker();   // a set waiting for its exchange
}

void push_daemon_event()
{
    Event event;
    event.daemon = true;
    {
        std::lock_guard<std::mutex> hold(api.lock);
        // Connection and client numbers are stored in the event, so a client reading it later sees
        // those of this moment.
        event.mqtt_connected = api.mqtt && mqtt_connected();
    }
    event.modbus_clients = modbus_client_count();
    event.http_clients = http_client_count();
    push_event(event);
}

uint64_t last_event()
{
    std::lock_guard<std::mutex> hold(ring_lock);
    return head;
}

uint64_t event_of_id(const char *id)
{
    const std::string &tag = run_tag();
    // Equal tags mean that id is at least as long as the tag, so the byte after it may be read.
    // Null, or an ID of another run, gives 0, which read_event reports as EVENT_GONE.
    if (!id || strncmp(id, tag.c_str(), tag.size()) != 0 || id[tag.size()] != '-')
        return 0;
    const char *digits = id + tag.size() + 1;
    // strtoull would also accept spaces or a sign, so the first byte must be a digit. After it
    // "12" gives 12, while "12x" and a number too large for the type give 0.
    if (*digits < '0' || *digits > '9')
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long seq = strtoull(digits, &end, 10);
    return *end || errno ? 0 : seq;
}

EventRead read_event(uint64_t seq, std::string &text)
{
    Event event;
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        // This test comes first, so that head - seq below cannot wrap under zero.
        if (seq > head)
            return EVENT_NOT_YET;
        // The ring holds the newest EVENT_RING_SIZE events. Were that 8 with head at 9, event 2
        // would still be there (9 - 2 = 7) and event 1 gone (9 - 1 = 8).
        if (seq == 0 || head - seq >= EVENT_RING_SIZE)
            return EVENT_GONE;
        // Copied whole under the lock, as the slot may be overwritten once it is released; the
        // slow formatting then holds up no one who pushes.
        event = ring[seq % EVENT_RING_SIZE];
    }
    if (event.daemon) {
        append_event(text, seq, "daemon",
                     daemon_object(event.mqtt_connected, event.modbus_clients,
                                   event.http_clients));
        return EVENT_READ;
    }
    cJSON *board = board_object(event.name, event.state);
    // Added before append_event, which deletes the object. The state is the event's own, while
    // names and pulses come from the settings at the time of reading.
    cJSON *changed = cJSON_AddArrayToObject(board, "changed");
    for (int bit = 0; bit < 6; ++bit)
        if (event.changed & (1u << bit))
            cJSON_AddItemToArray(changed, cJSON_CreateString(CHANGED_WORDS[bit]));
    append_event(text, seq, "board", board);
    return EVENT_READ;
}

void snapshot_events(std::string &text, uint64_t &last)
{
    // The number first: an event after it and before the states are read is sent again, never
    // missed.
    last = last_event();
    append_event(text, last, "daemon", daemon_now());
    Snapshot snapshot = {&text, last};
    for_each_board(add_board_event, &snapshot);
}

void set_event_waker(void (*waker)())
{
    // With null there is no one to wake: events still go into the ring and are found when the
    // server next reads it.
    event_waker = waker;
}

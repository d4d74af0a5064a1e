#include "server_commands.h"

#include "server_record.h"
#include "sim_words.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

std::string server_session;
std::vector<Board *> server_boards;

namespace {

std::string answer_ok(const std::string &lines)
{
    return lines + "ok\n";
}

std::string answer_error(const std::string &why)
{
    return "error " + why + "\n";
}

std::string answer_no_board(const std::string &word)
{
    return answer_error("no board '" + word + "'");
}

// Formats a byte or USB ID for an answer; -1 stands for "nothing".
std::string hex_value(int value)
{
    if (value < 0)
        return "-1";
    char text[16];
    snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Looks a board up by the index in a command word; null when there is no such board. Locked.
Board *find_board(const std::string &word)
{
    char *end = nullptr;
    const long index = strtol(word.c_str(), &end, 10);
    if (word.empty() || *end || index < 0 || index >= long(server_boards.size()))
        return nullptr;
    return server_boards[size_t(index)];
}

// Takes the board out: nothing can reach it and every connection ends; a device it has is
// removed, as a real unplug does. Unlocked.
void unplug_board(Board &board)
{
    server_lock();
    const bool was_plugged = board.plugged;
    const std::string device = board.device;
    if (was_plugged) {
        board.plugged = false;
        board.device.clear();
        record_event(board.index, "unplug", nullptr);
    }
    server_unlock();
    ways_board_unplugged(board, device, was_plugged);
}

// Plugs the board back in, applying a configuration written before. Locked.
void plug_board(Board &board)
{
    if (board.plugged)
        return;
    apply_pending_config(board.model);
    board.plugged = true;
    record_event(board.index, "plug", nullptr);
    ways_board_plugged(board);
}

// add KEY=VALUE ...: a new plugged board at the end of the enumeration. A config file's
// boards get their devices all at once afterwards.
std::string command_add(const std::string &settings, bool make_device = true)
{
    BoardModel model;
    std::string error;
    if (!apply_settings(settings, model, error) || !ways_check_settings(model, error))
        return answer_error(error);
    server_lock();
    Board *board = new Board();
    board->index = int(server_boards.size());
    board->model = model;
    board->plugged = true;
    board->path = server_board_path(board->index, 0);
    server_boards.push_back(board);
    ways_board_plugged(*board);
    server_unlock();
    if (make_device && !ways_make_devices({board}, error))
        return answer_error(error);
    return answer_ok(std::to_string(board->index) + "\n");
}

// plug N: the board is reachable again, and a device of it comes back.
std::string command_plug(Board &board)
{
    server_lock();
    plug_board(board);
    server_unlock();
    std::string error;
    if (!ways_make_devices({&board}, error))
        return answer_error(error);
    return answer_ok("");
}

// set N KEY=VALUE ...: all or nothing, at once; the ways in follow what shapes them.
std::string command_set(Board &board, const std::string &settings)
{
    std::string error;
    server_lock();
    const BoardModel before = board.model;
    BoardModel changed = before;
    const bool applied =
        apply_settings(settings, changed, error) && ways_check_settings(changed, error);
    if (applied)
        board.model = changed;
    server_unlock();
    if (!applied)
        return answer_error(error);
    ways_settings_changed(board, before);
    return answer_ok("");
}

// replug N [moved]: out and in again, under a new path when moved.
std::string command_replug(Board &board, const std::string &how)
{
    if (!how.empty() && how != "moved")
        return answer_error("replug takes only 'moved'");
    unplug_board(board);
    server_lock();
    if (how == "moved") {
        ++board.generation;
        board.path = server_board_path(board.index, board.generation);
    }
    server_unlock();
    return command_plug(board);
}

// devices: the boards that are devices now. Locked.
std::string command_devices()
{
    std::string lines;
    for (const Board *board : server_boards)
        if (!board->device.empty())
            lines += std::to_string(board->index) + " " + board->device + "\n";
    return answer_ok(lines);
}

// list: what the setupapi stand-in enumerates. Locked.
std::string command_list()
{
    std::string lines;
    for (const Board *board : server_boards)
        lines += std::to_string(board->index) + " " + board->path +
                 " plugged=" + std::to_string(board->plugged) +
                 " detail_fail=" + std::to_string(board->model.detail_fail) +
                 " size_query=" + std::to_string(board->model.size_query) + "\n";
    return answer_ok(lines);
}

// attr PATH: what the hid stand-in reports for a handle on that path. Locked.
std::string command_attr(const std::string &name)
{
    for (const Board *board : server_boards) {
        if (!server_same_path(name, board->path))
            continue;
        if (!board->plugged)
            return answer_error("board " + std::to_string(board->index) + " is unplugged");
        const BoardModel &m = board->model;
        return answer_ok("board=" + std::to_string(board->index) + " vid=" + hex_value(m.vid) +
                         " pid=" + hex_value(m.pid) + " version=" + hex_value(m.version) +
                         " inlen=" + std::to_string(m.inlen) + " outlen=" +
                         std::to_string(m.outlen) + " caps_fail=" + std::to_string(m.caps_fail) +
                         " short_write=" + std::to_string(m.short_write) +
                         " serial=" + m.serial + "\n");
    }
    return answer_error("no board at " + name);
}

// state N: configuration, latches and plug state. Locked.
std::string command_state(const Board &board)
{
    const BoardModel &m = board.model;
    int j1_input = 0, j2_input = 0;
    port_inputs(m, server_now_us(), j1_input, j2_input);
    return answer_ok("pullup=" + hex_value(m.pullup) + " j1dir=" + hex_value(m.j1dir) +
                     " j2dir=" + hex_value(m.j2dir) + " pending_pullup=" +
                     hex_value(m.pending_pullup) + " pending_j1dir=" + hex_value(m.pending_j1dir) +
                     " pending_j2dir=" + hex_value(m.pending_j2dir) + " j1_output=" +
                     hex_value(m.j1_output) + " j2_output=" + hex_value(m.j2_output) +
                     " j1_input=" + hex_value(j1_input) + " j2_input=" + hex_value(j2_input) +
                     " plugged=" + std::to_string(board.plugged) + " generation=" +
                     std::to_string(board.generation) + " path=" + board.path +
                     " device=" + (board.device.empty() ? "-" : board.device) +
                     " unsent=" + std::to_string(board.unsent_replies) + "\n");
}

// handles [N]: the client handles open, on every board or on one; listening [N]: the
// stand-ins' pipe instances that an open would find now. Locked.
std::string command_handles(const Board *board, bool listening)
{
    int count = 0;
    for (const Board *each : server_boards)
        if (!board || each == board)
            count += listening ? each->listening : each->open_handles;
    return answer_ok(std::to_string(count) + "\n");
}

// The commands that run wholly under the lock; "" for any other.
std::string run_locked_command(const std::string &verb, const std::string &first, Board *board)
{
    if (verb == "list")
        return command_list();
    if (verb == "devices")
        return command_devices();
    if (verb == "attr")
        return command_attr(first);
    // The record's clock now, so that a client can put the record's times beside its own.
    if (verb == "clock")
        return answer_ok("now_us=" + std::to_string(server_now_us()) + "\n");
    if (verb == "clear") {
        record_clear();
        return answer_ok("");
    }
    if (verb == "record" || verb == "handles" || verb == "listening") {
        if (!first.empty() && !board)
            return answer_no_board(first);
        return verb == "record" ? answer_ok(record_lines(board ? board->index : -1))
                                : command_handles(board, verb == "listening");
    }
    if (verb == "state") {
        if (!board)
            return answer_no_board(first);
        return command_state(*board);
    }
    return "";
}

} // namespace

std::string run_command(const std::string &line, bool &quit)
{
    std::istringstream words(line);
    std::string verb, first, rest;
    words >> verb >> first;
    std::getline(words >> std::ws, rest);
    quit = verb == "quit";
    if (quit)
        return answer_ok("");
    if (verb == "add")
        return command_add(first + " " + rest);

    server_lock();
    Board *board = find_board(first);
    const std::string answer = run_locked_command(verb, first, board);
    server_unlock();
    if (!answer.empty())
        return answer;

    // These wait for the ways in, which may need the lock to end their connections.
    if (verb != "set" && verb != "unplug" && verb != "replug" && verb != "plug")
        return answer_error("unknown command '" + verb + "'");
    if (!board)
        return answer_no_board(first);
    if (verb == "set")
        return command_set(*board, rest);
    if (verb == "plug")
        return command_plug(*board);
    if (verb == "unplug") {
        unplug_board(*board);
        return answer_ok("");
    }
    return command_replug(*board, rest);
}

bool add_config_boards(const std::string &text, int &line_number, std::string &why)
{
    std::istringstream lines(text);
    std::string line;
    for (line_number = 1; std::getline(lines, line); ++line_number) {
        std::string word, settings;
        if (!split_config_line(line, word, settings))
            continue;
        const std::string answer = word == "board" ? command_add(settings, false)
                                                   : answer_error("expected 'board'");
        if (answer.compare(0, 5, "error") == 0) {
            why = answer.substr(6);
            return false;
        }
    }
    return true;
}

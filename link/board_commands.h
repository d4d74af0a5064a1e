// The board's three commands and PortState, the program's model of ports J1 and J2.
#pragma once

#include "board_connection.h"

constexpr uint8_t CMD_PORT_IO = 0x20;
constexpr uint8_t CMD_READ_CONFIG = 0xF8;
constexpr uint8_t CMD_WRITE_CONFIG = 0xF9;

// Each field holds one byte value. A set direction bit makes the line an input; bit 0 of
// pullup is 0 for pull-ups on and 1 for off.
struct PortState {
    uint32_t j1_direction;
    uint32_t j2_direction;
    uint32_t pullup;
    uint32_t j1_output;
    uint32_t j2_output;
    uint32_t j1_input;
    uint32_t j2_input;
};

// Each returns the result of its exchange; a field passed by reference is written only when
// the board answered.
bool poll_ports(BoardConnection &connection, uint32_t j1_output, uint32_t j2_output,
                uint32_t &j1_input, uint32_t &j2_input);
bool read_config(BoardConnection &connection, uint32_t &j1_direction, uint32_t &j2_direction,
                 uint32_t &pullup);
// Closes the connection, whatever the exchange gave: the board takes the new configuration
// only after it has been unplugged and plugged in again.
bool write_config(BoardConnection &connection, uint32_t j1_direction, uint32_t j2_direction,
                  uint32_t pullup);

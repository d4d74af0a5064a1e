#include "board_commands.h"

// Sends output levels of both ports and receives their input levels.
bool poll_ports(BoardConnection &connection, uint32_t j1_output, uint32_t j2_output,
                uint32_t &j1_input, uint32_t &j2_input)
{
    uint8_t command[COMMAND_LENGTH] = {CMD_PORT_IO, 0x01, uint8_t(j1_output), 0x02,
                                       uint8_t(j2_output)};
    uint8_t reply[COMMAND_LENGTH];
    if (!exchange(connection, command, reply))
        return false;
    j1_input = reply[1];
    j2_input = reply[2];
    return true;
}

// Reads the line directions and the pull-up byte from the board.
bool read_config(BoardConnection &connection, uint32_t &j1_direction, uint32_t &j2_direction,
                 uint32_t &pullup)
{
    uint8_t command[COMMAND_LENGTH] = {CMD_READ_CONFIG};
    uint8_t reply[COMMAND_LENGTH];
    if (!exchange(connection, command, reply))
        return false;
    j1_direction = reply[5];
    j2_direction = reply[6];
    pullup = reply[2];
    return true;
}

// Writes the configuration at the byte positions at which the read reply delivers it.
bool write_config(BoardConnection &connection, uint32_t j1_direction, uint32_t j2_direction,
                  uint32_t pullup)
{
    uint8_t command[COMMAND_LENGTH] = {CMD_WRITE_CONFIG,      0, uint8_t(pullup), 0, 0,
                                       uint8_t(j1_direction), uint8_t(j2_direction)};
    uint8_t reply[COMMAND_LENGTH];
    const bool answered = exchange(connection, command, reply);
    close_connection(connection);
    return answered;
}

// kestrumd's Modbus register map, the same for every board (the README's table is this one):
//
//   coils             0-7   J1's output lines, 8-11 J2's: the levels sent     functions 1; 5, 15
//   discrete inputs   0-7   J1's lines as read, 8-11 J2's                     function 2
//                           (a line's coil and input are ON after its inversion, jP.N.invert;
//                           a coil written ON of a line with pulse_ms starts its pulse)
//                     12-19 J1's input lines' counts reset, 20-23 J2's: written ON, the count
//                           of line N - 12 goes to 0 (OFF: nothing); read 0    functions 1; 5, 15
//   holding registers 0     J1's output byte, 1 J2's                          functions 3; 6, 16
//                     2-4   J1's and J2's directions, pull-ups (1 on, 0 off): served only with
//                           [modbus] write_config; a write takes effect at the board's replug
//   input registers   0     J1's input byte, 1 J2's, 2 J1's directions (a set bit is an input
//                           line), 3 J2's, 4 pull-ups (1 on), 5 present (1, else 0), 6 the safe
//                           state (0 off, 1 stop, 2 broker, 3 watchdog)         function 4
//                     7-30  the input lines' counts, 32 bits each, high word first: J1's line N
//                           at 7 + 2N and 8 + 2N, J2's line N at 23 + 2N and 24 + 2N; 0 for an
//                           output line                                          function 4
//   (the bytes of the holding and input registers are the board's levels, not inverted)
//
// A read answers from the board's last exchange, at most one polling interval old; a write is
// sent to the board at once, and answered once an exchange has sent it. A coil of a line
// configured as an input can't be written (0x02); a port's byte is taken whole. Exceptions:
// 0x01 a function not served, 0x02 an address off the map, 0x03 a bad count, value or length;
// the unit's own (0x0A, 0x0B) are the server's.
#pragma once

#include "board_table.h"

#include <modbus.h>

#include <cstdint>

constexpr int COIL_COUNT = 12;              // the lines' coils, and discrete inputs
constexpr int RESET_COIL = 12;              // the first count's reset coil
constexpr int COIL_TABLE = 24;              // the coils with the resets
constexpr int HOLDING_COUNT = 2;            // the output bytes
constexpr int CONFIG_HOLDING_COUNT = 5;     // with the configuration's three
constexpr int INPUT_REGISTER_COUNT = 31;
constexpr int COUNT_REGISTER = 7;           // the first count's high word
constexpr int PRESENCE_REGISTER = 5;

// What one request asks of a board.
struct MapRequest {
    uint8_t exception = 0;           // not 0: answer this exception, nothing else
    bool read = false;               // answer from the board's state
    bool levels = false;             // set the lines of mask to levels' bits, per port
    uint8_t mask[2] = {0, 0}, values[2] = {0, 0};
    bool lines = false;              // coils: levels ON after inversion, else the ports' bytes
    uint8_t resets[2] = {0, 0};      // the input lines whose counts go to 0
    bool config = false;             // write the configuration below
    uint8_t j1_direction = 0, j2_direction = 0, pullup = 0;   // pullup: the board's byte
};

// What a request's PDU (pdu[0] the function) asks of a board that is there with state;
// write_config serves holding registers 2 to 4.
MapRequest map_request(const uint8_t *pdu, int length, const BoardState &state,
                       bool write_config);

// Whether the PDU reads the presence register alone: answered also while the board is absent.
bool reads_presence_alone(const uint8_t *pdu, int length);

// Puts the board's state into mapping (made with at least the counts above), for modbus_reply.
void fill_mapping(const BoardState &state, modbus_mapping_t *mapping);

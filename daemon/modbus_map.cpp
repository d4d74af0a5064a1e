/*
 * Checks Modbus requests against the register and coil tables and turns writes into a MapRequest
 * of masks, values and configuration, without touching the board itself. map_request makes sure
 * the fixed fields are there, then picks the handler by function code; a handler returns either a
 * request or a refusal that carries only an exception. fill_mapping goes the other way and lays
 * the board's state out in the tables. Both sides share the same line numbering, split into ports
 * and bits by port_of and bit_of.
 */
#include "modbus_map.h"

namespace {

// The limits of the protocol (Modbus Application Protocol 1.1b, 6.1 to 6.12).
constexpr int MAX_READ_BITS = 2000, MAX_READ_REGISTERS = 125;
// Both come to 246 data bytes (1968 / 8 and 123 * 2), so the request's one-byte byte count can
// hold them.
constexpr int MAX_WRITE_BITS = 1968, MAX_WRITE_REGISTERS = 123;

// Modbus sends the high byte first: 0x01 0x2C is 300.
uint16_t word_at(const uint8_t *bytes)
{
    return uint16_t(bytes[0] << 8 | bytes[1]);
}

MapRequest refused(uint8_t exception)
{
    MapRequest request;
    request.exception = exception;
    return request;
}

// The port and bit of coil (or discrete input) number coil.
int port_of(int coil)
{
    return coil < 8 ? 0 : 1;
}

// Coil 11 is bit 3 of the second port, 0x08. The coil must be below 16, as 16 would shift out of
// the byte and give 0; reset coils are therefore brought down by RESET_COIL first.
uint8_t bit_of(int coil)
{
    return uint8_t(1u << (coil < 8 ? coil : coil - 8));
}

// A set direction bit means input, a clear one output.
bool is_input_line(const BoardState &state, int coil)
{
    const uint8_t direction = port_of(coil) == 0 ? state.j1_direction : state.j2_direction;
    return direction & bit_of(coil);
}

// The board's configuration as the request starts from: the holding registers 2 to 4.
void take_config(const BoardState &state, MapRequest &request)
{
    request.j1_direction = state.j1_direction;
    request.j2_direction = state.j2_direction;
    request.pullup = state.pullup;
}

// Holding register number address takes value: an output byte or, from 2, the configuration.
// The exception when the value does not fit it, else 0.
uint8_t put_holding(int address, uint16_t value, MapRequest &request)
{
    // Registers 0 and 2 take a whole byte, 1 and 3 only four bits, and 4 just 0 or 1. A larger
    // value is refused, not cut down.
    const uint16_t highest = address == 0 || address == 2 ? 0xFF : address == 4 ? 1 : 0x0F;
    if (value > highest)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (address < 2) {
        request.levels = true;
        // A register sets all lines of its port's mask at once, where a coil write masks only the
        // coils it names.
        request.mask[address] = PORT_MASK[address];
        request.values[address] = uint8_t(value);
        return 0;
    }
    request.config = true;
    if (address == 2)
        request.j1_direction = uint8_t(value);
    else if (address == 3)
        request.j2_direction = uint8_t(value);
    else   // the board's bit 0 is 0 for pull-ups on
        request.pullup = uint8_t((request.pullup & ~1u) | (value ? 0u : 1u));
    return 0;
}

// Only checks the range: it is given neither state nor tables, so a good read yields just the read
// flag.
MapRequest read_request(int function, const uint8_t *pdu, int length, int holding)
{
    if (length != 5)
        return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int address = word_at(pdu + 1), count = word_at(pdu + 3);
    const bool bits = function == MODBUS_FC_READ_COILS ||
                      function == MODBUS_FC_READ_DISCRETE_INPUTS;
    if (count < 1 || count > (bits ? MAX_READ_BITS : MAX_READ_REGISTERS))
        return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // Coils have a longer table than discrete inputs because the reset coils are part of it; the
    // holding table's size depends on write_config.
    const int size = function == MODBUS_FC_READ_COILS                ? COIL_TABLE
                     : bits                                          ? COIL_COUNT
                     : function == MODBUS_FC_READ_HOLDING_REGISTERS ? holding
                                                                     : INPUT_REGISTER_COUNT;
    // The sum is made in int, so address 0xFFFF with count 2 gives 65537 and is refused instead of
    // wrapping to 1.
    if (address + count > size)
        return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    MapRequest request;
    request.read = true;
    return request;
}

// Needs at least 5 bytes for a single coil and 6 for several, which map_request has checked;
// pdu[5] is read before the exact length is compared. A refusal at any coil drops what was
// gathered so far, so a write is never half accepted.
MapRequest write_coils(const uint8_t *pdu, int length, const BoardState &state, bool single)
{
    const int address = word_at(pdu + 1);
    int count = 1;
    if (single) {
        const uint16_t value = word_at(pdu + 3);
        if (length != 5 || (value != 0xFF00 && value != 0x0000))
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    } else {
        count = word_at(pdu + 3);
        // Ten coils need (10 + 7) / 8 = 2 data bytes, so the byte count must be 2 and the length
        // 8.
        if (count < 1 || count > MAX_WRITE_BITS || pdu[5] != (count + 7) / 8 ||
            length != 6 + pdu[5])
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (address + count > COIL_TABLE)
        return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    MapRequest request;
    request.lines = true;
    for (int i = 0; i < count; ++i) {
        const int coil = address + i;
        // Coils are packed lowest bit first: the tenth one, i = 9, is bit 1 of pdu[7].
        const bool on = single ? pdu[3] == 0xFF : (pdu[6 + i / 8] >> (i % 8)) & 1;
        if (coil >= RESET_COIL) {
            // A count's reset: an output line has none.
            const int line = coil - RESET_COIL;
            if (!is_input_line(state, line))
                return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            // Writing off to a reset coil is accepted and resets nothing.
            if (on)
                request.resets[port_of(line)] |= bit_of(line);
            continue;
        }
        if (is_input_line(state, coil))
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        request.levels = true;
        // The mask tells a coil switched off from one not named: coil 9 off sets 0x02 in mask[1]
        // and leaves values[1] without it.
        request.mask[port_of(coil)] |= bit_of(coil);
        if (on)
            request.values[port_of(coil)] |= bit_of(coil);
    }
    return request;
}

MapRequest write_registers(const uint8_t *pdu, int length, const BoardState &state, int holding,
                           bool single)
{
    const int address = word_at(pdu + 1);
    int count = 1;
    const uint8_t *values = pdu + 3;
    if (single) {
        if (length != 5)
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    } else {
        count = word_at(pdu + 3);
        // Three registers need a byte count of 6 and a length of 12.
        if (count < 1 || count > MAX_WRITE_REGISTERS || pdu[5] != 2 * count ||
            length != 6 + pdu[5])
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        values = pdu + 6;
    }
    // Without write_config the configuration registers lie past the end, so writing them is an
    // illegal address.
    if (address + count > holding)
        return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    MapRequest request;
    // Must come before the loop: put_holding changes only the register it is given, so a write of
    // one direction keeps the other and the pull-ups as they are.
    take_config(state, request);
    for (int i = 0; i < count; ++i)
        if (const uint8_t exception = put_holding(address + i, word_at(values + 2 * i), request))
            return refused(exception);
    return request;
}

}  // namespace

MapRequest map_request(const uint8_t *pdu, int length, const BoardState &state,
                       bool write_config)
{
    if (length < 1)
        return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int function = pdu[0];
    const int holding = write_config ? CONFIG_HOLDING_COUNT : HOLDING_COUNT;
    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        return read_request(function, pdu, length, holding);
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        // The handlers read these fixed fields before their own exact length check, so a shorter
        // request must stop here.
        if (length < (function == MODBUS_FC_WRITE_SINGLE_COIL ? 5 : 6))
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        return write_coils(pdu, length, state, function == MODBUS_FC_WRITE_SINGLE_COIL);
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (length < (function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 5 : 6))
            return refused(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        return write_registers(pdu, length, state, holding,
                               function == MODBUS_FC_WRITE_SINGLE_REGISTER);
    default:
        return refused(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

// True only for exactly that one register; a wider read that includes it gives false. The length
// is tested first so that the other bytes are there to read.
bool reads_presence_alone(const uint8_t *pdu, int length)
{
    return length == 5 && pdu[0] == MODBUS_FC_READ_INPUT_REGISTERS &&
           word_at(pdu + 1) == PRESENCE_REGISTER && word_at(pdu + 3) == 1;
}

// The mapping's tables must hold COIL_TABLE coils, COIL_COUNT input bits, CONFIG_HOLDING_COUNT
// holding registers and COUNT_REGISTER + 2 * COIL_COUNT input registers. The configuration is
// filled in whatever write_config says, as read_request sets the limit.
void fill_mapping(const BoardState &state, modbus_mapping_t *mapping)
{
    // Reset coils hold no state, so they read as off.
    for (int coil = COIL_COUNT; coil < COIL_TABLE; ++coil)
        mapping->tab_bits[coil] = OFF;
    for (int coil = 0; coil < COIL_COUNT; ++coil) {
        const int port = port_of(coil);
        const uint8_t invert = state.invert[port];
        // Coils show what was sent and discrete inputs what was read, both after inversion: a sent
        // 1 on an inverted line reads as off. The registers below carry the bytes without
        // inversion.
        mapping->tab_bits[coil] = ((state.sent[port] ^ invert) & bit_of(coil)) ? ON : OFF;
        mapping->tab_input_bits[coil] = ((state.input[port] ^ invert) & bit_of(coil)) ? ON : OFF;
    }
    // The board's bit is 0 for on, so it is flipped here, as put_holding flips it for writes.
    const uint16_t pullups_on = (state.pullup & 1) ? 0 : 1;
    const uint16_t holding[CONFIG_HOLDING_COUNT] = {state.sent[0], state.sent[1],
                                                    state.j1_direction, state.j2_direction,
                                                    pullups_on};
    for (int i = 0; i < CONFIG_HOLDING_COUNT; ++i)
        mapping->tab_registers[i] = holding[i];
    const uint16_t inputs[COUNT_REGISTER] = {state.input[0], state.input[1],
                                                   state.j1_direction, state.j2_direction,
                                                   pullups_on, uint16_t(state.present ? 1 : 0),
                                                   state.safe};
    for (int i = 0; i < COUNT_REGISTER; ++i)
        mapping->tab_input_registers[i] = inputs[i];
    for (int line = 0; line < COIL_COUNT; ++line) {
        // A line set as output reads 0, whatever count the state still has for it.
        const uint32_t count = is_input_line(state, line)
                                   ? state.counts.count[port_of(line)][line < 8 ? line : line - 8]
                                   : 0;
        // The 32-bit count takes two registers, high word first: 70000 is stored as 1 and 4464.
        mapping->tab_input_registers[COUNT_REGISTER + 2 * line] = uint16_t(count >> 16);
        mapping->tab_input_registers[COUNT_REGISTER + 2 * line + 1] = uint16_t(count);
    }
}

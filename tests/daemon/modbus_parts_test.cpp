// kestrumd's Modbus parts that need no board and no socket, under the sanitizers: what the map
// makes of each request against a board's state (a table of PDUs), the state put into
// libmodbus's mapping, the units (fixed, first seen, kept in the state file across a restart,
// a file that can't be written or read), and the [modbus] settings and options.
#include "daemon_config.h"
#include "modbus_map.h"
#include "modbus_units.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// J1 lines 4-7 and J2 line 3 configured as inputs, pull-ups on.
BoardState board()
{
    BoardState state;
    state.present = state.ever_present = true;
    state.j1_direction = 0xF0;
    state.j2_direction = 0x08;
    state.pullup = 0x00;
    // The levels 0x0F and 0x05 put J1's four outputs high and J2's outputs 0 and 2 high.
    state.sent[0] = 0x0F;
    state.sent[1] = 0x05;
    state.told[0] = 0x0F;
    state.told[1] = 0x05;
    // The input bytes differ from the output bytes, so a mix-up of coils and discrete inputs shows
    // up in the mapping test.
    state.input[0] = 0xA5;
    state.input[1] = 0x0C;
    return state;
}

// What a row expects: an exception, a read, or the levels and configuration a write asks.
struct Expected {
    // The -1 is the table's own mark; the comparison turns it into the 0 that map_request gives
    // when it raises no exception.
    int exception;            // -1: none
    bool read;
    // Index 0 is J1 and index 1 is J2. A mask bit says the line is written, and the value bit
    // gives its level.
    uint8_t mask[2], values[2];
    bool config;
    uint8_t j1_direction, j2_direction, pullup;
};

constexpr Expected READ = {-1, true, {0, 0}, {0, 0}, false, 0, 0, 0};
constexpr Expected exception(int code)
{
    return {code, false, {0, 0}, {0, 0}, false, 0, 0, 0};
}
// The arguments come port by port, mask then value, while the struct holds both masks first and
// then both values, hence the reordering.
constexpr Expected levels(uint8_t j1_mask, uint8_t j1, uint8_t j2_mask, uint8_t j2)
{
    return {-1, false, {j1_mask, j2_mask}, {j1, j2}, false, 0, 0, 0};
}
// The pull-up argument is in the board's sense, where 0 is on. It is the opposite of holding
// register 4: a write of 0 there expects 1 here, and a write of 1 expects 0.
constexpr Expected config(uint8_t j1_direction, uint8_t j2_direction, uint8_t pullup)
{
    return {-1, false, {0, 0}, {0, 0}, true, j1_direction, j2_direction, pullup};
}

// Runs map_request on raw PDUs and compares the whole result, so a refused request must also come
// back with no read, no levels and no configuration.
TEST(ModbusMap, EachRequestAgainstTheBoard)
{
    const int ADDRESS = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
              VALUE = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
              FUNCTION = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    // Rows sit in pairs on either side of a limit. Coils from 11, count 13, end at 24, the size of
    // the coil table, and are read; from 23, count 2, they reach 25 and are refused. The count is
    // judged before the address: 0x07D1 is 2001 coils and a bad value, while 0x07D0 is 2000, an
    // allowed count that runs past the map.
    const struct {
        const char *what;
        // The PDU starts at the function code, with no unit or transport header, and its 16-bit
        // fields are high byte first. Written coils are packed from the lowest bit: address 2,
        // count 2 and data 0x03 give mask 0x0C and values 0x0C on J1.
        std::vector<uint8_t> pdu;
        // Opens holding registers 2 to 4, the two direction bytes and the pull-ups. Without it
        // they answer as an illegal address, the same as registers that don't exist.
        bool write_config;
        // A configuration write names the full configuration: setting register 2 to 0x0F expects
        // J1's new directions together with J2's 0x08 and the pull-ups' 0x00, carried over from
        // the board's state.
        Expected expected;
    } cases[] = {
        {"coils, all", {0x01, 0, 0, 0, 12}, false, READ},
        {"coils, the last", {0x01, 0, 11, 0, 1}, false, READ},
        {"coils with the resets", {0x01, 0, 11, 0, 13}, false, READ},
        {"coils past the map", {0x01, 0, 23, 0, 2}, false, exception(ADDRESS)},
        {"coils from past the map", {0x01, 0, 24, 0, 1}, false, exception(ADDRESS)},
        {"coils, none", {0x01, 0, 0, 0, 0}, false, exception(VALUE)},
        {"coils, more than a read takes", {0x01, 0, 0, 0x07, 0xD1}, false, exception(VALUE)},
        {"coils, as many as a read takes", {0x01, 0, 0, 0x07, 0xD0}, false, exception(ADDRESS)},
        {"coils, no count", {0x01, 0, 0}, false, exception(VALUE)},
        {"coils, a byte too many", {0x01, 0, 0, 0, 1, 0}, false, exception(VALUE)},
        {"discrete inputs, all", {0x02, 0, 0, 0, 12}, false, READ},
        {"discrete inputs past the map", {0x02, 0, 4, 0, 9}, false, exception(ADDRESS)},
        {"holding, both bytes", {0x03, 0, 0, 0, 2}, false, READ},
        {"holding 2 without write_config", {0x03, 0, 2, 0, 1}, false, exception(ADDRESS)},
        {"holding 2-4 with write_config", {0x03, 0, 2, 0, 3}, true, READ},
        {"holding past them", {0x03, 0, 0, 0, 6}, true, exception(ADDRESS)},
        {"holding, 126", {0x03, 0, 0, 0, 126}, false, exception(VALUE)},
        {"input registers, all", {0x04, 0, 0, 0, 31}, false, READ},
        {"input registers past the map", {0x04, 0, 30, 0, 2}, false, exception(ADDRESS)},
        {"a coil on", {0x05, 0, 1, 0xFF, 0x00}, false, levels(0x02, 0x02, 0, 0)},
        {"a coil off", {0x05, 0, 0, 0x00, 0x00}, false, levels(0x01, 0x00, 0, 0)},
        {"a coil of J2", {0x05, 0, 9, 0xFF, 0x00}, false, levels(0, 0, 0x02, 0x02)},
        {"a coil neither on nor off", {0x05, 0, 1, 0x12, 0x34}, false, exception(VALUE)},
        {"a coil of an input line", {0x05, 0, 4, 0xFF, 0x00}, false, exception(ADDRESS)},
        {"a coil of J2's input line", {0x05, 0, 11, 0x00, 0x00}, false, exception(ADDRESS)},
        {"a coil past the map", {0x05, 0, 24, 0xFF, 0x00}, false, exception(ADDRESS)},
        {"the reset of an output line's count", {0x05, 0, 12, 0xFF, 0x00}, false,
         exception(ADDRESS)},
        {"a coil, a byte short", {0x05, 0, 1, 0xFF}, false, exception(VALUE)},
        {"coils 0-3 and J2's 0-2", {0x0F, 0, 0, 0, 4, 1, 0x05}, false, levels(0x0F, 0x05, 0, 0)},
        {"coils 2-3 and 8-10", {0x0F, 0, 2, 0, 2, 1, 0x03}, false, levels(0x0C, 0x0C, 0, 0)},
        {"coils 8-10", {0x0F, 0, 8, 0, 3, 1, 0x05}, false, levels(0, 0, 0x07, 0x05)},
        {"coils 3-4: 4 is an input", {0x0F, 0, 3, 0, 2, 1, 0x03}, false, exception(ADDRESS)},
        {"coils past the map", {0x0F, 0, 10, 0, 3, 1, 0x07}, false, exception(ADDRESS)},
        {"coils, a byte count that lies", {0x0F, 0, 0, 0, 4, 2, 0x05, 0}, false,
         exception(VALUE)},
        {"coils, fewer bytes than counted", {0x0F, 0, 0, 0, 4, 1}, false, exception(VALUE)},
        {"coils, more than a write takes", {0x0F, 0, 0, 0x07, 0xB1, 0xF7}, false,
         exception(VALUE)},
        {"coils, none", {0x0F, 0, 0, 0, 0, 0}, false, exception(VALUE)},
        {"J1's byte", {0x06, 0, 0, 0, 0xA5}, false, levels(0xFF, 0xA5, 0, 0)},
        {"J2's byte", {0x06, 0, 1, 0, 0x0F}, false, levels(0, 0, 0x0F, 0x0F)},
        {"J1's byte out of range", {0x06, 0, 0, 0x01, 0x00}, false, exception(VALUE)},
        {"J2's byte out of range", {0x06, 0, 1, 0, 0x10}, false, exception(VALUE)},
        {"holding 2 without write_config", {0x06, 0, 2, 0, 0}, false, exception(ADDRESS)},
        {"J1's directions", {0x06, 0, 2, 0, 0x0F}, true, config(0x0F, 0x08, 0x00)},
        {"pull-ups off", {0x06, 0, 4, 0, 0}, true, config(0xF0, 0x08, 0x01)},
        {"pull-ups neither", {0x06, 0, 4, 0, 2}, true, exception(VALUE)},
        {"both bytes", {0x10, 0, 0, 0, 2, 4, 0, 0x12, 0, 0x03}, false,
         levels(0xFF, 0x12, 0x0F, 0x03)},
        {"both bytes, J2's out of range", {0x10, 0, 0, 0, 2, 4, 0, 0x12, 0, 0x13}, false,
         exception(VALUE)},
        {"three registers without write_config", {0x10, 0, 0, 0, 3, 6, 0, 1, 0, 2, 0, 3}, false,
         exception(ADDRESS)},
        {"the configuration whole", {0x10, 0, 2, 0, 3, 6, 0, 0x00, 0, 0x0F, 0, 1}, true,
         config(0x00, 0x0F, 0x00)},
        {"registers, a byte count that lies", {0x10, 0, 0, 0, 1, 3, 0, 1}, false,
         exception(VALUE)},
        {"registers, 124", {0x10, 0, 0, 0, 124, 248}, false, exception(VALUE)},
        {"report server ID", {0x11}, false, exception(FUNCTION)},
        {"read exception status", {0x07}, false, exception(FUNCTION)},
        {"diagnostics", {0x08, 0, 0, 0x12, 0x34}, false, exception(FUNCTION)},
        {"mask write register", {0x16, 0, 0, 0, 0xFF, 0, 0}, false, exception(FUNCTION)},
        {"read/write registers", {0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, false,
         exception(FUNCTION)},
        {"encapsulated interface", {0x2B, 0x0E, 1, 0}, false, exception(FUNCTION)},
        {"an exception's own code", {0x81, 0, 0, 0, 1}, false, exception(FUNCTION)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The row's state is built afresh, so no request can see what an earlier one asked.
        const MapRequest got = map_request(c.pdu.data(), int(c.pdu.size()), board(),
                                           c.write_config);
        const Expected &e = c.expected;
        // Turns the table's -1 into 0 before comparing.
        EXPECT_EQ(int(got.exception), e.exception < 0 ? 0 : e.exception);
        EXPECT_EQ(got.read, e.read);
        // No row writes with an empty mask, so a nonzero mask on either port is enough to tell
        // that levels are expected.
        EXPECT_EQ(got.levels, e.mask[0] || e.mask[1]);
        for (int port = 0; port < 2; ++port) {
            EXPECT_EQ(int(got.mask[port]), e.mask[port]) << "port " << port;
            EXPECT_EQ(int(got.values[port]), e.values[port]) << "port " << port;
        }
        // Coils are lines, ON after their inversion; registers the ports' bytes.
        EXPECT_EQ(got.lines, got.levels && (c.pdu[0] == 0x05 || c.pdu[0] == 0x0F));
        EXPECT_EQ(got.config, e.config);
        // The three bytes are compared just when a configuration is asked; for other requests the
        // test leaves their contents open.
        if (e.config) {
            EXPECT_EQ(int(got.j1_direction), e.j1_direction);
            EXPECT_EQ(int(got.j2_direction), e.j2_direction);
            EXPECT_EQ(int(got.pullup), e.pullup);
        }
    }
}

// The counts' reset coils: ON resets an input line's count, OFF nothing; one request may set
// lines and reset counts; an output line has no count to reset.
TEST(ModbusMap, AResetCoilResetsAnInputLinesCount)
{
    const struct {
        const char *what;
        std::vector<uint8_t> pdu;
        int exception;
        // The last row would switch coils 0-3 on if it were carried out in part. Its empty mask
        // shows that a request with one bad coil is refused whole.
        uint8_t resets[2], mask[2];
    } cases[] = {
        {"J1 line 4's", {0x05, 0, 16, 0xFF, 0}, 0, {0x10, 0}, {0, 0}},
        {"J2 line 3's", {0x05, 0, 23, 0xFF, 0}, 0, {0, 0x08}, {0, 0}},
        {"OFF: none", {0x05, 0, 16, 0, 0}, 0, {0, 0}, {0, 0}},
        {"J1 4 to 7's, 5's OFF", {0x0F, 0, 16, 0, 4, 1, 0x0D}, 0, {0xD0, 0}, {0, 0}},
        {"J1 line 0's: an output", {0x05, 0, 12, 0xFF, 0}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
         {0, 0}, {0, 0}},
        {"coils 0-3 and past the lines", {0x0F, 0, 0, 0, 13, 2, 0x0F, 0}, 
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, {0, 0}, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // write_config is off here, so resetting a count does not depend on it.
        const MapRequest got = map_request(c.pdu.data(), int(c.pdu.size()), board(), false);
        EXPECT_EQ(int(got.exception), c.exception);
        for (int port = 0; port < 2; ++port) {
            EXPECT_EQ(int(got.resets[port]), c.resets[port]) << port;
            EXPECT_EQ(int(got.mask[port]), c.mask[port]) << port;
        }
        // A reset is not a level write: the flag must stay false even when the request is
        // accepted.
        EXPECT_FALSE(got.levels);
    }
}

// Function 4 at address 5 with count 1 is the one match. A range that takes in a neighbouring
// register, the same address among the holding registers, and a PDU one byte short must all give
// false.
TEST(ModbusMap, ThePresenceRegisterAloneIsReadWhileAbsent)
{
    const struct {
        std::vector<uint8_t> pdu;
        bool alone;
    } cases[] = {
        {{0x04, 0, 5, 0, 1}, true},  {{0x04, 0, 4, 0, 2}, false}, {{0x04, 0, 5, 0, 2}, false},
        {{0x03, 0, 5, 0, 1}, false}, {{0x04, 0, 5, 0}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reads_presence_alone(c.pdu.data(), int(c.pdu.size())), c.alone)
            << int(c.pdu[0]) << " " << c.pdu.size();
}

TEST(ModbusMap, TheMappingHoldsTheBoardsState)
{
    // The arguments are start and length pairs for coils, discrete inputs, holding registers and
    // input registers. The coil table is longer than the discrete inputs because the reset coils
    // follow the lines. Every start is 0, so a Modbus address is also the index into its array.
    modbus_mapping_t *mapping = modbus_mapping_new_start_address(
        0, COIL_TABLE, 0, COIL_COUNT, 0, CONFIG_HOLDING_COUNT, 0, INPUT_REGISTER_COUNT);
    ASSERT_NE(mapping, nullptr);
    BoardState state = board();
    // A 1 here is pull-ups off, so holding register 4 and input register 4 should both read 0.
    state.pullup = 0x01;
    fill_mapping(state, mapping);
    // The bits are gathered into text so that a failure prints the whole row of lines at once.
    std::string coils, inputs;
    for (int i = 0; i < COIL_COUNT; ++i) {
        coils += char('0' + mapping->tab_bits[i]);
        inputs += char('0' + mapping->tab_input_bits[i]);
    }
    EXPECT_EQ(coils, "111100001010");    // J1 0x0F, J2 0x05, line 0 first
    EXPECT_EQ(inputs, "101001010011");   // J1 0xA5, J2 0x0C
    const std::vector<uint16_t> holding(mapping->tab_registers,
                                        mapping->tab_registers + CONFIG_HOLDING_COUNT);
    // In order: J1's and J2's output bytes, their two direction bytes, and whether the pull-ups
    // are on.
    EXPECT_EQ(holding, (std::vector<uint16_t>{0x0F, 0x05, 0xF0, 0x08, 0}));
    std::vector<uint16_t> registers(mapping->tab_input_registers,
                                    mapping->tab_input_registers + INPUT_REGISTER_COUNT);
    // Keeps the registers before the counts, which are tested further down. The last two are
    // presence, 1, and the safe state's cause, 0 when there is none.
    registers.resize(COUNT_REGISTER);
    EXPECT_EQ(registers, (std::vector<uint16_t>{0xA5, 0x0C, 0xF0, 0x08, 0, 1, 0}));
    // Inverted lines: their coils and inputs are ON at the low level; the bytes stay the
    // board's. The safe state's cause is register 6.
    state.invert[0] = 0x11;
    // The inversion is an exclusive or on the bits: J1's 0x0F with 0x11 gives 0x1E, and J2's 0x05
    // with 0x09 gives 0x0C. For the inputs, 0xA5 becomes 0xB4 and 0x0C becomes 0x05. The strings
    // below are these bytes, lowest bit first.
    state.invert[1] = 0x09;
    state.safe = SAFE_WATCHDOG;
    // The same mapping is filled again, so values left from the first filling must be overwritten.
    fill_mapping(state, mapping);
    coils.clear();
    inputs.clear();
    for (int i = 0; i < COIL_COUNT; ++i) {
        coils += char('0' + mapping->tab_bits[i]);
        inputs += char('0' + mapping->tab_input_bits[i]);
    }
    EXPECT_EQ(coils, "011110000011");
    EXPECT_EQ(inputs, "001011011010");
    EXPECT_EQ(mapping->tab_registers[0], 0x0F);
    EXPECT_EQ(mapping->tab_input_registers[0], 0xA5);
    EXPECT_EQ(mapping->tab_input_registers[6], SAFE_WATCHDOG);
    // The counts, high word first; an output line's is 0 whatever the table holds.
    state.counts.count[0][4] = 0x12345678;
    // 70000 doesn't fit in 16 bits: the high word is 1 and the low word 70000 - 65536 = 4464.
    state.counts.count[1][3] = 70000;
    state.counts.count[0][0] = 9;
    fill_mapping(state, mapping);
    const struct {
        int address;
        uint16_t word;
    } words[] = {{7, 0}, {8, 0}, {15, 0x1234}, {16, 0x5678}, {29, 1}, {30, 70000 - 65536}};
    for (const auto &word : words)
        EXPECT_EQ(mapping->tab_input_registers[word.address], word.word) << word.address;
    // Reset coils read as 0 even while counts are nonzero, because they are commands and hold no
    // state.
    for (int coil = RESET_COIL; coil < COIL_TABLE; ++coil)
        EXPECT_EQ(mapping->tab_bits[coil], 0) << coil;
    // An absent board still has its mapping filled: the presence register drops to 0 while the
    // pull-up register goes on following the state.
    state.present = false;
    state.pullup = 0x00;
    fill_mapping(state, mapping);
    EXPECT_EQ(mapping->tab_input_registers[4], 1) << "pull-ups on";
    EXPECT_EQ(mapping->tab_input_registers[5], 0) << "absent";
    // The null check is the one assertion that leaves this test early, so the mapping is freed
    // even after a failed expectation.
    modbus_mapping_free(mapping);
}

// A folder of the test's own for state files.
struct Units : ::testing::Test {
    std::string folder, file;

    void SetUp() override
    {
        // mkdtemp writes the folder's name over the Xs, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/kestrumd-units-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        file = folder + "/modbus-units";
        // The units are held by the module and not by an object, so they outlive a test unless
        // they are cleared.
        clear_units();
    }

    void TearDown() override
    {
        clear_units();
        // Gives the owner full access again first, since an ordinary user can't empty a folder
        // without write permission.
        chmod(folder.c_str(), 0700);
        std::system(("rm -rf " + folder).c_str());
    }

    // Reads the state file as it is on disk. A file that can't be opened gives an empty string.
    std::string text()
    {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    void write(const std::string &text)
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before start_units reads it. Earlier contents are replaced.
        std::ofstream(file) << text;
    }

    // Looks a unit up without counting as a sighting of its board, unlike unit_of_board, which may
    // hand out a unit. A dash stands for no board.
    std::string board_of(uint8_t unit)
    {
        std::string name;
        return board_of_unit(unit, name) ? name : "-";
    }
};

BoardSetting fixed(const char *name, uint8_t unit)
{
    BoardSetting board;
    board.name = name;
    board.unit = unit;
    return board;
}

TEST_F(Units, BoardsGetUnitsInTheOrderFirstSeenKeptAcrossARestart)
{
    // F1 holds unit 2 from here on, before it is seen, so the units given out have to step over
    // it.
    start_units({fixed("F1", 2)}, file);
    EXPECT_EQ(unit_of_board("B"), 1);
    EXPECT_EQ(unit_of_board("F1"), 2);
    EXPECT_EQ(unit_of_board("A"), 3) << "2 is fixed";
    EXPECT_EQ(unit_of_board("B"), 1) << "seen again";
    // Asking for B again kept its unit but made it the latest seen, so A's line now comes first.
    EXPECT_NE(text().find("3 A\n1 B\n"), std::string::npos) << "seen longest ago first: " << text();
    EXPECT_EQ(text().find("F1"), std::string::npos) << "a fixed unit is the file's to keep";
    // A nonzero result from access means the name is gone: the text is written beside the state
    // file and then moved over it.
    EXPECT_NE(access((file + ".new").c_str(), F_OK), 0) << "the new file was renamed";

    // The next start: seen the other way round, each keeps its unit.
    clear_units();
    // A is asked for first this time. Without the file it would get 1, the lowest free unit, so
    // getting 3 shows it was remembered.
    start_units({fixed("F1", 2)}, file);
    EXPECT_EQ(unit_of_board("A"), 3);
    EXPECT_EQ(unit_of_board("B"), 1);
    EXPECT_EQ(unit_of_board("C"), 4);
    // 5 is a valid unit that nobody has; 0, 248 and 255 lie outside 1 to 247.
    for (uint8_t unit : {0, 5, 248, 255})
        EXPECT_EQ(board_of(unit), "-") << int(unit);
    EXPECT_EQ(board_of(3), "A");
}

TEST_F(Units, AFixedUnitWinsOverOneRemembered)
{
    write("# a comment\n1 A\n2 B\n3 C\n");
    // Both fixed units clash with the file: B is remembered at 2 but fixed at 7, and D is fixed at
    // A's remembered 1. D gets its unit without having been seen.
    start_units({fixed("B", 7), fixed("D", 1)}, file);
    EXPECT_EQ(board_of(1), "D") << "fixed";
    EXPECT_EQ(board_of(2), "-") << "B's remembered unit is let go";
    EXPECT_EQ(unit_of_board("B"), 7);
    EXPECT_EQ(unit_of_board("C"), 3);
    EXPECT_EQ(unit_of_board("A"), 2) << "its unit was D's: the lowest free one";
    // SIGHUP takes B's fixed unit away: B keeps 7 as remembered.
    set_fixed_units({fixed("D", 1)});
    EXPECT_EQ(unit_of_board("B"), 7);
    EXPECT_NE(text().find("7 B\n"), std::string::npos) << text();
}

// SIGHUP fixes a unit that another board holds: that board gets the lowest free unit at once,
// kept in the file, as does one whose unit two fixed ones swap.
TEST_F(Units, AUnitFixedAtSighupMovesTheBoardThatHeldIt)
{
    start_units({}, file);
    EXPECT_EQ(unit_of_board("A"), 1);
    EXPECT_EQ(unit_of_board("B"), 2);
    EXPECT_EQ(unit_of_board("C"), 3);
    // A moves from 1 to 2, which frees 1 just as B loses 2. The lookups below don't ask for B's
    // unit, so the move must have happened inside this call.
    set_fixed_units({fixed("A", 2)});
    EXPECT_EQ(board_of(2), "A");
    EXPECT_EQ(board_of(1), "B") << "the lowest free one, at once";
    EXPECT_EQ(board_of(3), "C");
    EXPECT_EQ(text().find("2 A\n"), std::string::npos) << "a fixed unit is not remembered";
    EXPECT_NE(text().find("1 B\n"), std::string::npos) << text();
    // B goes from 1 to 3 and C from 3 to 1, each taking the unit the other holds. A is no longer
    // in the list but keeps 2, which nobody else claims.
    set_fixed_units({fixed("B", 3), fixed("C", 1)});
    EXPECT_EQ(board_of(1), "C");
    EXPECT_EQ(board_of(2), "A") << "remembered now that its fixed unit went";
    EXPECT_EQ(board_of(3), "B");
}

// With every unit taken, a new board gets the unit of the board seen longest ago that is
// neither fixed nor there; that order is the file's, so it holds across a restart.
TEST_F(Units, WithNoneFreeTheUnitOfTheBoardSeenLongestAgoIsTakenBack)
{
    start_units({fixed("F", 1)}, file);
    // Fills units 2 to 247 so that the number in a board's name is its unit. ASSERT stops at the
    // first mismatch, since the later ones would be wrong too.
    for (int n = 2; n <= LAST_UNIT; ++n)
        ASSERT_EQ(unit_of_board("B" + std::to_string(n)), n);
    // 0 is the answer for no unit: a board that is still there doesn't lose its own to a newcomer.
    EXPECT_EQ(unit_of_board("N1"), 0) << "every board is there";
    // Leaving doesn't give a unit up; it just lets the unit be taken back when none is free.
    for (int n = 2; n <= LAST_UNIT; ++n)
        board_left("B" + std::to_string(n));
    EXPECT_EQ(unit_of_board("B2"), 2) << "seen again: now the last";
    // B2 has to leave again, or it would be passed over for being there and the order of sighting
    // would not be tested.
    board_left("B2");
    EXPECT_EQ(unit_of_board("N1"), 3) << "B3 was seen longest ago";
    EXPECT_EQ(board_of(2), "B2");
    EXPECT_EQ(board_of(1), "F") << "a fixed unit is never taken";
    clear_units();
    // No board has been seen since this start, so each remembered one may lose its unit. N1 took
    // over 3 as the latest seen, which leaves B4 as the oldest.
    start_units({fixed("F", 1)}, file);
    EXPECT_EQ(unit_of_board("N2"), 4) << "after the restart: B4 now\n" << text();
}

TEST_F(Units, ABadLineOfTheFileIsLeftOut)
{
    // The lines left out have a unit that is no number, units outside 1 to 247, a slash in the
    // name, no name, a unit already taken and a word too many. The good line after them must still
    // be read.
    write("1 A\nx B\n0 C\n248 D\n2 a/b\n2\n1 E\n2 F extra\n3 G\n");
    start_units({}, file);
    EXPECT_EQ(board_of(1), "A");
    // Three lines name unit 2 and none is valid, so it stays free and goes to E below.
    EXPECT_EQ(board_of(2), "-");
    EXPECT_EQ(board_of(3), "G");
    EXPECT_EQ(unit_of_board("E"), 2) << "its line named A's unit";
}

// The new file can't be made (a folder has its name, which stops root too): the old file is
// left whole and the units hold in memory.
TEST_F(Units, AFileThatCantBeWrittenLeavesTheOldOneAndTheUnitsInMemory)
{
    write("1 A\n");
    // Occupies the name of the new file with a folder, so opening it for writing fails whatever
    // the user's rights.
    ASSERT_EQ(mkdir((file + ".new").c_str(), 0700), 0);
    start_units({}, file);
    EXPECT_EQ(unit_of_board("B"), 2);
    EXPECT_EQ(unit_of_board("C"), 3);
    // A is asked for last and still has 1, so the old file was read although it can't be replaced.
    EXPECT_EQ(unit_of_board("A"), 1);
    EXPECT_EQ(board_of(3), "C");
    EXPECT_EQ(text(), "1 A\n");
}

TEST_F(Units, AFolderThatIsNotThereLeavesTheUnitsInMemory)
{
    // The parent folder is missing, so there is nothing to read at the start and nowhere to write
    // later.
    start_units({}, folder + "/none/modbus-units");
    EXPECT_EQ(unit_of_board("A"), 1);
    EXPECT_EQ(unit_of_board("B"), 2);
    EXPECT_EQ(board_of(2), "B");
}

TEST_F(Units, All247AreGivenAndThenNoMore)
{
    start_units({}, "");
    // The units come in rising order from 1, so the last board gets 247. None of these boards
    // leaves, so there is no unit to take back for the next one.
    for (int i = 1; i <= LAST_UNIT; ++i)
        ASSERT_EQ(unit_of_board("b" + std::to_string(i)), i);
    EXPECT_EQ(unit_of_board("late"), 0);
    EXPECT_EQ(board_of(247), "b247");
}

TEST(ModbusSettings, TheSectionAndTheBoardsUnits)
{
    const char *text =
        "[modbus]\n"
        "enabled = yes\n"
        "listen = [::1]:1502\n"
        "max_clients = 5\n"
        "idle_timeout = 2\n"
        "state_file = /tmp/units\n"
        "write_config = on\n"
        "[mqtt]\n"
        "enabled = false\n"
        "[board 0001]\n"
        "unit = 17\n";
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text(text, "k.conf", settings, error)) << error;
    // An empty command line must leave the file's settings as they are; the checks below look at
    // the result of both steps.
    ASSERT_TRUE(apply_command_line(CommandLine(), settings, error)) << error;
    EXPECT_TRUE(settings.modbus);
    EXPECT_FALSE(settings.mqtt);
    // The brackets mark where an IPv6 address ends and the port begins; they are not part of the
    // host.
    EXPECT_EQ(settings.modbus_host, "::1");
    EXPECT_EQ(settings.modbus_port, 1502);
    EXPECT_EQ(settings.modbus_clients, 5u);
    EXPECT_EQ(settings.modbus_idle_s, 2u);
    EXPECT_EQ(settings.modbus_state_file, "/tmp/units");
    EXPECT_TRUE(settings.modbus_write_config);
    ASSERT_EQ(settings.board_settings.size(), 1u);
    EXPECT_EQ(settings.board_settings[0].unit, 17);

    DaemonSettings defaults;
    ASSERT_TRUE(read_settings_text("", "k.conf", defaults, error));
    EXPECT_FALSE(defaults.modbus) << "no listener unless asked for";
    EXPECT_TRUE(defaults.mqtt);
    EXPECT_EQ(defaults.modbus_host, "127.0.0.1");
    // 0 stands for a port that was not given, which keeps it apart from one that was set.
    EXPECT_EQ(defaults.modbus_port, 0) << "502, or 1502";
    EXPECT_FALSE(defaults.modbus_write_config);
    EXPECT_EQ(defaults.modbus_state_file, DEFAULT_MODBUS_STATE_FILE);
}

TEST(ModbusSettings, ABadValueIsRefusedWithItsLine)
{
    const struct {
        const char *text, *error;
    } cases[] = {
        {"[modbus]\nenabled = maybe\n", "2: enabled is true or false"},
        {"[modbus]\nlisten = host:0\n", "2: 'host:0' is not HOST or HOST:PORT"},
        {"[modbus]\nlisten = ::1\n", "2: '::1' is not HOST or HOST:PORT"},
        {"[modbus]\nmax_clients = 0\n", "2: max_clients is 1 to 1000"},
        {"[modbus]\nidle_timeout = 0\n", "2: idle_timeout is seconds, 1 to 86400"},
        {"[modbus]\nstate_file = units\n", "2: state_file is an absolute path"},
        {"[modbus]\nwrite_config = 2\n", "2: write_config is true or false"},
        {"[modbus]\nport = 502\n", "2: [modbus] has no setting 'port'"},
        {"[mqtt]\nenabled = sometimes\n", "2: enabled is true or false"},
        {"[board A]\nunit = 0\n", "2: unit is 1 to 247"},
        {"[board A]\nunit = 255\n", "2: unit is 1 to 247"},
        {"[board A]\nunit = 3\n[board B]\nlabel = b\nunit = 3\n",
         "5: unit 3 is board A's already"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DaemonSettings settings;
        std::string error;
        EXPECT_FALSE(read_settings_text(c.text, "k.conf", settings, error));
        // The name passed to the reader comes before the line number, so the table can leave it
        // out.
        EXPECT_EQ(error, std::string("k.conf:") + c.error);
    }
}

// Takes the words by value because the parser wants writable char pointers. They point into this
// copy, which is gone after the return, so the CommandLine must not keep any of them.
CommandLine parse(std::vector<std::string> words, std::string &error, bool &parsed)
{
    std::vector<char *> arguments;
    for (std::string &word : words)
        arguments.push_back(&word[0]);
    CommandLine line;
    // The list holds the options without a program name in front. With no words the count is 0 and
    // data() may be null.
    parsed = parse_command_line(int(arguments.size()), arguments.data(), line, error);
    return line;
}

TEST(ModbusSettings, TheOptions)
{
    // The command line wins over the file: --modbus=[::] replaces a listen of x:7 whole, so the
    // port goes back to 0 and not to 7. Naming an address also switches Modbus on, while
    // --no-modbus beats an enabled = true.
    const struct {
        std::vector<std::string> words;
        const char *file;
        bool good;
        const char *error;
        bool modbus, mqtt;
        const char *host;
        uint16_t port;
    } cases[] = {
        {{"--modbus", "0.0.0.0:1502"}, "", true, "", true, true, "0.0.0.0", 1502},
        {{"--modbus=[::]"}, "[modbus]\nlisten = x:7\n", true, "", true, true, "::", 0},
        {{"--no-modbus"}, "[modbus]\nenabled = true\n", true, "", false, true, "127.0.0.1", 0},
        {{"--modbus", "h", "--no-mqtt"}, "", true, "", true, false, "h", 0},
        {{}, "[modbus]\nenabled = true\n[mqtt]\nenabled = no\n", true, "", true, false,
         "127.0.0.1", 0},
        {{"--no-mqtt", "--no-http"}, "", false,
         "MQTT, Modbus and HTTP are all off: nothing would serve the boards",
         false, false, "", 0},
        {{"--modbus", "a:b:c"}, "", false, "--modbus: 'a:b:c' is not HOST or HOST:PORT", false,
         false, "", 0},
        {{"--no-mqtt=1"}, "", false, "--no-mqtt takes no value", false, false, "", 0},
    };
    for (const auto &c : cases) {
        // The row without options is known by its file text instead, as it has no first word to
        // show.
        SCOPED_TRACE(c.words.empty() ? c.file : c.words[0]);
        std::string error;
        bool parsed = false;
        const CommandLine line = parse(c.words, error, parsed);
        DaemonSettings settings;
        bool good = parsed;
        if (good) {
            // The file texts in the table are all valid, so a failure here is not one of the
            // expected refusals and ends the test.
            ASSERT_TRUE(read_settings_text(c.file, "k.conf", settings, error)) << error;
            // Applied after the file has been read, which is what lets an option override a
            // setting.
            good = apply_command_line(line, settings, error);
        }
        EXPECT_EQ(good, c.good);
        if (!c.good) {
            EXPECT_EQ(error, c.error);
            // A refused row's remaining columns are fillers, so the settings are not compared.
            continue;
        }
        EXPECT_EQ(settings.modbus, c.modbus);
        EXPECT_EQ(settings.mqtt, c.mqtt);
        EXPECT_EQ(settings.modbus_host, c.host);
        EXPECT_EQ(settings.modbus_port, c.port);
    }
}

}  // namespace

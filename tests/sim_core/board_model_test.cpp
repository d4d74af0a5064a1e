// The board model natively, as every way in meets it: the replies to each command, the
// reports before a reply, what gets no reply, the settings and the report descriptor that the
// driver level and the USB gadget declare.
#include "board_model.h"

#include <gtest/gtest.h>

namespace {

// Reply byte 63 sits at report index 64 because index 0 holds the report ID. That is the last byte
// of a 65-byte report, but not of the 80-byte ones some tests ask for.
constexpr size_t ECHO = 1 + 63;

// An output report of length bytes: report ID 0, the code, then report bytes as listed.
Report output_report(size_t length, uint8_t code, std::vector<std::pair<size_t, uint8_t>> bytes)
{
    // Bytes that no caller lists stay 0, the echo among them, so a test that needs another echo
    // sets it itself.
    Report report(length, 0);
    report[1] = code;
    for (const auto &byte : bytes)
        report.at(byte.first) = byte.second;
    return report;
}

// Empty settings leave the defaults in force. A refused string fails the test without stopping it,
// and the message is the model's own error text.
BoardModel model_of(const std::string &settings)
{
    BoardModel model;
    std::string error;
    EXPECT_TRUE(apply_settings(settings, model, error)) << error;
    return model;
}

} // namespace

TEST(SimModel, EachCommandIsAnsweredAtItsReplyBytes)
{
    // Report byte = command or reply byte + 1.
    struct Case {
        const char *what, *settings;
        uint8_t code;
        std::vector<std::pair<size_t, uint8_t>> command, reply;
    } const cases[] = {
        {"port I/O, all inputs with pull-ups", "", 0x20, {{3, 0x55}, {5, 0x0A}},
         {{2, 0xFF}, {3, 0x0F}}},
        {"port I/O, outputs read back and driven inputs",
         "j1dir=0xF0 j1_drive=0xF0 j1_level=0xA0 j2dir=0x0C", 0x20, {{3, 0x05}, {5, 0x03}},
         {{2, 0xA5}, {3, 0x0F}}},
        {"port I/O, pull-ups off", "pullup=0x01", 0x20, {}, {{2, 0x00}, {3, 0x00}}},
        {"read configuration", "pullup=0x02 j1dir=0x3C j2dir=0xF5", 0xF8, {},
         {{3, 0x02}, {6, 0x3C}, {7, 0xF5}}},
        {"write configuration carries filler", "", 0xF9, {{3, 0x01}}, {{3, 0x83}}},
        {"another code: the code and the echo", "", 0x77, {}, {{2, 0x82}}},
    };
    // In the second row, j1dir=0xF0 makes the upper four J1 lines inputs, driven to 0xA0, while
    // the lower four read back the 0x05 just sent: 0xA5. On J2, inputs 2 and 3 are pulled high
    // (0x0C) and outputs 0 and 1 return 0x03: 0x0F.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model per row, so that no levels or pending configuration carry over from the
        // row before.
        BoardModel model = model_of(c.settings);
        Report output = output_report(65, c.code, c.command);
        // Nonzero, so a reply that merely left this byte at 0 would fail.
        output[ECHO] = 0x5A;
        std::vector<Report> replies;
        answer_report(output, 0, model, replies);
        // Fatal on purpose: the next line would index an empty list.
        ASSERT_EQ(replies.size(), 1u);
        const Report &reply = replies[0];
        ASSERT_EQ(reply.size(), 65u);
        EXPECT_EQ(reply[0], 0);
        EXPECT_EQ(reply[1], c.code);
        EXPECT_EQ(reply[ECHO], 0x5A);
        // Only the listed bytes are compared; a row says nothing about the rest of its reply.
        for (const auto &byte : c.reply)
            EXPECT_EQ(reply[byte.first], byte.second) << "report byte " << byte.first;
    }
}

TEST(SimModel, AWrittenConfigurationWaitsForThePlug)
{
    BoardModel model;
    std::vector<Report> replies;
    answer_report(output_report(65, 0xF9, {{3, 0x01}, {6, 0x33}, {7, 0x05}}), 0, model, replies);
    answer_report(output_report(65, 0xF8, {}), 0, model, replies);
    // Each call replaces the list, so at(0) is the answer to the read just made. The write's own
    // reply would show 0x83 here.
    EXPECT_EQ(replies.at(0)[3], 0x00);
    EXPECT_EQ(replies.at(0)[6], 0xFF);
    EXPECT_EQ(model.pending_j1dir, 0x33);
    // Stands for the replug: only now do the pending values become the ones a read reports.
    apply_pending_config(model);
    answer_report(output_report(65, 0xF8, {}), 0, model, replies);
    EXPECT_EQ(replies.at(0)[3], 0x01);
    EXPECT_EQ(replies.at(0)[6], 0x33);
    EXPECT_EQ(replies.at(0)[7], 0x05);
    // -1 means that nothing is pending; it lies outside the byte range, so a written 0 still
    // counts as a value.
    EXPECT_EQ(model.pending_pullup, -1);
}

TEST(SimModel, WrongEchoReportsComeBeforeTheReply)
{
    BoardModel model = model_of("bad_echo=3 inlen=80");
    Report output = output_report(65, 0x20, {});
    output[ECHO] = 0x11;
    std::vector<Report> replies;
    answer_report(output, 0, model, replies);
    // Three reports with a wrong echo, then the real reply.
    ASSERT_EQ(replies.size(), 4u);
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].size(), 80u);
        EXPECT_EQ(replies[i][1], 0x20);
        // Compares two truth values: the last report must carry the echo, and the earlier ones
        // must not.
        EXPECT_EQ(replies[i][ECHO] == 0x11, i == 3) << "report " << i;
    }
}

TEST(SimModel, ReplyTwiceSendsTheReplyAgainRightBehindIt)
{
    for (const char *settings : {"reply_twice=1", "reply_twice=1 bad_echo=2 inlen=80"}) {
        SCOPED_TRACE(settings);
        BoardModel model = model_of(settings);
        std::vector<Report> replies;
        answer_report(output_report(65, 0x20, {{2, 0x3C}}), 0, model, replies);
        // The reply and its repeat follow the wrong-echo reports: with bad_echo=2 that makes four.
        ASSERT_EQ(replies.size(), size_t(model.bad_echo) + 2);
        EXPECT_EQ(replies[replies.size() - 2], replies.back());
        EXPECT_EQ(replies.back()[ECHO], 0x00);
        EXPECT_EQ(replies.back().size(), size_t(model.inlen));
    }
}

TEST(SimModel, AStrayReportCarriesTheInputsNowUnderAnotherEcho)
{
    // The program's commands all carry echo 0: a stray must never pass for a reply.
    EXPECT_NE(STRAY_ECHO, 0);
    struct Case {
        const char *settings;
        int64_t now_us;
        size_t length;
        uint8_t j1, j2;
    } const cases[] = {
        {"stray_ms=10", 0, 65, 0xFF, 0x0F},
        {"stray_ms=10 j1dir=0x0F j1_drive=0x0F j1_level=0x05 pullup=1 inlen=80", 0, 80, 0x05,
         0x00},
        {"stray_ms=10 animate=100 j1_drive=0xFF j2_drive=0x0F", 300 * 1000, 65, 0x08, 0x08},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        const BoardModel model = model_of(c.settings);
        Report stray;
        stray_report(model, c.now_us, stray);
        ASSERT_EQ(stray.size(), c.length);
        EXPECT_EQ(stray[0], 0) << "report ID";
        EXPECT_EQ(stray[1], 0x20) << "a port I/O reply's code";
        EXPECT_EQ(stray[2], c.j1);
        EXPECT_EQ(stray[3], c.j2);
        EXPECT_EQ(stray[ECHO], STRAY_ECHO);
        // Bytes 0 to 3 and the echo are checked above; in an 80-byte report this also covers the
        // bytes behind the echo.
        for (size_t j = 4; j < stray.size(); ++j)
            if (j != ECHO) {
                EXPECT_NE(stray[j], 0) << "filler at report byte " << j;
            }
    }
    // Output lines read back the levels last sent.
    BoardModel model = model_of("stray_ms=10 j1dir=0x0F");
    std::vector<Report> replies;
    answer_report(output_report(65, 0x20, {{3, 0xA0}}), 0, model, replies);
    Report stray;
    stray_report(model, 0, stray);
    // The upper four lines are outputs holding 0xA0, the lower four are inputs pulled high: 0xA0 |
    // 0x0F.
    EXPECT_EQ(stray[2], 0xAF);
    // A board of short reports sends its inlen bytes, the echo cut off with the rest.
    stray_report(model_of("inlen=8"), 0, stray);
    EXPECT_EQ(stray.size(), 8u);
}

TEST(SimModel, ReportsOfTheWrongLengthOrIdGetNoReply)
{
    // outlen counts the report ID, so 72 bytes in all is the one length accepted here.
    BoardModel model = model_of("outlen=72");
    std::vector<Report> replies;
    for (const Report &output :
         {output_report(65, 0x20, {}), output_report(73, 0x20, {}), output_report(1, 0x20, {})}) {
        answer_report(output, 0, model, replies);
        EXPECT_TRUE(replies.empty()) << output.size() << " bytes";
    }
    // The length is right this time, so only the ID can be the reason for the silence.
    Report with_id = output_report(72, 0x20, {});
    with_id[0] = 1;
    answer_report(with_id, 0, model, replies);
    EXPECT_TRUE(replies.empty());
    // The same model still answers a proper report, so the refusals left it working.
    answer_report(output_report(72, 0x20, {}), 0, model, replies);
    EXPECT_EQ(replies.size(), 1u);
}

TEST(SimModel, AnimatedInputsWalkOneHighLine)
{
    BoardModel model = model_of("animate=100 j1_drive=0xFF j2_drive=0x0F");
    int j1 = 0, j2 = 0;
    port_inputs(model, 0, j1, j2);
    EXPECT_EQ(j1, 0x01);
    EXPECT_EQ(j2, 0x01);
    port_inputs(model, 500 * 1000, j1, j2);
    EXPECT_EQ(j1, 0x20);
    EXPECT_EQ(j2, 0x02);
}

TEST(SimModel, SettingsApplyAllOrNothing)
{
    struct Case {
        const char *settings, *error;
    } const refused[] = {
        {"vid=0x10000", "bad value in 'vid=0x10000'"},
        {"pullup=1 nothing=2", "unknown setting 'nothing=2'"},
        {"pid", "unknown setting 'pid'"},
        {"delay_ms=ten", "bad value in 'delay_ms=ten'"},
        {"short_write=65", "short_write and short_read must stay below outlen and inlen"},
        {"stray_ms=-1", "bad value in 'stray_ms=-1'"},
        {"stall_out=2", "bad value in 'stall_out=2'"},
    };
    for (const Case &c : refused) {
        BoardModel model;
        std::string error;
        EXPECT_FALSE(apply_settings(c.settings, model, error)) << c.settings;
        EXPECT_EQ(error, c.error);
        // The row "pullup=1 nothing=2" is the telling one: its first setting is valid, yet must
        // not survive the failure of the second.
        EXPECT_EQ(model.pullup, 0x00) << "changed by " << c.settings;
    }
    BoardModel model;
    std::string error;
    // One character too many: 126 is the longest serial accepted, which is also as many UTF-16
    // units as a USB string descriptor can hold.
    EXPECT_FALSE(apply_settings("serial=" + std::string(127, 'x'), model, error));
    EXPECT_EQ(model.serial, "0001");
    // Numbers are taken in hexadecimal with 0x and in decimal without.
    EXPECT_TRUE(apply_settings("vid=0x046D pid=1234 product=other serial=" +
                                   std::string(126, 'x'), model, error)) << error;
    EXPECT_EQ(model.vid, 0x046D);
    EXPECT_EQ(model.pid, 1234);
    EXPECT_EQ(model.product, "other");
}

TEST(SimModel, ReportDescriptorDeclaresBothLengths)
{
    // Both counts are 0x40: the default 65 bytes less the report ID, which the descriptor does not
    // count.
    const Report board = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                          0xFF, 0x00, 0x75, 0x08, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,
                          0x09, 0x02, 0x95, 0x40, 0x91, 0x02, 0xC0};
    EXPECT_EQ(report_descriptor(BoardModel()), board);

    // A count past 255 takes two bytes; a length of 1 (the ID alone) declares no report.
    const Report longer = report_descriptor(model_of("inlen=301 outlen=1"));
    // 301 less the ID is 300, or 0x012C, written low byte first behind 0x96, the two-byte form of
    // 0x95. The collection closes right after the input item, as there is no output report.
    const Report tail = {0x09, 0x01, 0x96, 0x2C, 0x01, 0x81, 0x02, 0xC0};
    // Without this check, stepping back from the end could land before the start of a descriptor
    // that is too short.
    ASSERT_GE(longer.size(), tail.size());
    EXPECT_EQ(Report(longer.end() - long(tail.size()), longer.end()), tail);
}

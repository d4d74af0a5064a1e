// The four status lines rendered from PortState into the panel's static texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "panel_ids.h"
#include "panel_state.h"
#include "status_lines.h"

namespace {

// Counted in characters: label and colon 7, hex value 4, bits in brackets 10, which makes the 21
// of the J1 line. The space and the pull-up word with its colon and value add 8.
constexpr size_t J2_CONFIG_LENGTH = 29;
constexpr size_t J1_CONFIG_LENGTH = 21;
// The same 21 characters, then a space, the input label with its colon (3) and a second value
// (14).
constexpr size_t VALUE_LENGTH = 39;
constexpr uint32_t BYTE_VALUES = 256;

std::wstring bits_of(uint32_t value)
{
    // One more than the eight digits, for the terminating zero the conversion to std::wstring
    // relies on.
    wchar_t text[BIT_TEXT_LENGTH + 1];
    format_bits8(value, text);
    return text;
}

// The last two cases have bits above the low byte: 0x1FE must give the digits of 0xFE, and
// 0xFFFFFF00 eight zeros.
TEST(FormatBits8, BitSevenFirstAndOnlyTheLowByte)
{
    const struct {
        uint32_t value;
        const wchar_t *text;
    } cases[] = {
        {0x00, L"00000000"}, {0xFF, L"11111111"}, {0x80, L"10000000"}, {0x01, L"00000001"},
        {0xAB, L"10101011"}, {0xA5, L"10100101"}, {0x0F, L"00001111"}, {0xF3, L"11110011"},
        {0x1FE, L"11111110"}, {0xFFFFFF00, L"00000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bits_of(c.value), c.text) << "value 0x" << std::hex << c.value;
}

TEST(FormatBits8, EveryByteReadsBackAsBinary)
{
    for (uint32_t value = 0; value < BYTE_VALUES; ++value) {
        const std::wstring text = bits_of(value);
        // Checked before the conversion because stoul would also accept a text without its leading
        // zeros.
        ASSERT_EQ(text.size(), static_cast<size_t>(BIT_TEXT_LENGTH));
        EXPECT_EQ(std::stoul(text, nullptr, 2), value);
    }
}

INT_PTR CALLBACK idle_proc(HWND, UINT message, WPARAM, LPARAM)
{
    // TRUE for WM_INITDIALOG lets the dialog manager set the focus itself; every other message is
    // left to it.
    return message == WM_INITDIALOG;
}

// The panel's own template, with a procedure that does nothing, as a stage for the lines.
class StatusLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel_ = CreateDialogParamW(GetModuleHandleW(nullptr), L"PIC_DLG", nullptr, idle_proc, 0);
        // A failure here skips the test body but still runs TearDown, which is why that checks
        // panel_ first.
        ASSERT_NE(panel_, nullptr) << "error " << GetLastError();
        // port_state is global, so it is reset to keep one test's values out of the next.
        port_state = PortState{};
    }
    void TearDown() override
    {
        if (panel_)
            DestroyWindow(panel_);
    }
    std::wstring line(int id)
    {
        // Twice the size of a value line, so a line that is too long is seen in full and not cut
        // to the expected length.
        wchar_t text[VALUE_LINE_SIZE * 2];
        GetDlgItemTextW(panel_, id, text, VALUE_LINE_SIZE * 2);
        return text;
    }

    HWND panel_ = nullptr;
};

TEST_F(StatusLinesTest, TemplateCaptionsStandUntilTheFirstRendering)
{
    EXPECT_EQ(line(IDC_TXT_J2_CONFIG), L"J2IO設定");
    EXPECT_EQ(line(IDC_TXT_J1_CONFIG), L"J1IO設定");
    EXPECT_EQ(line(IDC_TXT_J2_VALUES), L"J2IO値");
    EXPECT_EQ(line(IDC_TXT_J1_VALUES), L"J1IO値");
}

TEST_F(StatusLinesTest, ConfigLinesRenderDirectionsAndThePullUpWord)
{
    // Only bit 0 of the pull-up value decides the word: 2 reads as on like 0, and 3 as off like 1.
    const struct {
        uint32_t j2_direction, j1_direction, pullup;
        const wchar_t *j2_line, *j1_line;
    } cases[] = {
        {0x0F, 0xA5, 0, L"J2IO設定:0x0f(00001111) プルアップ:有", L"J1IO設定:0xa5(10100101)"},
        {0xFF, 0x00, 1, L"J2IO設定:0xff(11111111) プルアップ:無", L"J1IO設定:0x00(00000000)"},
        {0xF3, 0xAB, 2, L"J2IO設定:0xf3(11110011) プルアップ:有", L"J1IO設定:0xab(10101011)"},
        {0x00, 0xFF, 3, L"J2IO設定:0x00(00000000) プルアップ:無", L"J1IO設定:0xff(11111111)"},
    };
    for (const auto &c : cases) {
        port_state.j2_direction = c.j2_direction;
        port_state.j1_direction = c.j1_direction;
        port_state.pullup = c.pullup;
        show_config_lines(panel_);
        EXPECT_EQ(line(IDC_TXT_J2_CONFIG), c.j2_line);
        EXPECT_EQ(line(IDC_TXT_J1_CONFIG), c.j1_line);
    }
    EXPECT_EQ(line(IDC_TXT_J2_VALUES), L"J2IO値") << "a settings call touched a value line";
    EXPECT_EQ(line(IDC_TXT_J1_VALUES), L"J1IO値");
}

TEST_F(StatusLinesTest, ValueLinesRenderOutputThenInput)
{
    // J2 input 0xF7 has bits above the four J2 lines; the text shows the whole byte, unmasked.
    const struct {
        uint32_t j2_output, j2_input, j1_output, j1_input;
        const wchar_t *j2_line, *j1_line;
    } cases[] = {
        {0x05, 0x0A, 0xFF, 0x00, L"J2IO出力:0x05(00000101) 入力:0x0a(00001010)",
         L"J1IO出力:0xff(11111111) 入力:0x00(00000000)"},
        {0x0F, 0xF7, 0x3C, 0xAB, L"J2IO出力:0x0f(00001111) 入力:0xf7(11110111)",
         L"J1IO出力:0x3c(00111100) 入力:0xab(10101011)"},
    };
    for (const auto &c : cases) {
        port_state.j2_output = c.j2_output;
        port_state.j2_input = c.j2_input;
        port_state.j1_output = c.j1_output;
        port_state.j1_input = c.j1_input;
        show_value_lines(panel_);
        EXPECT_EQ(line(IDC_TXT_J2_VALUES), c.j2_line);
        EXPECT_EQ(line(IDC_TXT_J1_VALUES), c.j1_line);
    }
    EXPECT_EQ(line(IDC_TXT_J2_CONFIG), L"J2IO設定") << "a values call touched a settings line";
    EXPECT_EQ(line(IDC_TXT_J1_CONFIG), L"J1IO設定");
}

TEST_F(StatusLinesTest, EveryLineHasItsFixedLengthForEveryByte)
{
    for (uint32_t value = 0; value < BYTE_VALUES; ++value) {
        // The complement, for example 0xF0 for 0x0F. One of the two is odd and the other even, so
        // both pull-up words occur during the loop.
        const uint32_t other = BYTE_VALUES - 1 - value;
        port_state = {value, other, value, other, value, value, other};
        show_config_lines(panel_);
        show_value_lines(panel_);
        // ASSERT stops at the first wrong length, so a broken format does not report hundreds of
        // failures.
        ASSERT_EQ(line(IDC_TXT_J2_CONFIG).size(), J2_CONFIG_LENGTH) << "value " << value;
        ASSERT_EQ(line(IDC_TXT_J1_CONFIG).size(), J1_CONFIG_LENGTH) << "value " << value;
        ASSERT_EQ(line(IDC_TXT_J2_VALUES).size(), VALUE_LENGTH) << "value " << value;
        ASSERT_EQ(line(IDC_TXT_J1_VALUES).size(), VALUE_LENGTH) << "value " << value;
    }
}

}  // namespace

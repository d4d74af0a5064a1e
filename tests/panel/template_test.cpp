// The panel's dialog template as stored in the built images, read back field by field.
#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_program.h"
#include "panel_ids.h"

namespace {

// Finds the dialog resource PIC_DLG in two images, walks its binary template from front to back
// and compares what it reads with the constants and the table below. The fixture opens the image
// named by the test parameter and keeps a pointer to the resource's first byte, along with its
// size; two of the tests then move a Reader over those bytes. Names and captions vary in length,
// so a later field is reached by consuming the ones before it in storage order.
constexpr WORD BUTTON_CLASS = 0x0080;
constexpr WORD STATIC_CLASS = 0x0082;
constexpr WORD ORDINAL_MARK = 0xFFFF;
constexpr LANGID TEMPLATE_LANGUAGE = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409
constexpr DWORD PANEL_STYLE = 0x00CA0040;
// Sizes LAYOUT: with a row too few the table would still compile, but end in a zeroed row with a
// null caption.
constexpr int CONTROL_COUNT = 45;
const wchar_t PANEL_CAPTION[] = L"I/Oボードサンプル";
constexpr WORD FONT_POINTS = 8;
// The closing 0 is needed because the face is compared as a null-terminated string.
const wchar_t FONT_FACE[] = {0xFF2D, 0xFF33, 0x0020, 0x660E, 0x671D, 0};

// Styles are compared whole: 0x50000000 is WS_CHILD | WS_VISIBLE, and for buttons the low bits
// pick the type, such as 7 for BS_GROUPBOX.
struct Kind {
    WORD class_ordinal;
    DWORD style;
};
const Kind GROUP_BOX = {BUTTON_CLASS, 0x50000007};
const Kind STATIC_TEXT = {STATIC_CLASS, 0x50000100};
const Kind CHECK_BOX = {BUTTON_CLASS, 0x50000003};
const Kind RADIO_BUTTON = {BUTTON_CLASS, 0x50000009};
const Kind PUSH_BUTTON = {BUTTON_CLASS, 0x50000001};

// Holding the identifier twice makes a changed define in panel_ids.h show up as a mismatch,
// instead of silently changing the expected value too.
struct Row {
    int name_id;     // the identifier as panel_ids.h defines it
    int id;          // the identifier as the layout table gives it
    Kind kind;
    const wchar_t *caption;
    short x, y, cx, cy;
};

// Row i is compared with item i of the template, so order counts as much as values: J2's check
// boxes run from 3 down to 0, J1's from 0 up to 7.
const Row LAYOUT[CONTROL_COUNT] = {
    {IDC_GRP_J2_CONFIG, 100, GROUP_BOX, L"J2入出力設定", 3, 9, 284, 63},
    {IDC_TXT_J2_HINT, 101, STATIC_TEXT, L"入力に設定するビットにチェックを入れてください", 12, 21, 150, 24},
    {IDC_CHK_J2_DIR3, 223, CHECK_BOX, L"3", 12, 42, 30, 27},
    {IDC_CHK_J2_DIR2, 222, CHECK_BOX, L"2", 46, 42, 30, 27},
    {IDC_CHK_J2_DIR1, 221, CHECK_BOX, L"1", 80, 42, 30, 27},
    {IDC_CHK_J2_DIR0, 220, CHECK_BOX, L"0", 114, 42, 30, 27},
    {IDC_CHK_PULLUP, 108, CHECK_BOX, L"プルアップ", 182, 42, 69, 27},
    {IDC_GRP_J1_CONFIG, 102, GROUP_BOX, L"J1入出力設定", 3, 87, 284, 63},
    {IDC_TXT_J1_HINT, 103, STATIC_TEXT, L"入力に設定するビットにチェックを入れてください", 12, 99, 150, 24},
    {IDC_CHK_J1_DIR0, 210, CHECK_BOX, L"0", 12, 120, 30, 27},
    {IDC_CHK_J1_DIR1, 211, CHECK_BOX, L"1", 46, 120, 30, 27},
    {IDC_CHK_J1_DIR2, 212, CHECK_BOX, L"2", 80, 120, 30, 27},
    {IDC_CHK_J1_DIR3, 213, CHECK_BOX, L"3", 114, 120, 30, 27},
    {IDC_CHK_J1_DIR4, 214, CHECK_BOX, L"4", 148, 120, 30, 27},
    {IDC_CHK_J1_DIR5, 215, CHECK_BOX, L"5", 182, 120, 30, 27},
    {IDC_CHK_J1_DIR6, 216, CHECK_BOX, L"6", 216, 120, 30, 27},
    {IDC_CHK_J1_DIR7, 217, CHECK_BOX, L"7", 250, 120, 30, 27},
    {IDC_GRP_J2_STATE, 104, GROUP_BOX, L"J2入出力状態", 3, 159, 284, 42},
    {IDC_CHK_J2_IO3, 123, CHECK_BOX, L"3", 12, 168, 30, 27},
    {IDC_CHK_J2_IO2, 122, CHECK_BOX, L"2", 46, 168, 30, 27},
    {IDC_CHK_J2_IO1, 121, CHECK_BOX, L"1", 80, 168, 30, 27},
    {IDC_CHK_J2_IO0, 120, CHECK_BOX, L"0", 114, 168, 30, 27},
    {IDC_GRP_J1_STATE, 106, GROUP_BOX, L"J1入出力状態", 3, 207, 284, 39},
    {IDC_CHK_J1_IO0, 110, CHECK_BOX, L"0", 12, 216, 30, 27},
    {IDC_CHK_J1_IO1, 111, CHECK_BOX, L"1", 46, 216, 30, 27},
    {IDC_CHK_J1_IO2, 112, CHECK_BOX, L"2", 80, 216, 30, 27},
    {IDC_CHK_J1_IO3, 113, CHECK_BOX, L"3", 114, 216, 30, 27},
    {IDC_CHK_J1_IO4, 114, CHECK_BOX, L"4", 148, 216, 30, 27},
    {IDC_CHK_J1_IO5, 115, CHECK_BOX, L"5", 182, 216, 30, 27},
    {IDC_CHK_J1_IO6, 116, CHECK_BOX, L"6", 216, 216, 30, 27},
    {IDC_CHK_J1_IO7, 117, CHECK_BOX, L"7", 250, 216, 30, 27},
    {IDC_CONNECT, 131, PUSH_BUTTON, L"接続", 290, 7, 96, 33},
    {IDC_SETUP, 132, PUSH_BUTTON, L"設定", 290, 53, 96, 33},
    {IDC_TRANSFER, 133, PUSH_BUTTON, L"送受信", 290, 99, 96, 33},
    {IDC_TRANSFER_STOP, 134, PUSH_BUTTON, L"送受信停止", 290, 146, 96, 27},
    {IDC_DISCONNECT, 135, PUSH_BUTTON, L"切断", 290, 196, 96, 27},
    {IDC_TXT_J2_CONFIG, 301, STATIC_TEXT, L"J2IO設定", 9, 267, 250, 12},
    {IDC_TXT_J1_CONFIG, 302, STATIC_TEXT, L"J1IO設定", 9, 281, 250, 12},
    {IDC_TXT_J2_VALUES, 303, STATIC_TEXT, L"J2IO値", 9, 295, 250, 12},
    {IDC_TXT_J1_VALUES, 304, STATIC_TEXT, L"J1IO値", 9, 309, 250, 12},
    {IDC_GRP_BOARD, 410, GROUP_BOX, L"接続するI/Oボードを選択", 3, 323, 284, 39},
    {IDC_RAD_BOARD0, 400, RADIO_BUTTON, L"0", 12, 337, 28, 23},
    {IDC_RAD_BOARD1, 401, RADIO_BUTTON, L"1", 46, 337, 28, 23},
    {IDC_RAD_BOARD2, 402, RADIO_BUTTON, L"2", 80, 337, 28, 23},
    {IDC_RAD_BOARD3, 403, RADIO_BUTTON, L"3", 114, 337, 28, 23},
};

// Reads the words of a template in order, as DLGTEMPLATE and DLGITEMTEMPLATE lay them out.
struct Reader {
    // The next unread byte; the caller has to keep it inside the resource.
    const BYTE *at;
    // memcpy allows a read at an address that is not aligned for the type.
    WORD word() { WORD w; memcpy(&w, at, 2); at += 2; return w; }
    DWORD dword() { DWORD d; memcpy(&d, at, 4); at += 4; return d; }
    // The cast restores the sign: a stored 0xFFFF reads as -1.
    short coordinate() { return static_cast<short>(word()); }
    // Consumes the terminating 0 as well, leaving the reader on the next field; an empty string
    // takes one word.
    std::wstring text()
    {
        std::wstring s;
        for (WORD c = word(); c; c = word())
            s += static_cast<wchar_t>(c);
        return s;
    }
    // Counts from the template's start: at offset 50 the remainder is 2 and the reader moves 2
    // bytes to 52, while at 52 the outer % 4 turns 4 into 0 and it stays.
    void align_dword(const BYTE *base) { at += (4 - (at - base) % 4) % 4; }
};

// A sz_Or_Ord field: none, an ordinal, or a string.
struct NameOrOrdinal {
    bool is_ordinal;
    WORD ordinal;
    std::wstring name;
};

// Consumes one word for an absent field, two for an ordinal, and the whole string with its
// terminator otherwise.
NameOrOrdinal read_name(Reader &r)
{
    NameOrOrdinal field = {false, 0, L""};
    const BYTE *start = r.at;
    WORD first = r.word();
    if (first == ORDINAL_MARK) {
        field.is_ordinal = true;
        field.ordinal = r.word();
    } else if (first != 0) {
        // The word just read was the string's first character, so step back and read it again as
        // text.
        r.at = start;
        field.name = r.text();
    }
    return field;
}

// Which image the template is read from: the test program itself or the shipped kestrum.exe.
enum class Image { ThisTest, Kestrum };

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in its
// messages.
void PrintTo(Image image, std::ostream *out)
{
    *out << (image == Image::ThisTest ? "this test" : "kestrum.exe");
}

// GetModuleHandleW adds no reference, while LoadLibraryExW does, so just the second handle has to
// be freed.
HMODULE open_image(Image image)
{
    if (image == Image::ThisTest)
        return GetModuleHandleW(nullptr);
    return LoadLibraryExW(beside_this_exe(L"kestrum.exe").c_str(), nullptr,
                          LOAD_LIBRARY_AS_DATAFILE);
}

BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list)
{
    reinterpret_cast<std::vector<WORD> *>(list)->push_back(language);
    // TRUE continues the enumeration; stopping early would hide further languages.
    return TRUE;
}

class TemplateTest : public ::testing::TestWithParam<Image> {
protected:
    void SetUp() override
    {
        module_ = open_image(GetParam());
        ASSERT_NE(module_, nullptr) << "image not found, error " << GetLastError();
        HRSRC found = FindResourceExW(module_, RT_DIALOG, L"PIC_DLG", TEMPLATE_LANGUAGE);
        ASSERT_NE(found, nullptr) << "no PIC_DLG under language 0x0409";
        size_ = SizeofResource(module_, found);
        // The pointer leads into the loaded module and is valid until TearDown frees it; the
        // resource itself needs no release.
        base_ = static_cast<const BYTE *>(LockResource(LoadResource(module_, found)));
        ASSERT_NE(base_, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when module_ may still be null.
        if (module_ && GetParam() == Image::Kestrum)
            FreeLibrary(module_);
    }

    HMODULE module_ = nullptr;
    const BYTE *base_ = nullptr;
    DWORD size_ = 0;
};

TEST_P(TemplateTest, StoredUnderEnglishUsOnly)
{
    std::vector<WORD> languages;
    EnumResourceLanguagesW(module_, RT_DIALOG, L"PIC_DLG", collect_language,
                           reinterpret_cast<LONG_PTR>(&languages));
    EXPECT_EQ(languages, std::vector<WORD>{TEMPLATE_LANGUAGE});
}

TEST_P(TemplateTest, HeaderIsThePlainFormWithTheLayoutsValues)
{
    Reader r = {base_};
    const DWORD style = r.dword();
    // The extended form starts with the words 1, 0xFFFF; the plain one with the style.
    EXPECT_NE(style & 0xFFFF0000, 0xFFFF0000u) << "DIALOGEX form";
    EXPECT_EQ(style, PANEL_STYLE);
    // Spells the number out: 0x00C00000 + 0x00080000 + 0x00020000 + 0x40 = 0x00CA0040.
    EXPECT_EQ(style, static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_SETFONT));
    EXPECT_EQ(r.dword(), 0u) << "extended style";
    EXPECT_EQ(r.word(), CONTROL_COUNT);
    EXPECT_EQ(r.coordinate(), 0);
    EXPECT_EQ(r.coordinate(), 0);
    EXPECT_EQ(r.coordinate(), 400);
    EXPECT_EQ(r.coordinate(), 384);
    NameOrOrdinal menu = read_name(r);
    EXPECT_TRUE(!menu.is_ordinal && menu.name.empty()) << "a menu";
    NameOrOrdinal window_class = read_name(r);
    EXPECT_TRUE(!window_class.is_ordinal && window_class.name.empty()) << "a window class";
    EXPECT_EQ(r.text(), PANEL_CAPTION);
    // The point size and face are present because the style includes DS_SETFONT.
    EXPECT_EQ(r.word(), FONT_POINTS);
    EXPECT_EQ(r.text(), FONT_FACE);
}

TEST_P(TemplateTest, ControlsMatchTheLayoutRowByRow)
{
    Reader r = {base_};
    r.dword();
    r.dword();
    const WORD count = r.word();
    ASSERT_EQ(count, CONTROL_COUNT);
    // Skips x, y, cx and cy, 8 bytes; the reads after it pass the menu, window class, caption,
    // point size and face.
    r.at += 4 * sizeof(short);
    read_name(r);
    read_name(r);
    r.text();
    r.word();
    r.text();

    for (int i = 0; i < CONTROL_COUNT; ++i) {
        const Row &row = LAYOUT[i];
        SCOPED_TRACE(testing::Message() << "control #" << i + 1 << ", identifier " << row.id);
        ASSERT_EQ(row.name_id, row.id) << "panel_ids.h disagrees with the layout";
        // Items start on 4-byte boundaries. A two-character caption makes an item of 18 + 4 + 6 +
        // 2 = 30 bytes, so 2 bytes of padding follow.
        r.align_dword(base_);
        ASSERT_LT(static_cast<DWORD>(r.at - base_), size_);
        EXPECT_EQ(r.dword(), row.kind.style);
        EXPECT_EQ(r.dword(), 0u) << "extended style";
        EXPECT_EQ(r.coordinate(), row.x);
        EXPECT_EQ(r.coordinate(), row.y);
        EXPECT_EQ(r.coordinate(), row.cx);
        EXPECT_EQ(r.coordinate(), row.cy);
        EXPECT_EQ(r.word(), row.id);
        NameOrOrdinal control_class = read_name(r);
        EXPECT_TRUE(control_class.is_ordinal);
        EXPECT_EQ(control_class.ordinal, row.kind.class_ordinal);
        NameOrOrdinal caption = read_name(r);
        EXPECT_FALSE(caption.is_ordinal);
        EXPECT_EQ(caption.name, row.caption);
        // A zero count means no extra bytes lie between this item and the next one's alignment.
        EXPECT_EQ(r.word(), 0) << "creation data";
    }
    // Equality is allowed, since the reader then stands just past the last byte.
    EXPECT_LE(static_cast<DWORD>(r.at - base_), size_);
}

// These become parts of test names, where GoogleTest accepts letters, digits and underscores, so
// the file name with its dot would not do.
std::string image_name(const testing::TestParamInfo<Image> &image)
{
    return image.param == Image::ThisTest ? "ThisTest" : "Kestrum";
}

// Three tests over two images give six runs, each with its own SetUp and TearDown.
INSTANTIATE_TEST_SUITE_P(Images, TemplateTest, ::testing::Values(Image::ThisTest, Image::Kestrum),
                         image_name);

}  // namespace

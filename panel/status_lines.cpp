#include "status_lines.h"

#include "control_windows.h"
#include "panel_ids.h"
#include "panel_state.h"

#include <cwchar>

static const wchar_t J2_CONFIG_FORMAT[] = L"J2IO設定:0x%02x(%ls) プルアップ:%ls";
static const wchar_t J1_CONFIG_FORMAT[] = L"J1IO設定:0x%02x(%ls)";
static const wchar_t J2_VALUES_FORMAT[] = L"J2IO出力:0x%02x(%ls) 入力:0x%02x(%ls)";
static const wchar_t J1_VALUES_FORMAT[] = L"J1IO出力:0x%02x(%ls) 入力:0x%02x(%ls)";
static const wchar_t PULLUP_ON[] = L"有";
static const wchar_t PULLUP_OFF[] = L"無";

// Writes the low 8 bits of value as '0'/'1' characters, bit 7 first.
void format_bits8(uint32_t value, wchar_t (&text)[BIT_TEXT_LENGTH + 1])
{
    for (int i = 0; i < BIT_TEXT_LENGTH; ++i)
        text[i] = (value >> (BIT_TEXT_LENGTH - 1 - i)) & 1 ? L'1' : L'0';
    text[BIT_TEXT_LENGTH] = L'\0';
}

// Replaces the text of one status line, unless it shows that text already: a static repaints
// on every new text, and a steady board would otherwise redraw both value lines every tick.
static void set_line(HWND panel, int id, const wchar_t *text)
{
    HWND line = control_window(panel, id);
    // One character more than the longest line, so a longer text can't read back as equal.
    wchar_t shown[VALUE_LINE_SIZE + 1];
    if (GetWindowTextW(line, shown, VALUE_LINE_SIZE + 1) > 0 && wcscmp(shown, text) == 0)
        return;
    SetWindowTextW(line, text);
}

// Redraws both settings lines; only the J2 line carries the pull-up word.
void show_config_lines(HWND panel)
{
    wchar_t bits[BIT_TEXT_LENGTH + 1];
    wchar_t line[CONFIG_LINE_SIZE];

    format_bits8(port_state.j2_direction, bits);
    const wchar_t *pullup = port_state.pullup & 1 ? PULLUP_OFF : PULLUP_ON;
    swprintf(line, CONFIG_LINE_SIZE, J2_CONFIG_FORMAT, port_state.j2_direction, bits, pullup);
    set_line(panel, IDC_TXT_J2_CONFIG, line);

    format_bits8(port_state.j1_direction, bits);
    swprintf(line, CONFIG_LINE_SIZE, J1_CONFIG_FORMAT, port_state.j1_direction, bits);
    set_line(panel, IDC_TXT_J1_CONFIG, line);
}

// Renders one value line: the output value first, then the input value.
static void show_value_line(HWND panel, int id, const wchar_t *format, uint32_t output,
                            uint32_t input)
{
    wchar_t output_bits[BIT_TEXT_LENGTH + 1];
    wchar_t input_bits[BIT_TEXT_LENGTH + 1];
    wchar_t line[VALUE_LINE_SIZE];
    format_bits8(output, output_bits);
    format_bits8(input, input_bits);
    swprintf(line, VALUE_LINE_SIZE, format, output, output_bits, input, input_bits);
    set_line(panel, id, line);
}

// Redraws both value lines from the last polled levels.
void show_value_lines(HWND panel)
{
    show_value_line(panel, IDC_TXT_J2_VALUES, J2_VALUES_FORMAT, port_state.j2_output,
                    port_state.j2_input);
    show_value_line(panel, IDC_TXT_J1_VALUES, J1_VALUES_FORMAT, port_state.j1_output,
                    port_state.j1_input);
}

// The four status lines at the foot of the panel: port settings and port values from PortState.
#pragma once

#include <windows.h>

#include <cstdint>

constexpr int BIT_TEXT_LENGTH = 8;
constexpr int CONFIG_LINE_SIZE = 32;   // terminator included
constexpr int VALUE_LINE_SIZE = 64;    // terminator included

void format_bits8(uint32_t value, wchar_t (&text)[BIT_TEXT_LENGTH + 1]);
void show_config_lines(HWND panel);
void show_value_lines(HWND panel);

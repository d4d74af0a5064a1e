// Control identifiers of the panel, shared by panel.rc and the code; plain #defines because
// the resource compiler reads no enums. Each row is a consecutive run with bit 0 (or board 0)
// at its lowest identifier, so the controller turns an identifier into a bit by subtraction.
#pragma once

#define IDC_GRP_J2_CONFIG 100
#define IDC_TXT_J2_HINT 101
#define IDC_GRP_J1_CONFIG 102
#define IDC_TXT_J1_HINT 103
#define IDC_GRP_J2_STATE 104
#define IDC_GRP_J1_STATE 106
#define IDC_CHK_PULLUP 108

#define IDC_CHK_J1_IO0 110
#define IDC_CHK_J1_IO1 111
#define IDC_CHK_J1_IO2 112
#define IDC_CHK_J1_IO3 113
#define IDC_CHK_J1_IO4 114
#define IDC_CHK_J1_IO5 115
#define IDC_CHK_J1_IO6 116
#define IDC_CHK_J1_IO7 117

#define IDC_CHK_J2_IO0 120
#define IDC_CHK_J2_IO1 121
#define IDC_CHK_J2_IO2 122
#define IDC_CHK_J2_IO3 123

#define IDC_CONNECT 131
#define IDC_SETUP 132
#define IDC_TRANSFER 133
#define IDC_TRANSFER_STOP 134
#define IDC_DISCONNECT 135

#define IDC_CHK_J1_DIR0 210
#define IDC_CHK_J1_DIR1 211
#define IDC_CHK_J1_DIR2 212
#define IDC_CHK_J1_DIR3 213
#define IDC_CHK_J1_DIR4 214
#define IDC_CHK_J1_DIR5 215
#define IDC_CHK_J1_DIR6 216
#define IDC_CHK_J1_DIR7 217

#define IDC_CHK_J2_DIR0 220
#define IDC_CHK_J2_DIR1 221
#define IDC_CHK_J2_DIR2 222
#define IDC_CHK_J2_DIR3 223

#define IDC_TXT_J2_CONFIG 301
#define IDC_TXT_J1_CONFIG 302
#define IDC_TXT_J2_VALUES 303
#define IDC_TXT_J1_VALUES 304

#define IDC_RAD_BOARD0 400
#define IDC_RAD_BOARD1 401
#define IDC_RAD_BOARD2 402
#define IDC_RAD_BOARD3 403
#define IDC_GRP_BOARD 410

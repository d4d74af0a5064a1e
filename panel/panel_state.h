// The process-wide port model that the controller and the status lines share.
#pragma once

#include "board_commands.h"

// Plain value, zero at start; the controller loads it at connect before anything reads it.
extern PortState port_state;

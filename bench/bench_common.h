// Small helpers shared by the benchmark programs: statistics, CPU time, the simulated board.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

double median_of(std::vector<double> values);
// The p-th percentile (0..100) by nearest rank.
double percentile_of(std::vector<double> values, double p);
// CPU time of the calling thread, user plus kernel, in microseconds (GetThreadTimes).
double thread_cpu_us();
// Cycles of the calling thread (QueryThreadCycleTime), or -1 where the call is missing.
double thread_cycles();
// CPU time of every thread of process pid, user plus kernel, in microseconds (GetThreadTimes
// of each); threads counts them.
double process_cpu_us(DWORD pid, int &threads);
// Starts the simulated board server with one board of these settings; exits on failure.
std::wstring start_board(const char *settings);
// The port I/O command of a tick that sends J1 0xFF and J2 0x0F.
void port_io_command(BYTE (&command)[64]);

// The character of a device path, the platform's own: the link hands a path through unchanged.
#pragma once

#ifdef _WIN32
typedef wchar_t PathChar;   // UTF-16, as SetupAPI reports a path and CreateFileW takes it
#else
typedef char PathChar;      // UTF-8, as the kernel names its device nodes
#endif

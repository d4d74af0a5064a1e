#include "process_figures.h"

#include "child_program.h"

#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <malloc.h>
#include <string>

ProcessFigures process_figures(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory),
                         sizeof memory);
    DWORD api_handles = 0;
    GetProcessHandleCount(process, &api_handles);
    return {memory.WorkingSetSize, memory.PrivateUsage, memory.PagefileUsage, api_handles,
            api_handles ? api_handles : DWORD(handle_count(process))};
}

SIZE_T private_bytes(const ProcessFigures &figures)
{
    return figures.private_usage ? figures.private_usage : figures.pagefile_usage;
}

long handle_count(HANDLE process)
{
    // Wine 8 answers GetProcessHandleCount with 0, and its system-wide handle table query
    // (NtQuerySystemInformation class 16) can crash the wineserver while other processes come
    // and go, taking every test of the run down with it. So each plausible handle value is
    // asked about on its own: Wine hands out the lowest free multiple of 4, so a process's
    // handles stay small. A handle exists where it can be queried (in this process) or
    // duplicated (from another one).
    constexpr ULONG_PTR LAST_VALUE = 16384;
    const bool own = GetProcessId(process) == GetCurrentProcessId();
    long count = 0;
    for (ULONG_PTR value = 4; value <= LAST_VALUE; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (own) {
            DWORD flags;
            count += GetHandleInformation(handle, &flags) != FALSE;
            continue;
        }
        HANDLE copy = nullptr;
        if (DuplicateHandle(process, handle, GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            ++count;
            CloseHandle(copy);
        }
    }
    return count;
}

namespace {

// The C runtime's own allocators, as msvcrt.dll exports them.
struct Allocators {
    decltype(&::malloc) malloc;
    decltype(&::calloc) calloc;
    decltype(&::realloc) realloc;
    decltype(&::free) free;
    decltype(&::_wcsdup) wcsdup;
    decltype(&::_strdup) strdup;
    decltype(&::_msize) msize;
};

Allocators runtime;
std::atomic<long long> owned_bytes;   // every thread of this process allocates through the hooks

// Adds a block's size to the bytes held, or takes it off (sign -1).
void count_block(void *block, int sign)
{
    if (block)
        owned_bytes += sign * static_cast<long long>(runtime.msize(block));
}

void *__cdecl owned_malloc(size_t size)
{
    void *block = runtime.malloc(size);
    count_block(block, 1);
    return block;
}

void *__cdecl owned_calloc(size_t count, size_t size)
{
    void *block = runtime.calloc(count, size);
    count_block(block, 1);
    return block;
}

void *__cdecl owned_realloc(void *old, size_t size)
{
    const long long old_size = old ? static_cast<long long>(runtime.msize(old)) : 0;
    void *block = runtime.realloc(old, size);
    // A failed realloc leaves the old block; one to size 0 frees it.
    if (block || size == 0)
        owned_bytes -= old_size;
    count_block(block, 1);
    return block;
}

void __cdecl owned_free(void *block)
{
    count_block(block, -1);
    runtime.free(block);
}

wchar_t *__cdecl owned_wcsdup(const wchar_t *text)
{
    wchar_t *copy = runtime.wcsdup(text);
    count_block(copy, 1);
    return copy;
}

char *__cdecl owned_strdup(const char *text)
{
    char *copy = runtime.strdup(text);
    count_block(copy, 1);
    return copy;
}

// Looks an export up by name, past every import table.
template <typename Fn> Fn export_of(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// True for a module loaded from this exe's own folder.
bool is_built_here(HMODULE module, const std::wstring &folder)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring file(path, length);
    const size_t end = file.find_last_of(L"\\/") + 1;
    return end == folder.size() && _wcsnicmp(file.c_str(), folder.c_str(), end) == 0;
}

// Routes the C runtime's allocators of this exe and of the DLLs beside it through the hooks.
bool install_owned_hooks()
{
    HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    if (!crt)
        return false;
    runtime = {export_of<decltype(runtime.malloc)>(crt, "malloc"),
               export_of<decltype(runtime.calloc)>(crt, "calloc"),
               export_of<decltype(runtime.realloc)>(crt, "realloc"),
               export_of<decltype(runtime.free)>(crt, "free"),
               export_of<decltype(runtime.wcsdup)>(crt, "_wcsdup"),
               export_of<decltype(runtime.strdup)>(crt, "_strdup"),
               export_of<decltype(runtime.msize)>(crt, "_msize")};
    const struct {
        const void *target, *hook;
    } patches[] = {
        {(void *)runtime.malloc, (void *)owned_malloc}, {(void *)runtime.calloc, (void *)owned_calloc},
        {(void *)runtime.realloc, (void *)owned_realloc}, {(void *)runtime.free, (void *)owned_free},
        {(void *)runtime.wcsdup, (void *)owned_wcsdup}, {(void *)runtime.strdup, (void *)owned_strdup},
    };
    HMODULE modules[256];
    DWORD size = 0;
    if (!runtime.msize || !EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &size))
        return false;
    const std::wstring folder = beside_this_exe(L"");
    bool ok = true;
    for (DWORD i = 0; i < size / sizeof modules[0] && i < 256; ++i) {
        if (!is_built_here(modules[i], folder))
            continue;
        for (const auto &patch : patches)
            ok = patch.target && patch_import_slots(modules[i], patch.target, patch.hook) >= 0 && ok;
    }
    return ok;
}

}  // namespace

bool count_owned_heap()
{
    static const bool installed = install_owned_hooks();
    return installed;
}

long long owned_heap_bytes()
{
    return owned_bytes.load();
}

int patch_import_slots(HMODULE module, const void *target, const void *hook)
{
    if (!module || !target)
        return 0;
    BYTE *base = reinterpret_cast<BYTE *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return 0;
    int patched = 0;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; ++d) {
        for (auto *slot = reinterpret_cast<ULONG_PTR *>(base + d->FirstThunk); *slot; ++slot) {
            if (*slot != reinterpret_cast<ULONG_PTR>(target))
                continue;
            DWORD old;
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
                return -1;
            *slot = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(slot, sizeof *slot, old, &old);
            ++patched;
        }
    }
    return patched;
}

int64_t now_us()
{
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart / frequency.QuadPart * 1000000 +
           counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

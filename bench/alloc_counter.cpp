/*
 * Counts allocation calls on one thread by pointing import-table slots of the exe and msvcrt.dll
 * at hooks, which tally a call and then forward it to the real function. alloc_counters_install
 * fills the real_ pointers and patches the slots, and must succeed before any counting.
 * alloc_counting_start then clears the tallies and names the calling thread, and
 * alloc_counting_stop ends the run and returns a copy. The hooks and the replaced operator new and
 * delete share the depth counter, so that a call made inside another is not counted again.
 */
#include "alloc_counter.h"

#include "process_figures.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using MallocFn = void *(__cdecl *)(size_t);
using CallocFn = void *(__cdecl *)(size_t, size_t);
using ReallocFn = void *(__cdecl *)(void *, size_t);
using FreeFn = void(__cdecl *)(void *);
using WcsdupFn = wchar_t *(__cdecl *)(const wchar_t *);
using StrdupFn = char *(__cdecl *)(const char *);
using HeapAllocFn = LPVOID(WINAPI *)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI *)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeFn = BOOL(WINAPI *)(HANDLE, DWORD, LPVOID);
using LocalAllocFn = HLOCAL(WINAPI *)(UINT, SIZE_T);
using LocalReAllocFn = HLOCAL(WINAPI *)(HLOCAL, SIZE_T, UINT);
using GlobalAllocFn = HGLOBAL(WINAPI *)(UINT, SIZE_T);
using GlobalReAllocFn = HGLOBAL(WINAPI *)(HGLOBAL, SIZE_T, UINT);
using VirtualAllocFn = LPVOID(WINAPI *)(LPVOID, SIZE_T, DWORD, DWORD);

// Real functions that the hooks forward to. The install step fills them before it patches a slot,
// since a hook may run as soon as its slot is written.
MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
WcsdupFn real_wcsdup;
StrdupFn real_strdup;
HeapAllocFn real_heap_alloc;
HeapReAllocFn real_heap_realloc;
HeapFreeFn real_heap_free;
LocalAllocFn real_local_alloc;
LocalReAllocFn real_local_realloc;
GlobalAllocFn real_global_alloc;
GlobalReAllocFn real_global_realloc;
VirtualAllocFn real_virtual_alloc;

volatile DWORD counting_thread;   // 0 while not counting
// Nesting of counted calls on the counting thread. volatile, and the file is built with
// -fno-builtin: GCC otherwise assumes malloc leaves globals alone and moves the update past it.
volatile int depth;
// Plain longs are enough, with no lock: only the counting thread gets past the id check to add to
// them.
long calls[ALLOC_KINDS];
// Slot totals belong to the install step, so starting a new count leaves them alone.
int slots_exe, slots_crt;
constexpr int CALLER_SLOTS = 16;
void *callers[CALLER_SLOTS];   // return addresses of the first counted calls
int caller_count;

// Indexed by AllocKind, so the order must match the enum: entry 13, for example, is
// ALLOC_CRT_HEAP_ALLOC. A new kind needs its name at the same place here.
const char *const KIND_NAMES[ALLOC_KINDS] = {
    "malloc", "calloc", "realloc", "_wcsdup", "_strdup", "operator new",
    "HeapAlloc", "HeapReAlloc", "LocalAlloc", "LocalReAlloc", "GlobalAlloc", "GlobalReAlloc",
    "VirtualAlloc", "msvcrt-internal heap alloc", "msvcrt-internal heap realloc",
    "free", "operator delete", "HeapFree"};

// True on the thread being measured; other threads' calls pass uncounted.
bool on_counting_thread()
{
    // Testing for 0 first spares each hook the thread id lookup while nothing is being counted.
    return counting_thread != 0 && GetCurrentThreadId() == counting_thread;
}

// Counts one call at its outermost layer only, so that new -> malloc -> HeapAlloc counts once.
bool enter(int kind, void *caller)
{
    if (!on_counting_thread())
        return false;
    // Take new int: operator new finds depth 0, counts itself and raises depth to 1. Its malloc
    // finds 1, adds nothing and raises it to 2, and the runtime's heap call under that is passed
    // over by note_crt. One allocation gives one count.
    if (depth == 0) {
        ++calls[kind];
        // Kinds from ALLOC_FREE on release memory and leave no address. Once the 16 places are
        // full, calls still count but their callers are not kept.
        if (kind < ALLOC_FREE && caller_count < CALLER_SLOTS)
            callers[caller_count++] = caller;
    }
    ++depth;
    return true;
}

// Takes what enter returned instead of asking for the thread again, so depth falls exactly for the
// calls that raised it.
void leave(bool entered)
{
    if (entered)
        --depth;
}

// The C runtime's own heap calls count only when no counted call of ours is under way.
void note_crt(int kind)
{
    // Depth needs no change here, because the hook forwards through a real_ pointer and so meets
    // no other hook on the way.
    if (on_counting_thread() && depth == 0)
        ++calls[kind];
}

// These hooks share one pattern: enter, real call, leave. The return address has to be read in the
// hook itself, as inside enter it would point back into the hook. Counting comes before the real
// call, so an allocation that fails is counted too. Signature and calling convention must match
// the function replaced, since callers reach the hook through its slot.
void *__cdecl hook_malloc(size_t n) { bool e = enter(ALLOC_MALLOC, __builtin_return_address(0)); void *p = real_malloc(n); leave(e); return p; }
void *__cdecl hook_calloc(size_t c, size_t n) { bool e = enter(ALLOC_CALLOC, __builtin_return_address(0)); void *p = real_calloc(c, n); leave(e); return p; }
void *__cdecl hook_realloc(void *o, size_t n) { bool e = enter(ALLOC_REALLOC, __builtin_return_address(0)); void *p = real_realloc(o, n); leave(e); return p; }
void __cdecl hook_free(void *p) { bool e = enter(ALLOC_FREE, __builtin_return_address(0)); real_free(p); leave(e); }
wchar_t *__cdecl hook_wcsdup(const wchar_t *s) { bool e = enter(ALLOC_WCSDUP, __builtin_return_address(0)); wchar_t *p = real_wcsdup(s); leave(e); return p; }
char *__cdecl hook_strdup(const char *s) { bool e = enter(ALLOC_STRDUP, __builtin_return_address(0)); char *p = real_strdup(s); leave(e); return p; }
LPVOID WINAPI hook_heap_alloc(HANDLE h, DWORD f, SIZE_T n) { bool e = enter(ALLOC_HEAP_ALLOC, __builtin_return_address(0)); LPVOID p = real_heap_alloc(h, f, n); leave(e); return p; }
LPVOID WINAPI hook_heap_realloc(HANDLE h, DWORD f, LPVOID o, SIZE_T n) { bool e = enter(ALLOC_HEAP_REALLOC, __builtin_return_address(0)); LPVOID p = real_heap_realloc(h, f, o, n); leave(e); return p; }
BOOL WINAPI hook_heap_free(HANDLE h, DWORD f, LPVOID p) { bool e = enter(ALLOC_HEAP_FREE, __builtin_return_address(0)); BOOL r = real_heap_free(h, f, p); leave(e); return r; }
HLOCAL WINAPI hook_local_alloc(UINT f, SIZE_T n) { bool e = enter(ALLOC_LOCAL_ALLOC, __builtin_return_address(0)); HLOCAL p = real_local_alloc(f, n); leave(e); return p; }
HLOCAL WINAPI hook_local_realloc(HLOCAL o, SIZE_T n, UINT f) { bool e = enter(ALLOC_LOCAL_REALLOC, __builtin_return_address(0)); HLOCAL p = real_local_realloc(o, n, f); leave(e); return p; }
HGLOBAL WINAPI hook_global_alloc(UINT f, SIZE_T n) { bool e = enter(ALLOC_GLOBAL_ALLOC, __builtin_return_address(0)); HGLOBAL p = real_global_alloc(f, n); leave(e); return p; }
HGLOBAL WINAPI hook_global_realloc(HGLOBAL o, SIZE_T n, UINT f) { bool e = enter(ALLOC_GLOBAL_REALLOC, __builtin_return_address(0)); HGLOBAL p = real_global_realloc(o, n, f); leave(e); return p; }
LPVOID WINAPI hook_virtual_alloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) { bool e = enter(ALLOC_VIRTUAL_ALLOC, __builtin_return_address(0)); LPVOID r = real_virtual_alloc(a, n, t, p); leave(e); return r; }
// Serves the slots for both HeapAlloc and RtlAllocateHeap, which take the same arguments, and
// forwards to HeapAlloc in either case.
LPVOID WINAPI hook_crt_heap_alloc(HANDLE h, DWORD f, SIZE_T n) { note_crt(ALLOC_CRT_HEAP_ALLOC); return real_heap_alloc(h, f, n); }
LPVOID WINAPI hook_crt_heap_realloc(HANDLE h, DWORD f, LPVOID o, SIZE_T n) { note_crt(ALLOC_CRT_HEAP_REALLOC); return real_heap_realloc(h, f, o, n); }

// Looks up an export without going through any patched slot.
template <typename Fn> Fn export_of(HMODULE module, const char *name)
{
    // The step through void * keeps GCC from warning about a cast between unlike function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Adds a patch result to a slot counter; false once any patch failed.
bool add_slots(int &total, int result)
{
    // A negative result is a failure and stays out of the total; 0, meaning no slot matched, is no
    // failure.
    if (result < 0)
        return false;
    total += result;
    return true;
}

}  // namespace

bool alloc_counters_install()
{
    HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only these two are required. Without ntdll.dll, its two addresses below are simply null.
    if (!crt || !kernel)
        return false;
    // Each address has two uses: it is what the hook forwards to, and it is the value searched for
    // in the import slots.
    real_malloc = export_of<MallocFn>(crt, "malloc");
    real_calloc = export_of<CallocFn>(crt, "calloc");
    real_realloc = export_of<ReallocFn>(crt, "realloc");
    real_free = export_of<FreeFn>(crt, "free");
    real_wcsdup = export_of<WcsdupFn>(crt, "_wcsdup");
    real_strdup = export_of<StrdupFn>(crt, "_strdup");
    real_heap_alloc = export_of<HeapAllocFn>(kernel, "HeapAlloc");
    real_heap_realloc = export_of<HeapReAllocFn>(kernel, "HeapReAlloc");
    real_heap_free = export_of<HeapFreeFn>(kernel, "HeapFree");
    real_local_alloc = export_of<LocalAllocFn>(kernel, "LocalAlloc");
    real_local_realloc = export_of<LocalReAllocFn>(kernel, "LocalReAlloc");
    real_global_alloc = export_of<GlobalAllocFn>(kernel, "GlobalAlloc");
    real_global_realloc = export_of<GlobalReAllocFn>(kernel, "GlobalReAlloc");
    real_virtual_alloc = export_of<VirtualAllocFn>(kernel, "VirtualAlloc");

    HMODULE exe = GetModuleHandleW(nullptr);
    struct Patch { const void *target; const void *hook; };
    const Patch exe_patches[] = {
        {(void *)real_malloc, (void *)hook_malloc}, {(void *)real_calloc, (void *)hook_calloc},
        {(void *)real_realloc, (void *)hook_realloc}, {(void *)real_free, (void *)hook_free},
        {(void *)real_wcsdup, (void *)hook_wcsdup}, {(void *)real_strdup, (void *)hook_strdup},
        {(void *)real_heap_alloc, (void *)hook_heap_alloc},
        {(void *)real_heap_realloc, (void *)hook_heap_realloc},
        {(void *)real_heap_free, (void *)hook_heap_free},
        {(void *)real_local_alloc, (void *)hook_local_alloc},
        {(void *)real_local_realloc, (void *)hook_local_realloc},
        {(void *)real_global_alloc, (void *)hook_global_alloc},
        {(void *)real_global_realloc, (void *)hook_global_realloc},
        {(void *)real_virtual_alloc, (void *)hook_virtual_alloc},
    };
    bool ok = true;
    // add_slots stands to the left of && so that it runs for every entry; with ok first, one
    // failure would skip all later patches.
    for (const Patch &p : exe_patches)
        ok = add_slots(slots_exe, patch_import_slots(exe, p.target, p.hook)) && ok;

    // msvcrt.dll reaches the heap through its own imports, from kernel32 or straight from
    // ntdll; matching slots by address catches both.
    const void *rtl_alloc = ntdll ? (void *)GetProcAddress(ntdll, "RtlAllocateHeap") : nullptr;
    const void *rtl_realloc = ntdll ? (void *)GetProcAddress(ntdll, "RtlReAllocateHeap") : nullptr;
    ok = add_slots(slots_crt, patch_import_slots(crt, (void *)real_heap_alloc, (void *)hook_crt_heap_alloc)) && ok;
    ok = add_slots(slots_crt, patch_import_slots(crt, (void *)real_heap_realloc, (void *)hook_crt_heap_realloc)) && ok;
    // Where kernel32 forwards HeapAlloc to ntdll, both lookups give the same address and the pass
    // above has already dealt with it.
    if (rtl_alloc != (void *)real_heap_alloc)
        ok = add_slots(slots_crt, patch_import_slots(crt, rtl_alloc, (void *)hook_crt_heap_alloc)) && ok;
    if (rtl_realloc != (void *)real_heap_realloc)
        ok = add_slots(slots_crt, patch_import_slots(crt, rtl_realloc, (void *)hook_crt_heap_realloc)) && ok;
    // With no slot patched in the exe, every figure would be a misleading 0, so that counts as
    // failure. The msvcrt.dll total may be 0.
    return ok && slots_exe > 0;
}

void alloc_counting_start()
{
    memset(calls, 0, sizeof calls);
    caller_count = 0;
    depth = 0;
    // Set last, because the hooks begin to count with this store and must find the tallies already
    // cleared.
    counting_thread = GetCurrentThreadId();
}

AllocCounts alloc_counting_stop()
{
    // Counting ends before the copy is taken. The recorded callers stay readable until the next
    // start.
    counting_thread = 0;
    AllocCounts counts;
    memcpy(counts.calls, calls, sizeof calls);
    return counts;
}

// Relies on the enum placing every allocating kind before ALLOC_FREE. Nested calls were counted
// once, so the sum is of outermost calls, with a realloc as one.
long alloc_total(const AllocCounts &counts)
{
    long total = 0;
    for (int kind = 0; kind < ALLOC_FREE; ++kind)
        total += counts.calls[kind];
    return total;
}

void alloc_print_callers(FILE *out)
{
    for (int i = 0; i < caller_count; ++i)
        fprintf(out, "%s%p", i ? " " : "", callers[i]);
}

int alloc_patched_slots_exe() { return slots_exe; }
int alloc_patched_slots_crt() { return slots_crt; }
const char *alloc_kind_name(int kind) { return KIND_NAMES[kind]; }

// Prints the kinds that are not 0, without a newline: two mallocs and one free give "malloc 2,
// free 1".
void alloc_print(FILE *out, const AllocCounts &counts)
{
    bool any = false;
    for (int kind = 0; kind < ALLOC_KINDS; ++kind) {
        if (!counts.calls[kind])
            continue;
        fprintf(out, "%s%s %ld", any ? ", " : "", KIND_NAMES[kind], counts.calls[kind]);
        any = true;
    }
    fprintf(out, "%s", any ? "" : "none");
}

// Starts a count of its own, so earlier tallies and callers are lost. With working hooks free
// reads 4, because the one inside operator delete is nested and the last release goes past the
// import table.
AllocCounts alloc_self_check()
{
    // volatile pointers keep the compiler from pairing and removing the calls.
    alloc_counting_start();
    void *volatile p = malloc(16);
    free(p);
    p = calloc(2, 8);
    p = realloc(p, 64);
    free(p);
    wchar_t *volatile w = _wcsdup(L"x");
    free(w);
    char *volatile s = _strdup("x");
    free(s);
    int *volatile n = new int(1);
    delete n;
    HANDLE heap = GetProcessHeap();
    p = HeapAlloc(heap, 0, 16);
    p = HeapReAlloc(heap, 0, p, 32);
    HeapFree(heap, 0, p);
    HLOCAL l = LocalAlloc(LMEM_FIXED, 16);
    // The moveable flag lets a fixed block change its address, so growing it from 16 to 32 bytes
    // does not depend on room behind it.
    l = LocalReAlloc(l, 32, LMEM_MOVEABLE);
    LocalFree(l);
    HGLOBAL g = GlobalAlloc(GMEM_FIXED, 16);
    g = GlobalReAlloc(g, 32, GMEM_MOVEABLE);
    GlobalFree(g);
    p = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualFree(p, 0, MEM_RELEASE);
    // Straight into msvcrt.dll, past our import table: only its own heap calls can see these.
    p = real_malloc(16);
    // Growth this large can't be met within a 16-byte block, so the runtime has to turn to its
    // heap.
    p = real_realloc(p, 100000);
    real_free(p);
    return alloc_counting_stop();
}

// Our own operator new and delete, so that C++ allocations count as such even if the C++
// runtime allocated without going through msvcrt's malloc.
__attribute__((noinline)) void *operator new(size_t size)
{
    bool e = enter(ALLOC_NEW, __builtin_return_address(0));
    // Size 0 becomes 1 because new must give a non-null pointer, while malloc(0) may return null.
    void *p = malloc(size ? size : 1);
    leave(e);
    // Ends the process instead of throwing std::bad_alloc, so callers of this form never see null.
    // The nothrow form returns it.
    if (!p)
        abort();
    return p;
}
// Array forms go through the single-object ones and are counted under the same kind.
void *operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    bool e = enter(ALLOC_NEW, __builtin_return_address(0));
    void *p = malloc(size ? size : 1);
    leave(e);
    return p;
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept
{
    bool e = enter(ALLOC_DELETE, __builtin_return_address(0));
    // Reaches hook_free with depth already raised, so the release counts as operator delete only.
    free(p);
    leave(e);
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { operator delete(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { operator delete(p); }

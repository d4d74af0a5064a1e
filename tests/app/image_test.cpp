// The image properties, imports and resources of kestrum.exe as built, read from the file.
#include "pe_image.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The stack and heap test compares this with the reserve sizes in the header: 1024 * 1024 is
// 1048576, which fits a DWORD.
constexpr DWORD MIB = 1024 * 1024;
constexpr DWORD PAGE = 4096;
// MAKELANGID puts the sub-language above the ten bits of the primary language: 1 << 10 is 0x400,
// and with 0x09 for English that makes the value at the end of the line.
constexpr LANGID RESOURCE_LANGUAGE = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409

// Bit flags, so that one row of IMPORTS can stand for either build: BOTH is 1 | 2 = 3, and ANDed
// with THIS_BUILD it is non-zero on x86 and on x64.
enum Builds : unsigned { X86 = 1, X64 = 2, BOTH = X86 | X64 };

#ifdef _WIN64
// The x64 image has to state 5.2 in its header, both as operating system version and as subsystem
// version.
constexpr WORD SYSTEM_MAJOR = 5, SYSTEM_MINOR = 2;
constexpr bool LARGE_ADDRESS_AWARE = true;
constexpr unsigned THIS_BUILD = X64;
#else
// The x86 image states 5.0 instead, and must not carry the large-address flag.
constexpr WORD SYSTEM_MAJOR = 5, SYSTEM_MINOR = 0;
constexpr bool LARGE_ADDRESS_AWARE = false;
constexpr unsigned THIS_BUILD = X86;
#endif

// Every function the image imports, with the builds that import it: the panel's and the board
// link's calls, and those of the toolchain's runtime (start-up and exit, stdio, locale, SEH; on
// x86 also crtbegin's look for a libgcc DLL already loaded and the locale functions' look-up in
// msvcrt.dll, which load nothing new). Debian 12's and 13's mingw-w64 give the same. A function
// that comes or goes fails the test, so that what the panel calls changes only on purpose.
const struct {
    // Looked up as it stands against the names read from the image, so spelling and upper case
    // both count.
    const wchar_t *dll;
    const char *function;
    unsigned builds;
} IMPORTS[] = {
    {L"KERNEL32.DLL", "__C_specific_handler", X64}, {L"KERNEL32.DLL", "CancelIo", BOTH},
    {L"KERNEL32.DLL", "CloseHandle", BOTH}, {L"KERNEL32.DLL", "CreateEventW", BOTH},
    {L"KERNEL32.DLL", "CreateFileW", BOTH}, {L"KERNEL32.DLL", "CreateMutexW", BOTH},
    {L"KERNEL32.DLL", "DeleteCriticalSection", BOTH},
    {L"KERNEL32.DLL", "EnterCriticalSection", BOTH}, {L"KERNEL32.DLL", "FreeLibrary", X86},
    {L"KERNEL32.DLL", "GetLastError", BOTH}, {L"KERNEL32.DLL", "GetModuleHandleA", X86},
    {L"KERNEL32.DLL", "GetModuleHandleW", X86}, {L"KERNEL32.DLL", "GetOverlappedResult", BOTH},
    {L"KERNEL32.DLL", "GetProcAddress", X86}, {L"KERNEL32.DLL", "GetStartupInfoW", BOTH},
    {L"KERNEL32.DLL", "GetTickCount", BOTH}, {L"KERNEL32.DLL", "InitializeCriticalSection", BOTH},
    {L"KERNEL32.DLL", "IsDBCSLeadByteEx", BOTH}, {L"KERNEL32.DLL", "LeaveCriticalSection", BOTH},
    {L"KERNEL32.DLL", "LoadLibraryA", X86}, {L"KERNEL32.DLL", "MultiByteToWideChar", BOTH},
    {L"KERNEL32.DLL", "OpenMutexW", BOTH}, {L"KERNEL32.DLL", "ReadFile", BOTH},
    {L"KERNEL32.DLL", "SetUnhandledExceptionFilter", BOTH}, {L"KERNEL32.DLL", "Sleep", BOTH},
    {L"KERNEL32.DLL", "TlsGetValue", BOTH}, {L"KERNEL32.DLL", "VirtualProtect", BOTH},
    {L"KERNEL32.DLL", "VirtualQuery", BOTH}, {L"KERNEL32.DLL", "WaitForSingleObject", BOTH},
    {L"KERNEL32.DLL", "WriteFile", BOTH},
    {L"USER32.DLL", "DialogBoxParamW", BOTH}, {L"USER32.DLL", "EnableWindow", BOTH},
    {L"USER32.DLL", "EndDialog", BOTH}, {L"USER32.DLL", "GetDlgItem", BOTH},
    {L"USER32.DLL", "GetFocus", BOTH}, {L"USER32.DLL", "GetWindowTextW", BOTH},
    {L"USER32.DLL", "IsChild", BOTH}, {L"USER32.DLL", "IsWindowEnabled", BOTH},
    {L"USER32.DLL", "KillTimer", BOTH}, {L"USER32.DLL", "MessageBoxW", BOTH},
    {L"USER32.DLL", "SendMessageW", BOTH}, {L"USER32.DLL", "SetTimer", BOTH},
    {L"USER32.DLL", "SetWindowTextW", BOTH},
    {L"HID.DLL", "HidD_FreePreparsedData", BOTH}, {L"HID.DLL", "HidD_GetAttributes", BOTH},
    {L"HID.DLL", "HidD_GetHidGuid", BOTH}, {L"HID.DLL", "HidD_GetPreparsedData", BOTH},
    {L"HID.DLL", "HidP_GetCaps", BOTH},
    {L"SETUPAPI.DLL", "SetupDiDestroyDeviceInfoList", BOTH},
    {L"SETUPAPI.DLL", "SetupDiEnumDeviceInterfaces", BOTH},
    {L"SETUPAPI.DLL", "SetupDiGetClassDevsW", BOTH},
    {L"SETUPAPI.DLL", "SetupDiGetDeviceInterfaceDetailW", BOTH},
    {L"MSVCRT.DLL", "___lc_codepage_func", X64}, {L"MSVCRT.DLL", "___mb_cur_max_func", X64},
    {L"MSVCRT.DLL", "__iob_func", X64}, {L"MSVCRT.DLL", "__mb_cur_max", X86},
    {L"MSVCRT.DLL", "__p__commode", X86}, {L"MSVCRT.DLL", "__p__fmode", X86},
    {L"MSVCRT.DLL", "__p__wcmdln", X86}, {L"MSVCRT.DLL", "__set_app_type", BOTH},
    {L"MSVCRT.DLL", "__setusermatherr", BOTH}, {L"MSVCRT.DLL", "__wgetmainargs", BOTH},
    {L"MSVCRT.DLL", "__winitenv", BOTH}, {L"MSVCRT.DLL", "_amsg_exit", BOTH},
    {L"MSVCRT.DLL", "_cexit", BOTH}, {L"MSVCRT.DLL", "_commode", X64},
    {L"MSVCRT.DLL", "_errno", BOTH}, {L"MSVCRT.DLL", "_fmode", X64},
    {L"MSVCRT.DLL", "_initterm", BOTH}, {L"MSVCRT.DLL", "_iob", X86},
    {L"MSVCRT.DLL", "_onexit", BOTH}, {L"MSVCRT.DLL", "_wcmdln", X64},
    {L"MSVCRT.DLL", "_wcsdup", BOTH}, {L"MSVCRT.DLL", "abort", BOTH}, {L"MSVCRT.DLL", "atoi", X86},
    {L"MSVCRT.DLL", "calloc", BOTH}, {L"MSVCRT.DLL", "exit", BOTH},
    {L"MSVCRT.DLL", "fprintf", BOTH}, {L"MSVCRT.DLL", "fputwc", BOTH},
    {L"MSVCRT.DLL", "free", BOTH}, {L"MSVCRT.DLL", "fwprintf", BOTH},
    {L"MSVCRT.DLL", "fwrite", BOTH}, {L"MSVCRT.DLL", "localeconv", BOTH},
    {L"MSVCRT.DLL", "malloc", BOTH}, {L"MSVCRT.DLL", "memcpy", BOTH},
    {L"MSVCRT.DLL", "memset", BOTH}, {L"MSVCRT.DLL", "setlocale", X86},
    {L"MSVCRT.DLL", "signal", BOTH}, {L"MSVCRT.DLL", "strchr", X86},
    {L"MSVCRT.DLL", "strerror", BOTH}, {L"MSVCRT.DLL", "strlen", BOTH},
    {L"MSVCRT.DLL", "strncmp", BOTH}, {L"MSVCRT.DLL", "vfprintf", BOTH},
    {L"MSVCRT.DLL", "wcscmp", BOTH}, {L"MSVCRT.DLL", "wcslen", BOTH},
};

// Cuts each wide character down to one char, which is right for ASCII only. That is enough for the
// DLL names it puts into failure traces.
std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

// The names in names that from lacks.
std::vector<std::string> missing_from(const std::set<std::string> &from,
                                      const std::set<std::string> &names)
{
    std::vector<std::string> missing;
    // set_difference needs both ranges sorted by the same order, which std::set gives. With names
    // {a, b} and from {b, c} the result is {a}; swapping the arguments gives {c}.
    std::set_difference(names.begin(), names.end(), from.begin(), from.end(),
                        std::back_inserter(missing));
    return missing;
}

std::wstring kestrum_path()
{
    return beside_this_exe(L"kestrum.exe");
}

// Loads the image anew for each test, since GoogleTest makes a fresh fixture object every time.
// The tests then read the headers through nt and directory() of the base class.
class ImageTest : public PeImageTest {
protected:
    void SetUp() override { load(L"kestrum.exe"); }
};

TEST_F(ImageTest, WindowsGuiForItsSystemVersion)
{
    const auto &optional = nt->OptionalHeader;
    EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    // Windows refuses to start a program whose subsystem version is above its own, so a higher
    // number here would shut out the oldest systems.
    EXPECT_EQ(optional.MajorOperatingSystemVersion, SYSTEM_MAJOR);
    EXPECT_EQ(optional.MinorOperatingSystemVersion, SYSTEM_MINOR);
    EXPECT_EQ(optional.MajorSubsystemVersion, SYSTEM_MAJOR);
    EXPECT_EQ(optional.MinorSubsystemVersion, SYSTEM_MINOR);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
    EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(ImageTest, RelocatableNxAndTerminalServerAware)
{
    const WORD flags = nt->OptionalHeader.DllCharacteristics;
    // This flag alone does not make the image movable: the loader also needs the base relocations,
    // so the checks below want them neither marked as stripped nor empty.
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
    EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_GT(directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u) << "relocations dropped";
}

TEST_F(ImageTest, LargeAddressAwareOnlyOnX64)
{
    // The mask leaves 0x20 or 0, not 1 or 0; the comparison with 0 makes it a bool that can be set
    // against LARGE_ADDRESS_AWARE.
    EXPECT_EQ((nt->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0,
              LARGE_ADDRESS_AWARE);
}

TEST_F(ImageTest, StackAndHeapReserveOneMibCommitOnePage)
{
    const auto &optional = nt->OptionalHeader;
    // Reserve is address space set aside, commit the part backed by memory from the start. The
    // stack reserve is also the default for threads created without a size of their own.
    EXPECT_EQ(optional.SizeOfStackReserve, MIB);
    EXPECT_EQ(optional.SizeOfStackCommit, PAGE);
    EXPECT_EQ(optional.SizeOfHeapReserve, MIB);
    EXPECT_EQ(optional.SizeOfHeapCommit, PAGE);
}

TEST_F(ImageTest, ImportsExactlyTheFiveLibrariesAtLoadTime)
{
    // A multiset, so that a library with two import entries shows up as a duplicate and fails; a
    // set would hide it.
    const std::multiset<std::wstring> expected = {L"KERNEL32.DLL", L"USER32.DLL", L"HID.DLL",
                                                  L"SETUPAPI.DLL", L"MSVCRT.DLL"};
    EXPECT_EQ(import_names(), expected);
    std::map<std::wstring, std::set<std::string>> listed;
    // Keeps the rows of this build. On x64, FreeLibrary gives 1 & 2 = 0 and is left out, while
    // CloseHandle gives 3 & 2 = 2 and stays.
    for (const auto &row : IMPORTS)
        if (row.builds & THIS_BUILD)
            listed[row.dll].insert(row.function);
    // Goes through the libraries the image has, not those listed; a listed library that is absent
    // altogether is caught by the comparison of names above.
    for (const ImportedDll &dll : imports()) {
        SCOPED_TRACE(narrow(dll.name));
        // For a library without rows, operator[] makes an empty set, so each of its functions is
        // reported here.
        EXPECT_EQ(missing_from(listed[dll.name], dll.functions), std::vector<std::string>{})
            << "imported, and not in the list";
        EXPECT_EQ(missing_from(dll.functions, listed[dll.name]), std::vector<std::string>{})
            << "in the list, and not imported";
    }
    // Delay-loaded libraries have a directory of their own, apart from the ordinary import table,
    // so they need this separate check.
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delay-load imports";
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT).Size, 0u);
}

TEST(ShippedImage, TopOfTheBuildHoldsTheSameExeWithoutTheStandIns)
{
    expect_shipped_as_tested(L"kestrum.exe");
}

// The resources, seen through the loader with the image mapped as data.
class ImageResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mapped as data, the program is neither run nor are its imports resolved; the handle
        // serves for resource calls, not for calling into the image.
        module_ = LoadLibraryExW(kestrum_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override
    {
        // TearDown runs even when the ASSERT in SetUp has failed, and module_ is then still null.
        if (module_)
            FreeLibrary(module_);
    }
    std::string manifest() { return manifest_of(module_, RESOURCE_LANGUAGE); }

    HMODULE module_ = nullptr;
};

// A resource's type or name as text: "#N" for an ordinal.
std::wstring resource_key(LPCWSTR key)
{
    // An ordinal is a small number stored in the pointer itself, so it must be recognised before
    // anything reads it as a string. RT_DIALOG, which is 5, becomes "#5".
    return IS_INTRESOURCE(key) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(key)) : key;
}

// The callbacks get their container through the LONG_PTR, so the cast must name the very type the
// caller passed. The key is copied as text because the pointer need not outlive the call; TRUE
// keeps the enumeration going.
BOOL CALLBACK collect_type(HMODULE, LPWSTR type, LONG_PTR list)
{
    reinterpret_cast<std::set<std::wstring> *>(list)->insert(resource_key(type));
    return TRUE;
}

BOOL CALLBACK collect_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list)
{
    reinterpret_cast<std::set<std::wstring> *>(list)->insert(resource_key(name));
    return TRUE;
}

// Collects into a vector, not a set, so that each language entry counts, even a repeated one.
BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list)
{
    reinterpret_cast<std::vector<WORD> *>(list)->push_back(language);
    return TRUE;
}

TEST_F(ImageResourceTest, OnlyTheTemplateAndManifestOneUnderEnglishUs)
{
    std::set<std::wstring> types;
    // The result is not looked at: an enumeration that fails at once leaves the set empty, and the
    // comparison below fails.
    EnumResourceTypesW(module_, collect_type, reinterpret_cast<LONG_PTR>(&types));
    EXPECT_EQ(types, (std::set<std::wstring>{resource_key(RT_DIALOG), resource_key(RT_MANIFEST)}));

    const struct {
        LPCWSTR type;
        // The expected name in the form resource_key gives it, while lookup is the form the API
        // takes: the manifest's ordinal 1 is "#1" here.
        std::wstring name;
        LPCWSTR lookup;
    } resources[] = {
        {RT_DIALOG, L"PIC_DLG", L"PIC_DLG"},
        {RT_MANIFEST, L"#1", CREATEPROCESS_MANIFEST_RESOURCE_ID},
    };
    for (const auto &r : resources) {
        SCOPED_TRACE(testing::Message() << "resource " << std::string(r.name.begin(), r.name.end()));
        std::set<std::wstring> names;
        EnumResourceNamesW(module_, r.type, collect_name, reinterpret_cast<LONG_PTR>(&names));
        EXPECT_EQ(names, std::set<std::wstring>{r.name});
        std::vector<WORD> languages;
        EnumResourceLanguagesW(module_, r.type, r.lookup, collect_language,
                               reinterpret_cast<LONG_PTR>(&languages));
        // Exactly one entry: a second language beside US English fails as much as a different one.
        EXPECT_EQ(languages, std::vector<WORD>{RESOURCE_LANGUAGE});
    }
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // Goes on one character after each match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(ImageResourceTest, ManifestAsksForAsInvokerAndNothingElse)
{
    const std::string text = manifest();
    // Has to stop the test here, since in an empty text all the checks for absent parts would
    // pass.
    ASSERT_FALSE(text.empty()) << "no manifest resource 1 under 0x0409";
    // The space after the name keeps "<assemblyIdentity" from being counted as this element.
    EXPECT_EQ(occurrences(text, "<assembly "), 1u);
    EXPECT_EQ(occurrences(text, "manifestVersion=\"1.0\""), 1u);
    EXPECT_EQ(occurrences(text, "<trustInfo"), 1u);
    EXPECT_EQ(occurrences(text, "<requestedExecutionLevel"), 1u);
    EXPECT_EQ(occurrences(text, "level=\"asInvoker\""), 1u);
    EXPECT_EQ(occurrences(text, "uiAccess=\"false\""), 1u);
    // A plain, case-sensitive text search, so a match inside an XML comment would fail the test as
    // well.
    for (const char *absent : {"<dependency", "Common-Controls", "dpiAware", "dpiAwareness",
                               "<compatibility", "supportedOS", "<assemblyIdentity"})
        EXPECT_EQ(occurrences(text, absent), 0u) << absent;
}

}  // namespace

// The image properties, imports and resources of kestrum.exe as built, read from the file.
#include "pe_image.h"

#include <set>
#include <string>
#include <vector>

namespace {

// These are the byte counts the optional header stores, 0x100000 and 0x1000, so they compare
// directly with its size fields.
constexpr DWORD MIB = 1024 * 1024;
constexpr DWORD PAGE = 4096;
constexpr LANGID RESOURCE_LANGUAGE = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409

#ifdef _WIN64
// The x64 image is expected to say 5.2 and the other one 5.0. _WIN64 here is that of the test's
// own build, so the test has to be compiled for the same architecture as the exe it reads.
constexpr WORD SYSTEM_MAJOR = 5, SYSTEM_MINOR = 2;
constexpr bool LARGE_ADDRESS_AWARE = true;
#else
constexpr WORD SYSTEM_MAJOR = 5, SYSTEM_MINOR = 0;
constexpr bool LARGE_ADDRESS_AWARE = false;
#endif

std::wstring kestrum_path()
{
    return beside_this_exe(L"kestrum.exe");
}

class ImageTest : public PeImageTest {
protected:
    // The exe is loaded before each test, and nt, directory() and import_names() in the tests
    // below then describe that file.
    void SetUp() override { load(L"kestrum.exe"); }
};

TEST_F(ImageTest, WindowsGuiForItsSystemVersion)
{
    const auto &optional = nt->OptionalHeader;
    EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(optional.MajorOperatingSystemVersion, SYSTEM_MAJOR);
    EXPECT_EQ(optional.MinorOperatingSystemVersion, SYSTEM_MINOR);
    // Windows refuses to start a program whose subsystem version is above its own, so a higher
    // value from the linker's defaults would shut out the older systems.
    EXPECT_EQ(optional.MajorSubsystemVersion, SYSTEM_MAJOR);
    EXPECT_EQ(optional.MinorSubsystemVersion, SYSTEM_MINOR);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
    EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(ImageTest, RelocatableNxAndTerminalServerAware)
{
    const WORD flags = nt->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
    // The DYNAMIC_BASE flag alone doesn't make an image movable: the loader also needs base
    // relocations to patch addresses. So the stripped bit must be clear and the relocation table
    // must have a size.
    EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_GT(directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u) << "relocations dropped";
}

TEST_F(ImageTest, LargeAddressAwareOnlyOnX64)
{
    // The mask yields 0x0020 when the bit is set, so it is reduced to a bool before the
    // comparison.
    EXPECT_EQ((nt->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0,
              LARGE_ADDRESS_AWARE);
}

TEST_F(ImageTest, StackAndHeapReserveOneMibCommitOnePage)
{
    const auto &optional = nt->OptionalHeader;
    EXPECT_EQ(optional.SizeOfStackReserve, MIB);
    EXPECT_EQ(optional.SizeOfStackCommit, PAGE);
    EXPECT_EQ(optional.SizeOfHeapReserve, MIB);
    EXPECT_EQ(optional.SizeOfHeapCommit, PAGE);
}

TEST_F(ImageTest, ImportsExactlyTheFiveLibrariesAtLoadTime)
{
    // A multiset ignores the order of the import table but still counts, so a library listed twice
    // fails where a plain set would hide it.
    const std::multiset<std::wstring> expected = {L"KERNEL32.DLL", L"USER32.DLL", L"HID.DLL",
                                                  L"SETUPAPI.DLL", L"MSVCRT.DLL"};
    EXPECT_EQ(import_names(), expected);
    // Delay-loaded libraries sit in a directory apart from the ordinary imports, so an empty one
    // is checked for separately.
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
        // Mapped as data, the exe runs no code and has no imports resolved; only its resources are
        // reached.
        module_ = LoadLibraryExW(kestrum_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp has failed, and module_ is null then.
        if (module_)
            FreeLibrary(module_);
    }
    std::string manifest() { return manifest_of(module_, RESOURCE_LANGUAGE); }

    HMODULE module_ = nullptr;
};

// A resource's type or name as text: "#N" for an ordinal.
std::wstring resource_key(LPCWSTR key)
{
    // An ordinal is a small number in place of a pointer and must be recognised before it is read
    // as a string. RT_MANIFEST, ordinal 24, becomes "#24"; a named resource gives its own text.
    return IS_INTRESOURCE(key) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(key)) : key;
}

BOOL CALLBACK collect_type(HMODULE, LPWSTR type, LONG_PTR list)
{
    // The LONG_PTR is the address of the caller's set, passed through the enumeration unchanged.
    // Returning TRUE keeps the enumeration going; FALSE would end it after the first entry.
    reinterpret_cast<std::set<std::wstring> *>(list)->insert(resource_key(type));
    return TRUE;
}

BOOL CALLBACK collect_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list)
{
    reinterpret_cast<std::set<std::wstring> *>(list)->insert(resource_key(name));
    return TRUE;
}

BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list)
{
    // The list is a vector of WORD here, and the caller has to pass the address of exactly that
    // type.
    reinterpret_cast<std::vector<WORD> *>(list)->push_back(language);
    return TRUE;
}

TEST_F(ImageResourceTest, OnlyTheTemplateAndManifestOneUnderEnglishUs)
{
    std::set<std::wstring> types;
    // The result of the enumeration needs no check of its own: if it fails, the set stays empty
    // and the comparison fails.
    EnumResourceTypesW(module_, collect_type, reinterpret_cast<LONG_PTR>(&types));
    EXPECT_EQ(types, (std::set<std::wstring>{resource_key(RT_DIALOG), resource_key(RT_MANIFEST)}));

    // Each resource is given twice: name is the text resource_key makes of it, lookup the form the
    // API takes. For the manifest these are "#1" and the ordinal 1.
    const struct {
        LPCWSTR type;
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
        // Exactly one entry is accepted, so a second language beside 0x0409 fails as much as a
        // missing one.
        EXPECT_EQ(languages, std::vector<WORD>{RESOURCE_LANGUAGE});
    }
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(ImageResourceTest, ManifestAsksForAsInvokerAndNothingElse)
{
    const std::string text = manifest();
    ASSERT_FALSE(text.empty()) << "no manifest resource 1 under 0x0409";
    // The space after the name keeps "<assemblyIdentity" from being counted as an assembly
    // element.
    EXPECT_EQ(occurrences(text, "<assembly "), 1u);
    EXPECT_EQ(occurrences(text, "manifestVersion=\"1.0\""), 1u);
    EXPECT_EQ(occurrences(text, "<trustInfo"), 1u);
    EXPECT_EQ(occurrences(text, "<requestedExecutionLevel"), 1u);
    EXPECT_EQ(occurrences(text, "level=\"asInvoker\""), 1u);
    EXPECT_EQ(occurrences(text, "uiAccess=\"false\""), 1u);
    for (const char *absent : {"<dependency", "Common-Controls", "dpiAware", "dpiAwareness",
                               "<compatibility", "supportedOS", "<assemblyIdentity"})
        EXPECT_EQ(occurrences(text, absent), 0u) << absent;
}

}  // namespace

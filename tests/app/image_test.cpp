// The image properties, imports and resources of kestrum.exe as built, read from the file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr DWORD MIB = 1024 * 1024;
constexpr DWORD PAGE = 4096;
constexpr LANGID RESOURCE_LANGUAGE = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409

#ifdef _WIN64
using NtHeaders = IMAGE_NT_HEADERS64;
constexpr WORD MACHINE = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD OPTIONAL_MAGIC = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
constexpr WORD SYSTEM_MAJOR = 5, SYSTEM_MINOR = 2;
constexpr bool LARGE_ADDRESS_AWARE = true;
#else
using NtHeaders = IMAGE_NT_HEADERS32;
constexpr WORD MACHINE = IMAGE_FILE_MACHINE_I386;
constexpr WORD OPTIONAL_MAGIC = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
constexpr WORD SYSTEM_MAJOR = 5, SYSTEM_MINOR = 0;
constexpr bool LARGE_ADDRESS_AWARE = false;
#endif

std::wstring kestrum_path()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"kestrum.exe";
}

// The whole file, its NT headers and a way from an RVA to the bytes that hold it.
class ImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream file(kestrum_path().c_str(), std::ios::binary);
        ASSERT_TRUE(file) << "kestrum.exe not found beside the test";
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes_.size(), sizeof(IMAGE_DOS_HEADER));
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes_.data());
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        ASSERT_LT(static_cast<size_t>(dos->e_lfanew) + sizeof(NtHeaders), bytes_.size());
        nt_ = reinterpret_cast<const NtHeaders *>(bytes_.data() + dos->e_lfanew);
        ASSERT_EQ(nt_->Signature, IMAGE_NT_SIGNATURE);
        ASSERT_EQ(nt_->FileHeader.Machine, MACHINE);
        ASSERT_EQ(nt_->OptionalHeader.Magic, OPTIONAL_MAGIC);
    }

    const IMAGE_DATA_DIRECTORY &directory(int entry) const
    {
        return nt_->OptionalHeader.DataDirectory[entry];
    }

    // Bytes at an RVA, or null when no section holds it.
    const char *at(DWORD rva) const
    {
        const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt_);
        for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++section) {
            const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + size) {
                const size_t offset = rva - section->VirtualAddress + section->PointerToRawData;
                return offset < bytes_.size() ? bytes_.data() + offset : nullptr;
            }
        }
        return nullptr;
    }

    std::vector<char> bytes_;
    const NtHeaders *nt_ = nullptr;
};

TEST_F(ImageTest, WindowsGuiForItsSystemVersion)
{
    const auto &optional = nt_->OptionalHeader;
    EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(optional.MajorOperatingSystemVersion, SYSTEM_MAJOR);
    EXPECT_EQ(optional.MinorOperatingSystemVersion, SYSTEM_MINOR);
    EXPECT_EQ(optional.MajorSubsystemVersion, SYSTEM_MAJOR);
    EXPECT_EQ(optional.MinorSubsystemVersion, SYSTEM_MINOR);
    EXPECT_TRUE(nt_->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
    EXPECT_FALSE(nt_->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(ImageTest, RelocatableNxAndTerminalServerAware)
{
    const WORD flags = nt_->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
    EXPECT_FALSE(nt_->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_GT(directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u) << "relocations dropped";
}

TEST_F(ImageTest, LargeAddressAwareOnlyOnX64)
{
    EXPECT_EQ((nt_->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0,
              LARGE_ADDRESS_AWARE);
}

TEST_F(ImageTest, StackAndHeapReserveOneMibCommitOnePage)
{
    const auto &optional = nt_->OptionalHeader;
    EXPECT_EQ(optional.SizeOfStackReserve, MIB);
    EXPECT_EQ(optional.SizeOfStackCommit, PAGE);
    EXPECT_EQ(optional.SizeOfHeapReserve, MIB);
    EXPECT_EQ(optional.SizeOfHeapCommit, PAGE);
}

TEST_F(ImageTest, ImportsExactlyTheFiveLibrariesAtLoadTime)
{
    const IMAGE_DATA_DIRECTORY &imports = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_GT(imports.Size, 0u);
    std::multiset<std::wstring> names;
    const auto *descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(at(imports.VirtualAddress));
    ASSERT_NE(descriptor, nullptr);
    for (; descriptor->Name; ++descriptor) {
        const char *name = at(descriptor->Name);
        ASSERT_NE(name, nullptr);
        std::wstring upper;
        for (const char *c = name; *c; ++c)
            upper += static_cast<wchar_t>(std::towupper(static_cast<unsigned char>(*c)));
        names.insert(upper);
    }
    const std::multiset<std::wstring> expected = {L"KERNEL32.DLL", L"USER32.DLL", L"HID.DLL",
                                                  L"SETUPAPI.DLL", L"MSVCRT.DLL"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delay-load imports";
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT).Size, 0u);
}

std::vector<char> file_bytes(const std::wstring &path)
{
    std::ifstream file(path.c_str(), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool file_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(ShippedImage, TopOfTheBuildHoldsTheSameExeWithoutTheStandIns)
{
    const std::wstring here = kestrum_path();
    const std::wstring sim_folder = here.substr(0, here.find_last_of(L'\\'));
    const std::wstring top = sim_folder.substr(0, sim_folder.find_last_of(L'\\') + 1);
    ASSERT_TRUE(file_exists(sim_folder + L"\\hid.dll"))
        << "the stand-ins are not beside the test";
    const std::vector<char> shipped = file_bytes(top + L"kestrum.exe");
    ASSERT_FALSE(shipped.empty()) << "no kestrum.exe at the top of the build folder";
    EXPECT_TRUE(shipped == file_bytes(here)) << "the copy in sim/ differs from the shipped exe";
    EXPECT_FALSE(file_exists(top + L"hid.dll"));
    EXPECT_FALSE(file_exists(top + L"setupapi.dll"));
}

// The resources, seen through the loader with the image mapped as data.
class ImageResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryExW(kestrum_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
    }
    std::string manifest()
    {
        HRSRC found = FindResourceExW(module_, RT_MANIFEST,
                                      CREATEPROCESS_MANIFEST_RESOURCE_ID,
                                      RESOURCE_LANGUAGE);
        if (!found)
            return "";
        const char *text = static_cast<const char *>(LockResource(LoadResource(module_, found)));
        return std::string(text, SizeofResource(module_, found));
    }

    HMODULE module_ = nullptr;
};

// A resource's type or name as text: "#N" for an ordinal.
std::wstring resource_key(LPCWSTR key)
{
    return IS_INTRESOURCE(key) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(key)) : key;
}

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

BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list)
{
    reinterpret_cast<std::vector<WORD> *>(list)->push_back(language);
    return TRUE;
}

TEST_F(ImageResourceTest, OnlyTheTemplateAndManifestOneUnderEnglishUs)
{
    std::set<std::wstring> types;
    EnumResourceTypesW(module_, collect_type, reinterpret_cast<LONG_PTR>(&types));
    EXPECT_EQ(types, (std::set<std::wstring>{resource_key(RT_DIALOG), resource_key(RT_MANIFEST)}));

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
        EXPECT_EQ(languages, std::vector<WORD>{RESOURCE_LANGUAGE});
    }
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(ImageResourceTest, ManifestAsksForAsInvokerAndNothingElse)
{
    const std::string text = manifest();
    ASSERT_FALSE(text.empty()) << "no manifest resource 1 under 0x0409";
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

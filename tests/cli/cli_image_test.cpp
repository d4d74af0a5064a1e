// kestrum-cli.exe as built: a console image with the panel's image settings and manifest,
// importing only KERNEL32, HID, SETUPAPI and msvcrt.
#include "pe_image.h"

#include <set>
#include <string>

namespace {

// Compares the built program's headers with those of the panel's executable, and its imports and
// resource types with fixed lists. The fixture loads the program before each TEST_F, whose checks
// then go through nt and directory(). The plain TESTs use no fixture and name the file themselves;
// the resource test has Windows map both files and collects the types through a callback.
constexpr LANGID RESOURCE_LANGUAGE = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

class CliImageTest : public PeImageTest {
protected:
    void SetUp() override { load(L"kestrum-cli.exe"); }
};

TEST_F(CliImageTest, ConsoleImageWithThePanelsImageSettings)
{
    PeImage panel;
    // panel.nt is read below, so a failed load has to end the test here.
    ASSERT_NO_FATAL_FAILURE(load_pe_image(L"kestrum.exe", panel));
    const auto &mine = nt->OptionalHeader;
    const auto &panels = panel.nt->OptionalHeader;
    EXPECT_EQ(mine.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(mine.MajorOperatingSystemVersion, panels.MajorOperatingSystemVersion);
    EXPECT_EQ(mine.MinorOperatingSystemVersion, panels.MinorOperatingSystemVersion);
    EXPECT_EQ(mine.MajorSubsystemVersion, panels.MajorSubsystemVersion);
    EXPECT_EQ(mine.MinorSubsystemVersion, panels.MinorSubsystemVersion);
    EXPECT_EQ(mine.DllCharacteristics, panels.DllCharacteristics);
    EXPECT_EQ(mine.SizeOfStackReserve, panels.SizeOfStackReserve);
    EXPECT_EQ(mine.SizeOfStackCommit, panels.SizeOfStackCommit);
    EXPECT_EQ(mine.SizeOfHeapReserve, panels.SizeOfHeapReserve);
    EXPECT_EQ(mine.SizeOfHeapCommit, panels.SizeOfHeapCommit);
    EXPECT_EQ(nt->FileHeader.Characteristics, panel.nt->FileHeader.Characteristics);
    // Without a relocation table the loader cannot move the image off its preferred base, whatever
    // DllCharacteristics allows.
    EXPECT_GT(directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u) << "relocations dropped";
}

TEST_F(CliImageTest, ImportsExactlyKernel32HidSetupapiAndMsvcrt)
{
    // A multiset ignores the order of the import table but keeps repeats, so a DLL listed twice
    // fails too.
    const std::multiset<std::wstring> expected = {L"KERNEL32.DLL", L"HID.DLL", L"SETUPAPI.DLL",
                                                  L"MSVCRT.DLL"};
    EXPECT_EQ(import_names(), expected);
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delay-load imports";
    EXPECT_EQ(directory(IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT).Size, 0u);
}

TEST(CliShippedImage, TopOfTheBuildHoldsTheSameExeWithoutTheStandIns)
{
    expect_shipped_as_tested(L"kestrum-cli.exe");
}

BOOL CALLBACK collect_type(HMODULE, LPWSTR type, LONG_PTR types)
{
    // An integer type fits in 16 bits and is kept as its number. A named type comes as a string
    // pointer, so it is stored as all ones, which no integer type can equal: one named type is
    // enough to fail the comparison.
    reinterpret_cast<std::set<ULONG_PTR> *>(types)->insert(
        IS_INTRESOURCE(type) ? reinterpret_cast<ULONG_PTR>(type) : ~ULONG_PTR(0));
    return TRUE;
}

TEST(CliImageResources, OnlyThePanelsManifest)
{
    HMODULE cli = LoadLibraryExW(beside_this_exe(L"kestrum-cli.exe").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE);
    HMODULE panel = LoadLibraryExW(beside_this_exe(L"kestrum.exe").c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(cli, nullptr);
    ASSERT_NE(panel, nullptr);
    const std::string manifest = manifest_of(cli, RESOURCE_LANGUAGE);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_EQ(manifest, manifest_of(panel, RESOURCE_LANGUAGE));
    std::set<ULONG_PTR> types;
    EnumResourceTypesW(cli, collect_type, reinterpret_cast<LONG_PTR>(&types));
    EXPECT_EQ(types, std::set<ULONG_PTR>{reinterpret_cast<ULONG_PTR>(RT_MANIFEST)});
    FreeLibrary(cli);
    FreeLibrary(panel);
}

}  // namespace

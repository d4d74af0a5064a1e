// Reads an executable image of the build from its file, for tests of its headers and imports.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "child_program.h"

#ifdef _WIN64
using NtHeaders = IMAGE_NT_HEADERS64;
constexpr WORD IMAGE_MACHINE = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD IMAGE_OPTIONAL_MAGIC = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
using NtHeaders = IMAGE_NT_HEADERS32;
constexpr WORD IMAGE_MACHINE = IMAGE_FILE_MACHINE_I386;
constexpr WORD IMAGE_OPTIONAL_MAGIC = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

inline std::vector<char> file_bytes(const std::wstring &path)
{
    std::ifstream file(path.c_str(), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The image at the top of the build folder, as it ships, is byte for byte the copy beside the
// test, and the stand-in DLLs are not beside it.
inline void expect_shipped_as_tested(const wchar_t *name)
{
    const std::wstring here = beside_this_exe(name);
    const std::wstring sim_folder = here.substr(0, here.find_last_of(L'\\'));
    const std::wstring top = sim_folder.substr(0, sim_folder.find_last_of(L'\\') + 1);
    ASSERT_TRUE(file_exists(sim_folder + L"\\hid.dll"))
        << "the stand-ins are not beside the test";
    const std::vector<char> shipped = file_bytes(top + name);
    ASSERT_FALSE(shipped.empty()) << "no shipped image at the top of the build folder";
    EXPECT_TRUE(shipped == file_bytes(here)) << "the copy in sim/ differs from the shipped exe";
    EXPECT_FALSE(file_exists(top + L"hid.dll"));
    EXPECT_FALSE(file_exists(top + L"setupapi.dll"));
}

// The application manifest of a module loaded as data, in the given language; "" if none.
inline std::string manifest_of(HMODULE module, LANGID language)
{
    HRSRC found = FindResourceExW(module, RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID,
                                  language);
    if (!found)
        return "";
    const char *text = static_cast<const char *>(LockResource(LoadResource(module, found)));
    return std::string(text, SizeofResource(module, found));
}

// The whole file of an image of this build's architecture, its NT headers and a way from an
// RVA to the bytes that hold it.
struct PeImage {
    std::vector<char> bytes;
    const NtHeaders *nt = nullptr;

    const IMAGE_DATA_DIRECTORY &directory(int entry) const
    {
        return nt->OptionalHeader.DataDirectory[entry];
    }

    // Bytes at an RVA, or null when no section holds it.
    const char *at(DWORD rva) const
    {
        const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
            const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + size) {
                const size_t offset = rva - section->VirtualAddress + section->PointerToRawData;
                return offset < bytes.size() ? bytes.data() + offset : nullptr;
            }
        }
        return nullptr;
    }

    // What the image imports at load time, one entry per DLL in the import directory's order:
    // the DLL's name in upper case and the functions taken from it, each by its name or as "#N"
    // for an ordinal. A test failure if the directory or a name in it can't be read.
    struct ImportedDll {
        std::wstring name;
        std::set<std::string> functions;
    };
    std::vector<ImportedDll> imports() const
    {
        std::vector<ImportedDll> dlls;
        const IMAGE_DATA_DIRECTORY &directory_entry = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
        const auto *descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
            at(directory_entry.VirtualAddress));
        if (!directory_entry.Size || !descriptor) {
            ADD_FAILURE() << "no import directory";
            return dlls;
        }
        for (; descriptor->Name; ++descriptor) {
            const char *name = at(descriptor->Name);
            // The lookup table names the functions; the address table holds the same before
            // the loader binds it, and stands in where a linker writes no lookup table.
            const DWORD table = descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk
                                                               : descriptor->FirstThunk;
            const auto *thunk = reinterpret_cast<const IMAGE_THUNK_DATA *>(at(table));
            if (!name || !thunk) {
                ADD_FAILURE() << "an import lies outside the sections";
                return dlls;
            }
            ImportedDll dll;
            for (const char *c = name; *c; ++c)
                dll.name += static_cast<wchar_t>(std::towupper(static_cast<unsigned char>(*c)));
            for (; thunk->u1.AddressOfData; ++thunk) {
                if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
                    dll.functions.insert("#" + std::to_string(IMAGE_ORDINAL(thunk->u1.Ordinal)));
                    continue;
                }
                const auto *by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(
                    at(static_cast<DWORD>(thunk->u1.AddressOfData)));
                if (!by_name) {
                    ADD_FAILURE() << "a function's name lies outside the sections";
                    return dlls;
                }
                dll.functions.insert(reinterpret_cast<const char *>(by_name->Name));
            }
            dlls.push_back(dll);
        }
        return dlls;
    }

    // The names of the DLLs imported at load time, in upper case.
    std::multiset<std::wstring> import_names() const
    {
        std::multiset<std::wstring> names;
        for (const ImportedDll &dll : imports())
            names.insert(dll.name);
        return names;
    }
};

// Reads the image of that name beside the test into image; a fatal test failure when it is
// missing or not an image of this build's architecture.
inline void load_pe_image(const wchar_t *name, PeImage &image)
{
    image.bytes = file_bytes(beside_this_exe(name));
    image.nt = nullptr;
    const std::vector<char> &bytes = image.bytes;
    ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER)) << "no image beside the test";
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    ASSERT_LT(static_cast<size_t>(dos->e_lfanew) + sizeof(NtHeaders), bytes.size());
    const auto *nt = reinterpret_cast<const NtHeaders *>(bytes.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    ASSERT_EQ(nt->FileHeader.Machine, IMAGE_MACHINE);
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_OPTIONAL_MAGIC);
    image.nt = nt;
}

// A fixture whose SetUp loads one image; its tests use the image's members directly.
class PeImageTest : public ::testing::Test, protected PeImage {
protected:
    void load(const wchar_t *name) { load_pe_image(name, *this); }
};

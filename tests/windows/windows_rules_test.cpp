// The Windows platform layer's rules that need no file system: the \\?\ form of a full path,
// and which reparse points count as links.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "windows_rules.h"

namespace {

struct PathRow {
    const wchar_t* full;
    const wchar_t* extended;
};

class ExtendedLengthPath : public ::testing::TestWithParam<PathRow> {};

TEST_P(ExtendedLengthPath, PrefixesFullPathsOnly) {
    EXPECT_EQ(platform::extended_length_path(GetParam().full), GetParam().extended);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExtendedLengthPath, ::testing::Values(
    PathRow{L"C:\\Games\\data\\a.txt", L"\\\\?\\C:\\Games\\data\\a.txt"},
    PathRow{L"z:/tmp/x/full/readme.txt", L"\\\\?\\z:\\tmp\\x\\full\\readme.txt"},
    PathRow{L"C:\\", L"\\\\?\\C:\\"},
    PathRow{L"C:\\dir\\", L"\\\\?\\C:\\dir\\"},
    PathRow{L"\\\\server\\share\\game\\a.pak", L"\\\\?\\UNC\\server\\share\\game\\a.pak"},
    PathRow{L"//server/share/a.pak", L"\\\\?\\UNC\\server\\share\\a.pak"},
    PathRow{L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
    // Already past the limit, or a device: as they stand.
    PathRow{L"\\\\?\\C:\\a\\.\\b", L"\\\\?\\C:\\a\\.\\b"},
    PathRow{L"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
    PathRow{L"\\\\.\\NUL", L"\\\\.\\NUL"},
    PathRow{L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
    PathRow{L"//./COM1", L"//./COM1"},
    // Not fully qualified: left for the system to resolve.
    PathRow{L"a\\b.txt", L"a\\b.txt"},
    PathRow{L"\\a\\b.txt", L"\\a\\b.txt"},
    PathRow{L"C:a.txt", L"C:a.txt"},
    PathRow{L"C:", L"C:"},
    PathRow{L"\\\\\\x", L"\\\\\\x"},
    PathRow{L"1:\\x", L"1:\\x"},
    PathRow{L"", L""}));

struct TagRow {
    const char* label;
    DWORD attributes;
    DWORD tag;
    platform::NodeKind kind;
};

class ReparseTag : public ::testing::TestWithParam<TagRow> {};

TEST_P(ReparseTag, OnlySymbolicLinksAndJunctionsAreLinks) {
    EXPECT_EQ(platform::kind_from_attributes(GetParam().attributes, GetParam().tag), GetParam().kind);
}

constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
constexpr DWORD directory = FILE_ATTRIBUTE_DIRECTORY;
// A cloud file not yet on the disk: its data comes when it is read.
constexpr DWORD placeholder = reparse | FILE_ATTRIBUTE_OFFLINE | 0x00400000 /* recall on data access */;

INSTANTIATE_TEST_SUITE_P(Rows, ReparseTag, ::testing::Values(
    TagRow{"File", FILE_ATTRIBUTE_ARCHIVE, 0, platform::NodeKind::regular},
    TagRow{"Normal", FILE_ATTRIBUTE_NORMAL, 0, platform::NodeKind::regular},
    TagRow{"Directory", directory, 0, platform::NodeKind::directory},
    TagRow{"Device", FILE_ATTRIBUTE_DEVICE, 0, platform::NodeKind::other},
    TagRow{"SymbolicLinkToAFile", reparse, IO_REPARSE_TAG_SYMLINK, platform::NodeKind::symbolic_link},
    TagRow{"SymbolicLinkToADirectory", reparse | directory, IO_REPARSE_TAG_SYMLINK, platform::NodeKind::symbolic_link},
    TagRow{"Junction", reparse | directory, IO_REPARSE_TAG_MOUNT_POINT, platform::NodeKind::symbolic_link},
    // Wine shows a link to a directory as a reparse point without a tag.
    TagRow{"ReparsePointWithoutATag", reparse | directory, 0, platform::NodeKind::symbolic_link},
    TagRow{"CloudFile", placeholder, 0x9000001A, platform::NodeKind::regular},
    TagRow{"CloudFileOfAProvider", reparse, 0x9000601A, platform::NodeKind::regular},
    TagRow{"CloudDirectory", reparse | directory, 0x9000301A, platform::NodeKind::directory},
    TagRow{"DeduplicatedFile", reparse, 0x80000013, platform::NodeKind::regular},
    TagRow{"CompressedByTheSystem", reparse, 0x80000017, platform::NodeKind::regular},
    TagRow{"AppExecutionAlias", reparse, 0x8000001B, platform::NodeKind::regular},
    TagRow{"ProjectedDirectory", reparse | directory, 0x9000001C, platform::NodeKind::directory},
    // Other tags that stand for a name elsewhere are neither links to refuse nor files to read.
    TagRow{"LinuxSymbolicLink", reparse, 0xA000001D, platform::NodeKind::other},
    TagRow{"GlobalReparse", reparse | directory, 0xA0000019, platform::NodeKind::other},
    // The tag means nothing without the attribute.
    TagRow{"TagWithoutAttribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, platform::NodeKind::regular},
    TagRow{"DirectoryTagWithoutAttribute", directory, IO_REPARSE_TAG_MOUNT_POINT, platform::NodeKind::directory}),
    [](const ::testing::TestParamInfo<TagRow>& info) { return std::string(info.param.label); });

}  // namespace

// The Windows platform layer on its own, as a Windows program: name conversion into the ANSI
// code page, the double-byte walk, the names Windows would not store as named, and the
// descriptor calls past 4 GiB. Run under Wine once per code page; rows give what each expects.
#include <gtest/gtest.h>

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "names.h"
#include "platform.h"
#include "scratch.h"

namespace {

// Chooses between the two expectation columns. In tests built on CodePage, false can only mean
// 1252, because the fixture has skipped every other code page.
bool code_page_932() { return GetACP() == 932; }

class CodePage : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so no row is compared under a code
    // page it has no column for.
    void SetUp() override {
        if (GetACP() != 932 && GetACP() != 1252)
            GTEST_SKIP() << "the rows know code pages 932 and 1252; this is " << GetACP();
    }
};

std::u16string wide(const char* utf8) {
    // With -1 as the input length, the count includes the terminating NUL. The empty string
    // therefore gives 1, never 0, and the pop_back below always has a character to remove.
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], length);
    w.pop_back();
    // wchar_t is 16 bits on Windows, so this copies unit for unit and surrogate pairs stay as they
    // are.
    return std::u16string(w.begin(), w.end());
}

std::string narrow(const std::u16string& name) { return platform::narrow_from_utf16(name.data(), name.size()); }

// One UTF-8 name and the exact bytes it must become under each code page. A new row needs both
// columns, since a run looks at only one of them.
struct ConversionRow {
    const char* name;  // UTF-8
    const char* in_932;
    const char* in_1252;
};

class Conversion : public CodePage, public ::testing::WithParamInterface<ConversionRow> {};

TEST_P(Conversion, FollowsTheAnsiCodePageWithBestFit) {
    const ConversionRow& row = GetParam();
    EXPECT_EQ(narrow(wide(row.name)), code_page_932() ? row.in_932 : row.in_1252);
}

// Conversion can create characters that matter in a path. In 1252 the fullwidth dots and slashes
// turn into a real "../\:", and in 932 the yen sign becomes a backslash and superscript one makes
// COM1, a device name. A check made on the UTF-16 name alone would miss these. In 932, ソ is 83 5C,
// whose second byte equals a backslash without being one.
INSTANTIATE_TEST_SUITE_P(Rows, Conversion, ::testing::Values(
    ConversionRow{"a\\b/c.txt", "a\\b/c.txt", "a\\b/c.txt"},
    ConversionRow{"ソ/x.bin", "\x83\x5C/x.bin", "+/x.bin"},
    ConversionRow{"é", "e", "\xE9"},
    ConversionRow{"．．／＼：", "\x81\x44\x81\x44\x81\x5E\x81\x5F\x81\x46", "../\\:"},
    ConversionRow{"¥", "\\", "\xA5"},
    ConversionRow{"COM¹", "COM1", "COM\xB9"},
    ConversionRow{"", "", ""}));

// Covers a high surrogate followed by an ordinary letter and a low one at the end of the name.
// Each becomes a single plus, and the characters beside it are kept.
TEST_F(CodePage, LoneSurrogateBecomesThePlus) {
    EXPECT_EQ(narrow(u"x\xD800y"), "x+y");
    EXPECT_EQ(narrow(u"x\xDC00"), "x+");
}

// The 4096-byte buffer is only for names that fit; a longer one comes back whole, so that
// the caller sees it is too long.
TEST_F(CodePage, NamesLongerThanTheBufferKeepTheirLength) {
    EXPECT_EQ(narrow(std::u16string(4095, u'a')), std::string(4095, 'a'));
    EXPECT_EQ(narrow(std::u16string(4096, u'a')), std::string(4096, 'a'));
    EXPECT_EQ(narrow(std::u16string(70000, u'a')).size(), 70000u);
    // The length that counts is in bytes, not units: 2048 of these take two bytes each in 932,
    // which makes 4096, but become one plus each in 1252, which makes 2048.
    EXPECT_EQ(narrow(std::u16string(2048, u'\u30BD')).size(), code_page_932() ? 4096u : 2048u);
    // This narrow_from_utf16 is not the platform one used above: it is given 8192 for 4096 units,
    // so its length is in bytes. The resulting 4096-byte name is already too long for an output
    // path.
    EXPECT_FALSE(fits_output_path(narrow_from_utf16(std::u16string(4096, u'a').data(), 8192)));
}

// The text is a std::string so that its size goes to the call with it; a lone lead byte at the end
// must be judged by that length.
struct LengthRow {
    std::string text;
    std::size_t in_932;
    std::size_t in_1252;
};

class CharacterLength : public CodePage, public ::testing::WithParamInterface<LengthRow> {};

// The result is the byte length of the first character only. 83 5C gives 2 in 932, so a walk skips
// the 5C, while in 1252 the same bytes are two characters and the 5C is a backslash. For 81
// followed by a slash the answer is 1, so the walk still meets the slash as a separator.
TEST_P(CharacterLength, StepsOverDoubleByteCharactersOnly) {
    const LengthRow& row = GetParam();
    EXPECT_EQ(platform::character_length(row.text.data(), row.text.size()),
              code_page_932() ? row.in_932 : row.in_1252);
}

// A lead byte counts as two only with a trail byte that makes a character: 2F never does.
INSTANTIATE_TEST_SUITE_P(Rows, CharacterLength, ::testing::Values(
    LengthRow{"\x83\x5C", 2, 1},
    LengthRow{"\x83", 1, 1},
    LengthRow{"\x81/", 1, 1},
    LengthRow{"\xE9/", 1, 1},
    LengthRow{"\xE9\x40", 2, 1},
    LengthRow{"a\\", 1, 1}));

// True in a column means that the component is refused under that code page.
struct ComponentRow {
    std::string component;  // bytes in the ANSI code page
    bool in_932;
    bool in_1252;
};

class UnsafeComponent : public CodePage, public ::testing::WithParamInterface<ComponentRow> {};

TEST_P(UnsafeComponent, RefusesWhatWindowsWouldNotStoreAsNamed) {
    const ComponentRow& row = GetParam();
    EXPECT_EQ(platform::unsafe_component(row.component), code_page_932() ? row.in_932 : row.in_1252);
}

// Device names are matched without regard to case, on the part before the first dot and with
// trailing spaces dropped: "Nul  .a.b" comes down to "Nul" and is refused. COM and LPT need
// exactly one digit after them, so COM0 is refused but COM10 and COMx pass. A leading space makes
// a different name, which is why " CON" passes.
INSTANTIATE_TEST_SUITE_P(Rows, UnsafeComponent, ::testing::Values(
    ComponentRow{"a:b", true, true},
    ComponentRow{":", true, true},
    ComponentRow{"..", true, true},
    ComponentRow{".. ", true, true},
    ComponentRow{"...", true, true},
    ComponentRow{". .", true, true},
    ComponentRow{".", false, false},
    ComponentRow{"", false, false},
    // Windows strips trailing dots and spaces, so the name would not be kept as it is.
    ComponentRow{". ", true, true},
    ComponentRow{" ", true, true},
    ComponentRow{"a.", true, true},
    ComponentRow{"sub ", true, true},
    ComponentRow{"b..", true, true},
    ComponentRow{" a", false, false},
    // Characters Windows refuses in a name.
    ComponentRow{"a*b", true, true},
    ComponentRow{"a?b", true, true},
    ComponentRow{"<", true, true},
    ComponentRow{">", true, true},
    ComponentRow{"a|b", true, true},
    ComponentRow{"\"q\"", true, true},
    ComponentRow{"tab\there", true, true},
    ComponentRow{"\x1F", true, true},
    ComponentRow{"con", true, true},
    ComponentRow{"CON.txt", true, true},
    ComponentRow{"Nul  .a.b", true, true},
    ComponentRow{"AUX. ", true, true},
    ComponentRow{"prn", true, true},
    ComponentRow{"COM0", true, true},
    ComponentRow{"lpt9.x", true, true},
    ComponentRow{"conout$", true, true},
    ComponentRow{"CONSOLE", false, false},
    ComponentRow{"COM10", false, false},
    ComponentRow{" CON", false, false},
    ComponentRow{"COMx", false, false},
    // B9 is superscript one in 1252 but half-width katakana ke in 932.
    ComponentRow{"COM\xB9", false, true},
    ComponentRow{"LPT\xB2.txt", false, true},
    // 83 5C is ソ in 932: its second byte is no separator, and there is no dot or colon.
    ComponentRow{"\x83\x5C", false, false}));

// Gives each test an empty directory of its own. The name depends only on the process id, so tests
// in one process reuse it: whatever a test leaves behind makes the next SetUp fail at _mkdir. A
// test may leave only the names TearDown knows, with "sub" empty.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH + 1];
        // GetTempPathA returns a path that ends in a backslash, so the name is appended without a
        // separator.
        ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
        dir_ = std::string(temp) + "tolvane-platform-" + std::to_string(GetCurrentProcessId());
        ASSERT_EQ(_mkdir(dir_.c_str()), 0) << dir_;
    }
    void TearDown() override {
        // Both calls are tried on each name, and the one that does not suit its kind fails without
        // effect. Names that a test never made are passed over in the same way.
        for (const char* name : {"\\sparse.bin", "\\out.bin", "\\sub"}) {
            DeleteFileA((dir_ + name).c_str());
            RemoveDirectoryA((dir_ + name).c_str());
        }
        RemoveDirectoryA(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(Files, ReadsAndWritesPastFourGibibytes) {
    const std::string path = dir_ + "\\sparse.bin";
    // 4 GiB plus 16. An offset cut to 32 bits would become 16, so the write would land near the
    // start and the size checked below would be 20.
    const std::uint64_t beyond = 0x100000010ull;
    platform::FileHandle out = platform::create_for_writing(path);
    ASSERT_NE(out, platform::invalid_file);
    // Seeking past the end is allowed; the write that follows extends the file, and the gap before
    // it reads as zeros.
    ASSERT_EQ(_lseeki64(out, static_cast<__int64>(beyond), SEEK_SET), static_cast<__int64>(beyond));
    ASSERT_TRUE(platform::write_all(out, "four", 4));
    ASSERT_EQ(platform::close_file(out), 0);

    platform::FileHandle in = platform::open_for_reading(path);
    ASSERT_NE(in, platform::invalid_file);
    EXPECT_EQ(platform::file_size(in), static_cast<std::int64_t>(beyond + 4));
    char got[8] = {};
    // Eight bytes are asked for and four remain, so a read at the end is short rather than failed.
    // Starting wholly past the end gives 0, not an error.
    EXPECT_EQ(platform::read_at(in, beyond, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "four");
    EXPECT_EQ(platform::read_at(in, beyond + 100, got, sizeof got), 0);
    EXPECT_EQ(platform::close_file(in), 0);
}

// Each thread reads at its own offsets through one descriptor at the same time: no read
// moves a position another one relies on. A descriptor the run-time opened reads the same.
TEST_F(Files, ThreadsReadOneFileAtTheirOwnOffsetsAtOnce) {
    const std::string path = dir_ + "\\out.bin";
    std::string data(1 << 20, '\0');
    // Neighbouring bytes always differ, as the value steps by 247 or 248 modulo 256. A read that
    // is off by one byte therefore cannot match.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
    platform::FileHandle out = platform::create_for_writing(path);
    ASSERT_TRUE(platform::write_all(out, data.data(), data.size()));
    ASSERT_EQ(platform::close_file(out), 0);

    platform::File in(platform::open_for_reading(path));
    ASSERT_TRUE(in.is_open());
    // The threads only count mismatches; the one check is made after they have all been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it, while the rest is shared by
        // reference and must outlive the threads, which the joins below ensure.
        readers.emplace_back([&, t] {
            std::uint32_t seed = t + 1;
            char got[4096];
            for (int i = 0; i < 2000; ++i) {
                // A fixed generator seeded per thread, so every run tries the same offsets and
                // lengths, and each thread starts from a different seed.
                seed = seed * 1103515245u + 12345u;
                const std::size_t offset = seed % data.size();
                const std::size_t want = 1 + (seed >> 8) % sizeof got;
                // The offset is always inside the file, so at least one byte is due. Near the end
                // the request is cut: at offset 1048570 of 1048576, a want of 100 must return 6.
                const std::size_t expected = std::min(want, data.size() - offset);
                if (platform::read_at(in.get(), offset, got, want) != static_cast<std::int64_t>(expected) ||
                    data.compare(offset, expected, got, expected) != 0)
                    ++wrong;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);

    const int synchronous = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(synchronous, 0);
    char got[5] = {};
    EXPECT_EQ(platform::read_at(synchronous, data.size() - 4, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), data.substr(data.size() - 4));
    // This read goes back to offset 3 after one at the end of the file, so only the offset passed
    // in can decide where it starts.
    EXPECT_EQ(platform::read_at(synchronous, 3, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), data.substr(3, 2));
    _close(synchronous);
}

TEST_F(Files, OutputsAreWritableBinaryAndTruncated) {
    const std::string path = dir_ + "\\out.bin";
    // The short contents follow the long ones into the same file, so the later read of exactly 4
    // bytes proves that the old 5000 were cut off. In text mode the line feeds would gain carriage
    // returns and 1A could end the input.
    for (const std::string& data : {std::string(5000, 'x'), std::string("\r\n\x1A\n")}) {
        platform::FileHandle out = platform::create_for_writing(path);
        ASSERT_NE(out, platform::invalid_file);
        ASSERT_TRUE(platform::write_all(out, data.data(), data.size()));
        ASSERT_EQ(platform::close_file(out), 0);
    }
    // Mode 2 asks for write permission, which on Windows comes down to the read-only attribute.
    EXPECT_EQ(_access(path.c_str(), 2), 0) << "created read-only";
    platform::FileHandle in = platform::open_for_reading(path);
    char got[16] = {};
    EXPECT_EQ(platform::read_at(in, 0, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "\r\n\x1A\n");
    platform::close_file(in);
}

// Every call takes paths far past 260 characters, full or relative to the working directory
// (Wine accepts such paths in any form; Windows only in the \\?\ form the layer hands it).
TEST_F(Files, PathsPastTheOldLimitReachTheFileSystem) {
    std::vector<std::string> levels;
    std::string relative;
    for (int i = 0; i < 30; ++i) {
        // Each level adds 12 characters and a separator, so 30 levels come to 389. Every prefix is
        // kept, because directories are made one level at a time and removed in the opposite
        // order.
        relative += (i ? "\\" : "") + std::string("level-") + std::to_string(100000 + i);
        levels.push_back(relative);
    }
    ASSERT_GT(relative.size(), 300u);
    // The second round uses an empty base, so the same paths are resolved against the working
    // directory.
    for (const std::string& base : {dir_ + "\\", std::string()}) {
        if (base.empty()) {
            ASSERT_EQ(_chdir(dir_.c_str()), 0);
        }
        for (const std::string& level : levels) ASSERT_TRUE(platform::make_directory(base + level)) << level.size();
        const std::string file = base + relative + "/data.bin";
        platform::File out(platform::create_new_file(file));
        ASSERT_TRUE(out.is_open()) << platform::error_text(platform::last_error());
        ASSERT_TRUE(platform::write_all(out.get(), "deep", 4));
        ASSERT_EQ(out.close(), 0);
        platform::NodeKind kind;
        ASSERT_TRUE(platform::node_kind(file, kind));
        EXPECT_EQ(kind, platform::NodeKind::regular);
        EXPECT_FALSE(platform::is_symbolic_link(base + relative));
        std::vector<platform::DirectoryNode> nodes;
        ASSERT_TRUE(platform::list_directory(base + relative, nodes));
        // Exactly one node: the "." and ".." entries that Windows lists in a directory must not be
        // reported.
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].name, "data.bin");
        EXPECT_EQ(nodes[0].kind, platform::NodeKind::regular);
        EXPECT_TRUE(platform::replace_file(file, base + relative + "\\moved.bin"));
        platform::File in(platform::open_for_reading(base + relative + "\\moved.bin"));
        char got[4] = {};
        EXPECT_EQ(platform::read_at(in.get(), 0, got, sizeof got), 4);
        EXPECT_EQ(std::string(got, 4), "deep");
        // Closed before the removal, since an open handle can keep Windows from deleting the file.
        in.close();
        EXPECT_TRUE(platform::remove_file(base + relative + "\\moved.bin"));
        for (auto level = levels.rbegin(); level != levels.rend(); ++level)
            EXPECT_TRUE(platform::remove_directory(base + *level));
        if (base.empty()) {
            // Leaves the test directory, because Windows does not remove a directory that is some
            // process's working directory and TearDown would fail to clear it.
            ASSERT_EQ(_chdir("\\"), 0);
        }
    }
}

TEST_F(Files, PermissionsCopyTheReadOnlyAttribute) {
    const std::string from = dir_ + "\\sparse.bin";
    const std::string to = dir_ + "\\out.bin";
    for (const std::string& path : {from, to}) platform::File(platform::create_for_writing(path));
    ASSERT_TRUE(SetFileAttributesA(from.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(platform::copy_permissions(from, to));
    EXPECT_NE(GetFileAttributesA(to.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The second copy must clear the attribute as well as set it. It also lets TearDown work, as
    // DeleteFileA refuses read-only files.
    ASSERT_TRUE(SetFileAttributesA(from.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(platform::copy_permissions(from, to));
    // GetFileAttributesA returns all bits set when it fails, so this check also shows that the
    // file is still there.
    EXPECT_EQ(GetFileAttributesA(to.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(platform::copy_permissions(dir_ + "\\missing", to));
}

// Every output of an extraction is opened below its directory; with links refused, a
// symbolic link on the way (where this system lets the test make one) fails the open with
// ELOOP, and with links followed it is gone through.
TEST_F(Files, OutputDirectoryOpensBelowItselfAndRefusesLinksWhenAsked) {
    platform::OutputDirectory output;
    // Nothing has made "sub" yet, so open creates the directory it is given.
    ASSERT_TRUE(output.open(dir_ + "\\sub"));
    output.follow_links(false);
    ASSERT_TRUE(output.make_directory("a"));
    EXPECT_FALSE(output.make_directory("a"));
    platform::File made(output.create_new_file("a/b.txt"));
    ASSERT_TRUE(made.is_open());
    ASSERT_TRUE(platform::write_all(made.get(), "b", 1));
    EXPECT_EQ(made.close(), 0);
    // The file exists already, and the other separator leads to the same one, so creating it anew
    // must fail.
    EXPECT_EQ(output.create_new_file("a\\b.txt"), platform::invalid_file);
    platform::NodeKind kind;
    ASSERT_TRUE(output.node_kind("a", kind));
    EXPECT_EQ(kind, platform::NodeKind::directory);
    ASSERT_TRUE(output.node_kind("a\\b.txt", kind));
    EXPECT_EQ(kind, platform::NodeKind::regular);
    platform::FileIdentity named, opened;
    // Opens the existing file without truncating it: the text read back below is still "b". The
    // identity taken through this descriptor must equal the one taken by name.
    platform::File again(output.open_for_writing("a/b.txt"));
    ASSERT_TRUE(again.is_open());
    ASSERT_TRUE(output.identity("a/b.txt", named));
    ASSERT_TRUE(platform::file_identity(again.get(), opened));
    EXPECT_TRUE(named == opened);
    again.close();
    EXPECT_EQ(testsupport::read_file(dir_ + "\\sub\\a\\b.txt"), "b");

    const std::wstring link = std::wstring(dir_.begin(), dir_.end()) + L"\\sub\\link";
    const std::wstring target = std::wstring(dir_.begin(), dir_.end()) + L"\\sub\\a";
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        // Left at its default, this second object follows links, and so it shows whether the link
        // leads anywhere before the refusals are checked on the first.
        platform::OutputDirectory following;
        ASSERT_TRUE(following.open(dir_ + "\\sub"));
        platform::File through(following.open_for_writing("link\\b.txt"));
        // Where the link leads nowhere (Wine makes some so), there is nothing to refuse.
        if (through.is_open()) {
            through.close();
            EXPECT_EQ(output.create_new_file("link/c.txt"), platform::invalid_file);
            // The error is read straight after the call that failed, before another call can
            // replace it.
            EXPECT_EQ(platform::last_error(), ELOOP);
            EXPECT_EQ(output.open_for_writing("link\\b.txt"), platform::invalid_file);
            EXPECT_EQ(platform::last_error(), ELOOP);
            // The kind reported is that of the link itself, not of the directory it points to.
            ASSERT_TRUE(output.node_kind("link", kind));
            EXPECT_EQ(kind, platform::NodeKind::symbolic_link);
        }
        // Removes only the link; its target and the file in it stay for the calls below. Left in
        // place, it would keep "sub" from being empty and so from being removed.
        RemoveDirectoryW(link.c_str());
    }
    EXPECT_TRUE(output.remove_file("a/b.txt"));
    EXPECT_TRUE(output.remove_directory("a"));
    EXPECT_FALSE(output.node_kind("a", kind));
}

TEST_F(Files, FailuresCarryTheRunTimeErrorTexts) {
    EXPECT_EQ(platform::open_for_reading(dir_ + "\\missing.pak"), platform::invalid_file);
    EXPECT_EQ(platform::error_text(platform::last_error()), "No such file or directory");
    // Opening a directory for writing fails, and the text expected is that of EACCES, not one
    // about directories.
    EXPECT_EQ(platform::create_for_writing(dir_), platform::invalid_file);
    EXPECT_EQ(platform::error_text(platform::last_error()), "Permission denied");
    EXPECT_TRUE(platform::make_directory(dir_ + "\\sub"));
    EXPECT_FALSE(platform::make_directory(dir_ + "\\sub"));
}

// tolvane-pack's encoding: every narrow name is UTF-8, and reaches Windows exactly.
class Utf8Names : public ::testing::Test {
protected:
    // Turns a UTF-8 path into the form the wide Windows calls take, so the fixture can make and
    // clear its files without going through the ANSI code page.
    static std::wstring wide_path(const std::string& utf8) {
        const std::u16string units = wide(utf8.c_str());
        return std::wstring(units.begin(), units.end());
    }
    void SetUp() override {
        // The encoding is set for the whole process and must be in place before the first narrow
        // name is made, which happens a few lines below.
        platform::init_process(platform::NameEncoding::utf8);
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        const std::wstring name = std::wstring(temp) + L"tolvane-utf8-" + std::to_wstring(GetCurrentProcessId());
        const std::u16string units(name.begin(), name.end());
        dir_ = platform::narrow_from_utf16(units.data(), units.size());
        ASSERT_TRUE(platform::make_directory(dir_)) << dir_;
    }
    void TearDown() override {
        std::vector<platform::DirectoryNode> nodes;
        platform::list_directory(dir_, nodes);
        // Clears one level only, so a directory that a test leaves here must be empty. The names
        // come from the listing in UTF-8, which is why the encoding is switched back last.
        for (const platform::DirectoryNode& node : nodes) {
            const std::wstring path = wide_path(dir_ + "\\" + node.name);
            if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
        }
        RemoveDirectoryW(wide_path(dir_).c_str());
        // Other tests in the process expect ANSI names. Googletest runs TearDown even after a
        // fatal failure in SetUp, so the switch back happens then too.
        platform::init_process(platform::NameEncoding::ansi);
    }
    std::string dir_;
};

TEST_F(Utf8Names, ConvertExactlyBothWays) {
    // Starts as true, so the check below proves that an exact conversion clears the flag and does
    // not merely leave it alone.
    bool replaced = true;
    const std::u16string name = wide("日本語/한국어\\é\xF0\x9F\x98\x80");
    EXPECT_EQ(platform::narrow_from_utf16(name.data(), name.size(), replaced),
              "日本語/한국어\\é\xF0\x9F\x98\x80");
    EXPECT_FALSE(replaced);
    EXPECT_EQ(platform::narrow_from_utf16(u"x\xD800y", 3, replaced), "x+y");
    EXPECT_TRUE(replaced);

    std::u16string back;
    EXPECT_TRUE(platform::utf16_from_narrow("日本語/é", back));
    EXPECT_EQ(back, wide("日本語/é"));
    EXPECT_FALSE(platform::utf16_from_narrow("\xFF", back));

    EXPECT_EQ(platform::character_length("\xE3\x82\xBD/", 4), 3u);
    // A sequence cut short by the slash counts as one byte, so a walk goes on byte by byte and
    // still finds the separator.
    EXPECT_EQ(platform::character_length("\xE3\x82/", 3), 1u);
    EXPECT_EQ(platform::character_length("\xC3\xA9", 2), 2u);
    EXPECT_EQ(platform::character_length("\xF0\x9F\x98\x80", 4), 4u);
    EXPECT_EQ(platform::character_length("a", 1), 1u);

    // Fullwidth look-alikes stay what they are; the characters themselves do not.
    EXPECT_FALSE(platform::unsafe_component("ＣＯＮ.txt"));
    EXPECT_FALSE(platform::unsafe_component("a＊？"));
    EXPECT_TRUE(platform::unsafe_component("a*"));
    EXPECT_TRUE(platform::unsafe_component("データ."));
    EXPECT_TRUE(platform::unsafe_component("con.データ"));
}

// Components are told apart as NTFS tells them: by ordinal upper-casing, one unit for one.
TEST_F(Utf8Names, ComponentKeysIgnoreLetterCaseAsTheFileSystemDoes) {
    // Keys are compared only for equality. Since one unit maps to one unit, ß does not grow into
    // SS, and "i" does not match the dotted capital İ. A trailing space counts as part of the
    // name.
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Row& row : {Row{"data", "DATA", true}, Row{"café", "CAFÉ", true}, Row{"Ωμέγα", "ΩΜΈΓΑ", true},
                           Row{"привет", "ПРИВЕТ", true}, Row{"ａｂｃ", "ＡＢＣ", true}, Row{"straße", "STRASSE", false},
                           Row{"a.txt", "a.txt ", false}, Row{"データ", "データ", true}, Row{"i", "İ", false}})
        EXPECT_EQ(platform::component_key(row.a) == platform::component_key(row.b), row.same) << row.a << " " << row.b;
}

// The name tolvane.exe gives a file, spelt in UTF-8: "+" for what the code page lacks, best fit
// for what it has a look-alike of; no second spelling where the code page holds the name.
TEST_F(Utf8Names, AnsiSpellingIsTheNameTolvaneWrites) {
    struct Row {
        const char* name;
        const char* in_932;  // nullptr: the name's own spelling
        const char* in_1252;
    };
    // Under 1252 the last row turns fullwidth dots and a slash into a real "../", so the second
    // spelling can be a path that climbs even when the name itself does not.
    for (const Row& row : {Row{"データ\\台本.txt", nullptr, "+++\\++.txt"}, Row{"café.txt", "cafe.txt", nullptr},
                           Row{"plain/a.txt", nullptr, nullptr}, Row{"한국어.txt", "+++.txt", "+++.txt"},
                           Row{"．．／up", nullptr, "../up"}}) {
        const char* expected = code_page_932() ? row.in_932 : row.in_1252;
        std::string spelling;
        // False means that the code page holds the name exactly, even if its bytes there differ
        // from the UTF-8 ones. The spelling is looked at only when the call returns true.
        EXPECT_EQ(platform::ansi_spelling(wide(row.name), spelling), expected != nullptr) << row.name;
        if (expected) {
            EXPECT_EQ(spelling, expected) << row.name;
        }
    }
}

TEST_F(Utf8Names, FilesAreMadeListedAndReplacedUnderTheirOwnNames) {
    const std::string first = dir_ + "\\データ.pak";
    const std::string second = dir_ + "/압축.tmp";
    platform::FileHandle file = platform::create_new_file(first);
    ASSERT_NE(file, platform::invalid_file);
    ASSERT_TRUE(platform::write_all(file, "one", 3));
    // Flushing needs the descriptor, so it comes before the close.
    EXPECT_TRUE(platform::flush_to_disk(file));
    EXPECT_EQ(platform::close_file(file), 0);
    EXPECT_EQ(platform::create_new_file(first), platform::invalid_file);
    EXPECT_EQ(platform::error_text(platform::last_error()), "File exists");

    platform::File other(platform::create_new_file(second));
    ASSERT_TRUE(other.is_open());
    ASSERT_TRUE(platform::write_all(other.get(), "two", 3));
    EXPECT_EQ(other.close(), 0);
    EXPECT_TRUE(platform::make_directory(dir_ + "\\café"));

    std::vector<platform::DirectoryNode> nodes;
    ASSERT_TRUE(platform::list_directory(dir_, nodes));
    // A map makes the comparison independent of the order in which the directory is listed.
    std::map<std::string, platform::NodeKind> kinds;
    for (const platform::DirectoryNode& node : nodes) kinds[node.name] = node.kind;
    EXPECT_EQ(kinds, (std::map<std::string, platform::NodeKind>{{"café", platform::NodeKind::directory},
                                                                 {"データ.pak", platform::NodeKind::regular},
                                                                 {"압축.tmp", platform::NodeKind::regular}}));
    EXPECT_FALSE(platform::list_directory(dir_ + "\\없음", nodes));
    EXPECT_EQ(platform::error_text(platform::last_error()), "No such file or directory");

    platform::FileIdentity first_identity, again, second_identity;
    ASSERT_TRUE(platform::path_identity(first, first_identity));
    // The same file reached with the other separator must have the same identity, so identities
    // can tell whether two spellings mean one file.
    ASSERT_TRUE(platform::path_identity(dir_ + "/データ.pak", again));
    ASSERT_TRUE(platform::path_identity(second, second_identity));
    EXPECT_TRUE(first_identity == again);
    EXPECT_FALSE(first_identity == second_identity);
    // The target exists already and is overwritten. Afterwards the old name is gone and the target
    // reads "two", not "one".
    EXPECT_TRUE(platform::replace_file(second, first));
    EXPECT_FALSE(platform::path_exists(second));
    platform::File in(platform::open_for_reading(first));
    char got[4] = {};
    EXPECT_EQ(platform::read_at(in.get(), 0, got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "two");
    in.close();
    EXPECT_TRUE(platform::remove_file(first));
    // Both names are gone by now, so the replacement fails for want of a source.
    EXPECT_FALSE(platform::replace_file(second, first));
    EXPECT_EQ(platform::error_text(platform::last_error()), "No such file or directory");
}

}  // namespace

// Copying a range of one file into another: what arrives, and how each failure is told apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "locale_guard.h"
#include "platform.h"
#include "scratch.h"

namespace {

using platform::CopyStatus;

// Checks range copies, file identity and name conversion against real files and a real locale.
// Each CopyRow gives a range, the status expected and the bytes that must have arrived; the
// parameterised test makes a fresh source and target for it, copies, closes both handles and reads
// the target back. The other tests provoke one failure on each side of a copy, compare identities
// through several spellings of a path, and convert names on eight threads at once.
struct CopyRow {
    const char* what;
    std::uint64_t offset, size;
    CopyStatus status;
    std::string written;
};

void PrintTo(const CopyRow& row, std::ostream* os) { *os << row.what; }

// Longer than the piece the buffered copy moves at once.
const std::string source_bytes = [] {
    // 3145851 bytes, an odd number, so a copy in pieces of a power of two ends with a short piece.
    std::string s(3 * (1 << 20) + 123, '\0');
    // The shift adds one per 4096 bytes: bytes 0 and 256 are both 0 but byte 4096 is 1, so
    // neighbouring blocks differ.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + (i >> 12));
    return s;
}();

class CopyRange : public ::testing::TestWithParam<CopyRow> {};

TEST_P(CopyRange, CopiesTheRangeOrSaysWhereItStopped) {
    const CopyRow& row = GetParam();
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "source", source_bytes);
    // Two rows expect an empty target, so these bytes must go even when nothing is copied over
    // them.
    testsupport::write_file(dir / "target", "old contents to be truncated");
    platform::FileHandle in = platform::open_for_reading(dir / "source");
    platform::FileHandle out = platform::create_for_writing(dir / "target");
    ASSERT_NE(in, platform::invalid_file);
    ASSERT_NE(out, platform::invalid_file);
    // EXPECT, not ASSERT, so the handles are still closed after a wrong status. In the row "past
    // the end" 20 bytes are asked for with 10 left: those 10 must arrive although the status is
    // source_ended.
    EXPECT_EQ(platform::copy_range(in, row.offset, out, row.size), row.status);
    platform::close_file(in);
    platform::close_file(out);
    EXPECT_EQ(testsupport::read_file(dir / "target"), row.written);
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyRange, ::testing::Values(
    CopyRow{"whole file", 0, source_bytes.size(), CopyStatus::ok, source_bytes},
    CopyRow{"middle", 1000, 2 << 20, CopyStatus::ok, source_bytes.substr(1000, 2 << 20)},
    CopyRow{"nothing", 5, 0, CopyStatus::ok, ""},
    CopyRow{"past the end", source_bytes.size() - 10, 20, CopyStatus::source_ended,
            source_bytes.substr(source_bytes.size() - 10)},
    CopyRow{"starting past the end", source_bytes.size() + 1, 1, CopyStatus::source_ended, ""}));

TEST(CopyRange, ReadAndWriteFailuresAreToldApart) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "source", "abc");
    platform::FileHandle in = platform::open_for_reading(dir / "source");
    // Linux lets /dev/full be opened and fails each write to it with ENOSPC. The source holds all
    // three bytes asked for, so reading cannot be what fails.
    platform::FileHandle full = platform::create_for_writing("/dev/full");
    ASSERT_NE(full, platform::invalid_file);
    EXPECT_EQ(platform::copy_range(in, 0, full, 3), CopyStatus::write_failed);
    platform::close_file(full);

    // A directory opens for reading, but read() on it gives EISDIR, so here the source fails while
    // the target is writable.
    platform::FileHandle directory = platform::open_for_reading(dir.path());
    platform::FileHandle out = platform::create_for_writing(dir / "target");
    EXPECT_EQ(platform::copy_range(directory, 0, out, 3), CopyStatus::read_failed);
    platform::close_file(directory);
    platform::close_file(out);
    platform::close_file(in);
}

TEST(PathIdentity, TellsTheOpenFileFromOthers) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "a", "a");
    testsupport::write_file(dir / "b", "b");
    ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
    platform::FileHandle a = platform::open_for_reading(dir / "a");
    platform::FileIdentity opened, named;
    ASSERT_TRUE(platform::file_identity(a, opened));
    platform::close_file(a);
    for (const std::string& same : {dir / "a", dir.path() + "/./a", dir / "link"}) {
        ASSERT_TRUE(platform::path_identity(same, named)) << same;
        EXPECT_TRUE(named == opened) << same;
    }
    ASSERT_TRUE(platform::path_identity(dir / "b", named));
    EXPECT_FALSE(named == opened);
    EXPECT_FALSE(platform::path_identity(dir / "missing", named));
    EXPECT_FALSE(platform::path_identity(dir / "missing/below", named));
}

}  // namespace

// Names are converted on several threads at once (create's workers match patterns, the walk
// converts entries): each conversion gets the whole descriptor to itself.
TEST(NameConversion, ThreadsConvertingAtOnceEachGetTheirOwnName) {
    USE_LOCALE("C.UTF-8");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            std::u16string name = u"データ/台本_";
            // All eight names have 47 units and start 7 characters apart, so a mix-up between
            // threads shows in the content, not the length.
            for (int i = 0; i < 40; ++i) name += static_cast<char16_t>(u'ア' + (t * 7 + i) % 80);
            const std::string narrow = platform::narrow_from_utf16(name.data(), name.size());
            for (int i = 0; i < 3000; ++i) {
                std::u16string back;
                if (!platform::utf16_from_narrow(narrow, back) || back != name ||
                    platform::narrow_from_utf16(name.data(), name.size()) != narrow)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

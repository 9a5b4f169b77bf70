// tolvane-pack as a black box: archives it creates extract with tolvane to the same tree, and
// list and test describe damaged archives the way tolvane would treat them.
//
// TOLVANE_PACK_PROGRAM and TOLVANE_PROGRAM name the two programs (testsupport/programs.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive.h"
#include "bmp_file.h"
#include "data.h"
#include "foreign_files.h"
#include "names.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::at;
using testsupport::build_pak;
using testsupport::compressed_entry;
using testsupport::make_tree;
using testsupport::noise;
using testsupport::PakEntry;
using testsupport::ScratchDir;
using testsupport::stored_by_unpacked_size;
using testsupport::stored_entry;
using testsupport::text;
using testsupport::utf16;
using testsupport::with_directories;
using Tree = testsupport::Tree;

using Outcome = testsupport::ProgramOutcome;
using testsupport::pack;
using testsupport::pack_program;
using testsupport::tolvane_program;

// The files of the round-trip tree, by path below it.
const Tree& source_files() {
    // The order written here is not the order the files are met in: RoundTrips walks this tree
    // alongside the archive's records, so it leans on Tree iterating by the bytes of the path.
    // There "A.txt" comes first, and "a.b" comes before "a/b/c/d/deep.bin" because "." is 0x2E and
    // "/" is 0x2F. The sizes matter too: two empty files and the one-byte z/ゼ.txt fall under the
    // rule that fewer than 2 bytes are stored, and the noise is what does not shrink.
    static const Tree files = {
        {"readme.txt", "read me\n"},
        {"A.txt", "upper case sorts first"},
        {"データ/画像/タイトル.txt", text(3000, "タイトル")},
        {"データ/空.dat", ""},
        {"a/b/c/d/deep.bin", noise(777, 1)},
        {"big.txt", text(3 * 1024 * 1024 + 17, "big")},
        {"noise.bin", noise(300 * 1024, 2)},
        {"empty", ""},
        {"z/ゼ.txt", "z"},
        {"a.b", "dot sorts before slash"},
    };
    return files;
}

// Compares two trees path by path, reporting sizes rather than whole contents.
::testing::AssertionResult same_tree(const Tree& actual, const Tree& expected) {
    // Problems are gathered into one string instead of stopping at the first, so a single failure
    // shows the full difference between the trees. The string staying empty is also the test for
    // success, which makes two empty trees equal.
    std::string problems;
    for (const auto& [path, contents] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) problems += "\n  missing: " + path;
        else if (it->second != contents)
            problems += "\n  differs: " + path + " (" + std::to_string(it->second.size()) + " bytes, expected " +
                        std::to_string(contents.size()) + ")";
    }
    // The loop above walks the expected paths and so cannot notice a file that should not be
    // there. This second pass over the actual tree finds those; without it an archive that unpacks
    // extra files would pass.
    for (const auto& entry : actual)
        if (!expected.count(entry.first)) problems += "\n  unexpected: " + entry.first;
    if (problems.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:" << problems;
}

// Runs tolvane on `archive` in `directory`, which is made first.
testsupport::ProcessResult extract(const std::string& archive, const std::string& directory,
                                   const std::string& locale = "C.UTF-8") {
    // The directory has to exist before the run because it becomes tolvane's working directory,
    // and tolvane writes below the directory it is started in. A relative `archive` is therefore
    // resolved from inside `directory`, which is why callers pass "../archive.pak" for an archive
    // lying beside it.
    testsupport::make_dirs(directory);
    return testsupport::run_process({tolvane_program(), archive}, directory,
                                    {"LC_ALL=" + locale});
}

// A path of 4095 bytes in components of 255 bytes, the most a file system takes.
const std::string longest_path = [] {
    // Each round adds 255 letters and a slash, 256 bytes, as long as the total stays within 4095.
    // Fifteen rounds give 3840 bytes; a sixteenth would make 4096, so the loop ends there.
    std::string path;
    while (path.size() + 256 <= 4095) path += std::string(255, 'k') + "/";
    // After the loop 4095 - 3840 = 255 bytes are left, so the last component is a full one as well
    // and the path does not end in a slash. The sum is 16 components of 255 bytes and 15 slashes:
    // 4080 + 15 = 4095.
    return path + std::string(4095 - path.size(), 'k');
}();

// An archive record together with its decoded name. The name is a string of its own, so tests can
// compare it after the archive's bytes are gone, as happens when read_directory is handed the
// temporary that read_file returns.
struct Record {
    EntryRecord record;
    std::u16string name;
};

// The records of a well-formed archive; none when its directory is damaged.
std::vector<Record> read_directory(const std::string& archive) {
    // The archive is read from its end: the trailer is the last trailer_size bytes, the entry
    // table lies directly before it, and the payloads come first in the file. An early return
    // hands back the empty vector, so a caller that goes on to index the records has to check
    // their number first.
    std::vector<Record> records;
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive.data());
    // Sizes are unsigned, so for a file shorter than the trailer the subtraction on the next line
    // would wrap to a huge offset. The three-byte archive "abc" of the Damaged rows ends here.
    if (archive.size() < trailer_size) return records;
    ArchiveTrailer trailer = decode_trailer(bytes + archive.size() - trailer_size);
    // The trailer's table_size is a number taken from the file. It is checked against the file's
    // size before the next line subtracts it, since a table claimed to be larger than the file
    // would put the cursor before the first byte.
    if (check_trailer(trailer, archive.size()) != DirectoryStatus::ok) return records;
    const unsigned char* cursor = bytes + archive.size() - trailer_size - trailer.table_size;
    // The loop below has no bounds check of its own: it trusts entry_count and steps by whatever
    // size each record gives. This check has to come before it, or a count of 3 over a table of
    // two records would decode bytes beyond the table.
    if (check_table(cursor, trailer.table_size, trailer.entry_count) != DirectoryStatus::ok) return records;
    for (std::uint32_t i = 0; i < trailer.entry_count; ++i) {
        // The record is built with an empty name first, because decode_name works from the decoded
        // record and needs it in place.
        Record r{decode_record(cursor), {}};
        r.name = decode_name(r.record);
        // Records differ in length, so the next one is found by adding this one's own size; entry
        // i cannot be reached by multiplying an index.
        cursor += record_size(r.record);
        records.push_back(r);
    }
    return records;
}

// Builds the line `list` must print for one entry. The part before the name is 36 characters wide:
// 10 for the stored size, 2 spaces, 10 for the unpacked size, 2 spaces, 10 for the method and 2
// spaces. `mark` is the note about a problem and brings its own two leading spaces. The Verdicts
// test measures this function's result to find where the name starts, so the widths need changing
// in this one place.
std::string list_row(std::uint32_t stored, std::uint32_t unpacked, bool compressed,
                     const std::string& name, const std::string& mark = "") {
    // A 32-bit number has at most ten digits (4294967295), so the columns cannot grow and 36
    // characters plus the terminating zero fit. The name is joined on afterwards as a string and
    // not formatted into this buffer, because rows with names of 4096 bytes would be cut off in
    // it.
    char head[64];
    std::snprintf(head, sizeof head, "%10u  %10u  %-10s  ", stored, unpacked, compressed ? "compressed" : "stored");
    return head + name + mark + "\n";
}

// "name" starts at column 36, in line with the names that list_row places. Tests put this header
// before their rows, and Verdicts skips it by its length.
const std::string list_header = "    stored    unpacked  method      name\n";

// One set of create options with what they must lead to. The two predicates say in plain code what
// the patterns in `options` should match, so a changed pattern needs its predicate changed with
// it. They are given paths with "/" whatever `separator` is.
struct RoundTrip {
    const char* name;
    std::vector<std::string> options;
    char separator;
    std::function<bool(const std::string& path)> stored;    // empty: only what does not shrink
    std::function<bool(const std::string& path)> excluded;  // empty: none
};

// GoogleTest looks this up by the type of the parameter when it names a row in its output. Without
// it the row would be printed as the raw bytes of the struct, which tells a reader nothing.
void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }

class RoundTrips : public ::testing::TestWithParam<RoundTrip> {};

// Packs the source tree with the row's options and then checks the archive four ways: its records
// as read_directory decodes them, the output of `list`, the verdict of `test`, and the tree that
// tolvane unpacks. The expected listing is put together while the records are walked, so its sizes
// and methods come from the archive itself and its paths from the source tree.
TEST_P(RoundTrips, ExtractToTheSameTreeAndListAndTestAgree) {
    const RoundTrip& param = GetParam();
    ScratchDir scratch;
    make_tree(scratch / "src", source_files());
    Tree packed;
    // `packed` is what the archive must hold: the source files less those the row excludes. Later
    // counts, names and the extracted tree are compared with it and not with source_files().
    for (const auto& entry : source_files())
        if (!param.excluded || !param.excluded(entry.first)) packed.insert(entry);
    // `packed` does not mention this directory, and the extracted tree is compared with that, so
    // create has to pass over it. It must do so silently as well, since standard error is expected
    // to be empty.
    testsupport::make_dirs(scratch / "src/empty-directory");  // the format has no directory entries

    // Options go before the two operands. Both operands are relative because the program is run
    // inside the scratch directory.
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), param.options.begin(), param.options.end());
    args.push_back("out.pak");
    args.push_back("src");
    Outcome created = pack(args, scratch.path());
    // Fatal, unlike the checks after it, because the rest of the test reads out.pak.
    ASSERT_EQ(created.exit_status, 0) << created.err;
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.out, "");

    // Nothing but the archive appeared beside the tree: no temporary file is left.
    Tree top;
    // Entries below src are dropped by the slash in their path, and the contents of files beside
    // it are blanked. A failure then prints a few names and not an archive of several hundred
    // kilobytes.
    for (const auto& [path, contents] : testsupport::snapshot(scratch.path()))
        if (path.find('/') == std::string::npos) top[path] = contents == "<dir>" ? contents : "";
    EXPECT_EQ(top, (Tree{{"src", "<dir>"}, {"out.pak", ""}}));

    // Entries in byte order of their paths, named with the chosen separator, payloads back to
    // back from the start of the file.
    const std::string archive = testsupport::read_file(scratch / "out.pak");
    // A damaged archive comes back as no records, which the comparison of sizes turns into a fatal
    // failure. That same comparison is what allows `file` and the records to be walked together
    // below without checking for the end.
    std::vector<Record> records = read_directory(archive);
    ASSERT_EQ(records.size(), packed.size());
    // The sum of the payload lengths so far, which is where the next payload must begin. It is 64
    // bits wide, while the sizes in a record are 32.
    std::uint64_t offset = 0;
    std::string expected_list = list_header;
    // This iterator moves in step with the records. The pairing holds because create writes
    // entries in byte order of their paths and the tree iterates in that order; any other order in
    // the archive shows up as a name that does not match.
    auto file = packed.begin();
    for (const Record& r : records) {
        std::string name = file->first;
        // With the default separator a/b/c/d/deep.bin must be recorded as a\b\c\d\deep.bin.
        // Replacing single bytes is right for these UTF-8 names, since the byte of "/" does not
        // occur inside a character of several bytes.
        for (char& c : name)
            if (c == '/') c = param.separator;
        EXPECT_EQ(r.name, utf16(name));
        EXPECT_EQ(r.record.unpacked_size, file->second.size());
        // An entry without data has no bytes whose place could matter, so its offset is left
        // unchecked. It adds nothing to the running sum either.
        if (payload_length(r.record) > 0) {
            EXPECT_EQ(r.record.data_offset, offset) << name;
        }
        offset += payload_length(r.record);
        // An entry must be stored if the row's options say so, if it is the noise, or if it has
        // fewer than 2 bytes. This comes before the check for compression because StorePatterns
        // and the rows that store everything name the same two large text files. Files in neither
        // branch, such as the 777 bytes of deep.bin, are not held to one method.
        if ((param.stored && param.stored(file->first)) || file->first == "noise.bin" || file->second.size() < 2) {
            EXPECT_FALSE(is_compressed(r.record)) << name;
        } else if (file->first == "big.txt" || file->first == "データ/画像/タイトル.txt") {
            EXPECT_TRUE(is_compressed(r.record)) << name;
        }
        // The listing shows the path as this system writes it.
        expected_list += list_row(payload_length(r.record), r.record.unpacked_size,
                                  is_compressed(r.record), file->first);
        ++file;
    }

    // The listing is compared whole, so it also proves that there are no further lines, that rows
    // come in archive order, and that paths appear with "/" even where the archive records "\".
    Outcome listed = pack({"list", "out.pak"}, scratch.path());
    EXPECT_EQ(listed.exit_status, 0);
    EXPECT_EQ(listed.out, expected_list);
    EXPECT_EQ(listed.err, "");

    Outcome tested = pack({"test", "out.pak"}, scratch.path());
    EXPECT_EQ(tested.exit_status, 0);
    EXPECT_EQ(tested.out, "out.pak: intact, " + std::to_string(packed.size()) + " entries\n");
    EXPECT_EQ(tested.err, "");

    testsupport::make_dirs(scratch / "x");
    // The last word belongs to tolvane itself: the archive has to unpack without a message. A
    // snapshot lists directories as entries of their own, so the tree of files goes through
    // with_directories before the two are compared.
    testsupport::ProcessResult extracted = testsupport::run_process(
        {tolvane_program(), "../out.pak"}, scratch / "x", {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(extracted.exit_status, 0);
    EXPECT_EQ(extracted.standard_error, "");
    EXPECT_TRUE(same_tree(testsupport::snapshot(scratch / "x"), with_directories(packed)));
}

// The predicate for rows whose options store everything, by the pattern "*" or by level 0.
bool every(const std::string&) { return true; }

INSTANTIATE_TEST_SUITE_P(Options, RoundTrips, ::testing::Values(
    RoundTrip{"Defaults", {}, '\\', {}, {}},
    RoundTrip{"Slashes", {"--separator", "/"}, '/', {}, {}},
    RoundTrip{"Stored", {"--store", "*"}, '\\', every, {}},
    RoundTrip{"LevelZeroStoresEverything", {"--level=0"}, '\\', every, {}},
    RoundTrip{"FastestLevel", {"--level", "1", "--separator=\\"}, '\\', {}, {}},
    RoundTrip{"HighestLevel", {"--level", TOLVANE_PACK_HIGHEST_LEVEL}, '\\', {}, {}},
    // A pattern without "/" matches the last component at any depth; "*" stops at "/".
    RoundTrip{"StorePatterns", {"--store", "b?g.*", "--store=データ/画像/*", "--store", "z/*"}, '\\',
              [](const std::string& p) { return p == "big.txt" || p == "データ/画像/タイトル.txt"; }, {}},
    RoundTrip{"ExcludePatterns", {"--exclude", "*.txt", "--exclude=a/b", "--exclude", "e?pty", "--separator=/"},
              '/', {},
              [](const std::string& p) {
                  // Says in code what the row's three patterns mean: names ending in .txt,
                  // everything below a/b, and "empty", which e?pty matches. The length is tested
                  // first because p.size() - 4 would wrap for "a.b", and compare throws when its
                  // position lies beyond the end. Three files remain to be packed: a.b, noise.bin
                  // and データ/空.dat.
                  return (p.size() > 4 && p.compare(p.size() - 4, 4, ".txt") == 0) || p.rfind("a/b/", 0) == 0 ||
                         p == "empty";
              }},
    RoundTrip{"ExcludeAndStore", {"--exclude", "big*", "--store", "*.txt", "--level=6"}, '\\',
              [](const std::string& p) { return p.size() > 4 && p.compare(p.size() - 4, 4, ".txt") == 0; },
              [](const std::string& p) { return p == "big.txt"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Asks the system's `locale` program which encoding it uses under `locale` and compares the answer
// with `charmap`. A locale that is not installed falls back to another encoding, and a missing
// `locale` program gives an empty answer, so both come out as false and the caller skips its test.
bool locale_available(const std::string& locale, const std::string& charmap) {
    ScratchDir scratch;
    // `charmap` goes into the shell command without quotes, so it has to be a plain word such as
    // ISO-8859-1. The substitution is quoted, which keeps the comparison well formed when it
    // yields nothing.
    return testsupport::run_process({"/bin/sh", "-c", "[ \"$(locale charmap 2>/dev/null)\" = " + charmap + " ]"},
                                    scratch.path(), {"LC_ALL=" + locale})
               .exit_status == 0;
}

// Under Shift_JIS, ソ ends in the byte of "\" and must come back as one directory.
TEST(Create, ShiftJisNamesRoundTrip) {
    // Without the locale the bytes below would be read in another encoding and the test would fail
    // for a reason that has nothing to do with packing.
    if (!locale_available("ja_JP.SJIS", "SHIFT_JIS"))
        GTEST_SKIP() << "locale ja_JP.SJIS is not installed (scripts/locales makes it)";
    ScratchDir scratch;
    // The keys are the raw Shift_JIS bytes of ソ/x.bin and 画像.txt. The first starts with 0x83 and
    // the second with 0x89, which fixes the order of the two records checked below.
    const Tree files = {{"\x83\x5C/x.bin", "1"}, {"\x89\xE6\x91\x9C.txt", "2"}};
    make_tree(scratch / "src", files);
    Outcome created = pack({"create", "out.pak", "src"}, scratch.path(), "ja_JP.SJIS");
    ASSERT_EQ(created.exit_status, 0) << created.err;
    std::vector<Record> records = read_directory(testsupport::read_file(scratch / "out.pak"));
    ASSERT_EQ(records.size(), 2u);
    // Exactly one backslash may appear, the one that stands for the slash. If the second byte of ソ
    // were taken for a separator, the name would fall apart at that point. The archive holds
    // Unicode, so the expected names are converted from this source's UTF-8 and not from
    // Shift_JIS.
    EXPECT_EQ(records[0].name, utf16("ソ\\x.bin"));
    EXPECT_EQ(records[1].name, utf16("画像.txt"));
    testsupport::make_dirs(scratch / "x");
    // Extraction runs under the same locale, so the Unicode names turn back into the bytes that
    // `files` has as keys.
    testsupport::ProcessResult extracted = testsupport::run_process(
        {tolvane_program(), "../out.pak"}, scratch / "x", {"LC_ALL=ja_JP.SJIS"});
    EXPECT_EQ(extracted.exit_status, 0);
    EXPECT_TRUE(same_tree(testsupport::snapshot(scratch / "x"), with_directories(files)));
}

struct CreateFailure {
    const char* name;
    std::function<void(const std::string&)> prepare;  // gets the scratch directory; may skip the row
    std::vector<std::string> args;
    std::string standard_error;
};

void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }

class CreateFailures : public ::testing::TestWithParam<CreateFailure> {};

// What a failed create could leave beside its output: the scratch directory's own entries,
// with the contents of its files. The packed tree below src/ is not read: a row may make an
// unreadable or a 4 GiB file there.
Tree top_level(const std::string& directory) {
    Tree tree;
    DIR* dir = opendir(directory.c_str());
    // A directory that cannot be opened gives an empty tree, not an error of its own. The caller
    // compares two such trees, one from before the run and one from after it.
    if (!dir) return tree;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link is recorded as "<other>" and not as
        // the file it leads to. Reading is limited to regular files for the same reason and one
        // more: opening a FIFO to read it would wait for a writer that does not come.
        if (lstat((directory + "/" + name).c_str(), &st) != 0) continue;
        tree[name] = S_ISDIR(st.st_mode) ? "<dir>" : S_ISREG(st.st_mode) ? testsupport::read_file(directory + "/" + name) : "<other>";
    }
    closedir(dir);
    return tree;
}

// Every failure names the file, exits with 1, and leaves an earlier archive as it was and no
// temporary file behind.
TEST_P(CreateFailures, NameTheFileAndLeaveNoArchive) {
    // The order of the steps matters: the usual tree and old archive are made, the row changes
    // them, and then the state before the run is recorded. What `prepare` made therefore counts as
    // already there, and just what the program itself changes is a difference.
    const CreateFailure& c = GetParam();
    ScratchDir scratch;
    make_tree(scratch / "src", {{"fine.txt", text(5000, "fine")}});
    // This text is no archive, which does not matter to rows that run create, since replacing a
    // file does not need its contents. Any change to it is seen by comparing the trees. The update
    // row that needs a readable archive writes one over it.
    testsupport::write_file(scratch / "out.pak", "the old archive");
    if (c.prepare) c.prepare(scratch.path());
    // GTEST_SKIP and a failed ASSERT inside `prepare` leave that function and not this one.
    // Without this line the program would still run, on a scratch directory that was only half
    // prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    const Tree before = top_level(scratch.path());

    Outcome r = pack(c.args.empty() ? std::vector<std::string>{"create", "--force", "out.pak", "src"} : c.args,
                     scratch.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.standard_error);
    EXPECT_EQ(r.out, "");
    // One comparison covers both promises: out.pak still has its old contents, and no temporary
    // file has been added beside it.
    EXPECT_TRUE(same_tree(top_level(scratch.path()), before));
}

void add(const std::string& path, const std::string& contents = "x") { testsupport::write_file(path, contents); }

// The closing line when a single name is refused, in the singular. It follows the line about the
// name itself; three_bad_names holds the plural form.
const std::string one_bad_name =
    "tolvane-pack: 1 file cannot be packed under its name; nothing was written. Rename it, or leave it out with "
    "--exclude\n";

// Three refusals of two kinds, one of them in a subdirectory, so that a run which stopped at the
// first bad name or at the end of the first directory would print too little. The doubled
// backslashes are one character each in the file names.
void add_three_bad_names(const std::string& scratch) {
    add(scratch + "/src/a\\b.txt");
    add(scratch + "/src/bad\xFF.ini");
    testsupport::make_dirs(scratch + "/src/d");
    add(scratch + "/src/d/e\\f.txt");
}

// Each line starts with the path as the user would find it, src/ included, and gives after "as"
// the path tolvane would write, which is relative to the tree. The lines come in byte order of the
// names. "\\xFF" is four printed characters, the escaped form of the single byte in the file's
// name.
const std::string three_bad_names =
    "tolvane-pack: src/a\\b.txt: tolvane would write it as a/b.txt\n"
    "tolvane-pack: src/bad\\xFF.ini: the name is not valid in the character encoding of the current locale\n"
    "tolvane-pack: src/d/e\\f.txt: tolvane would write it as d/e/f.txt\n"
    "tolvane-pack: 3 files cannot be packed under their names; nothing was written. Rename them, or leave them out "
    "with --exclude\n";

// The size is 0x100000000 = 4294967296 bytes, one more than the largest number 32 bits can hold,
// and so the smallest size that an entry's size field cannot express.
void make_four_gib_file(const std::string& scratch) {
    int fd = ::open((scratch + "/src/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way sets its length without writing data, so the row needs
    // neither 4 GiB of disk nor the time to fill it. The result is kept in a variable so that the
    // descriptor is closed before GTEST_SKIP returns from the function.
    bool sparse = ftruncate(fd, 0x100000000ll) == 0;
    ::close(fd);
    if (!sparse) GTEST_SKIP() << "this file system cannot hold a sparse 4 GiB file";
}

// Mode 0 stops an ordinary user from opening the file, but root may read it all the same, so under
// root the expected failure could not occur and the row is skipped. The contents are written
// first, while the file can still be opened.
void make_unreadable_file(const std::string& scratch) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    add(scratch + "/src/secret", "s");
    chmod((scratch + "/src/secret").c_str(), 0);
}

// Several rows name a directory "nowhere" that does not exist and yet expect a message about the
// output file. They show that the output is checked before the tree is read: an existing archive,
// a directory and a device are each refused first. With --force on a plain out.pak that check
// passes, and the missing directory is reported instead.
INSTANTIATE_TEST_SUITE_P(Cases, CreateFailures, ::testing::Values(
    // An archive already there is refused before the tree is read, whatever the tree holds.
    CreateFailure{"AnArchiveThatExists", {}, {"create", "out.pak", "nowhere"},
                  "tolvane-pack: out.pak exists: update puts an edited tree back into it; --force replaces it\n"},
    CreateFailure{"MissingDirectory", {}, {"create", "--force", "out.pak", "nowhere"},
                  "tolvane-pack: cannot read directory nowhere (No such file or directory)\n"},
    CreateFailure{"DirectoryIsAFile", {}, {"create", "--force", "out.pak", "src/fine.txt"},
                  "tolvane-pack: cannot read directory src/fine.txt (Not a directory)\n"},
    CreateFailure{"BackslashInAName", [](const std::string& s) { add(s + "/src/a\\b.txt"); }, {},
                  "tolvane-pack: src/a\\b.txt: tolvane would write it as a/b.txt\n" + one_bad_name},
    // Braces in a name are shown as they are, not read as a placeholder of the message.
    CreateFailure{"BracesInAName", [](const std::string& s) { add(s + "/src/{error}\\{path}.txt"); }, {},
                  "tolvane-pack: src/{error}\\{path}.txt: tolvane would write it as {error}/{path}.txt\n" +
                      one_bad_name},
    CreateFailure{"DriveLetterName",
                  [](const std::string& s) { testsupport::make_dirs(s + "/src/C:"); add(s + "/src/C:/x"); }, {},
                  "tolvane-pack: src/C:/x: tolvane would skip it: it would be written outside the current "
                  "directory\n" + one_bad_name},
    // The byte that is no character is shown escaped.
    CreateFailure{"NameNotInTheLocaleEncoding", [](const std::string& s) { add(s + "/src/bad\xFF.txt"); }, {},
                  "tolvane-pack: src/bad\\xFF.txt: the name is not valid in the character encoding of the "
                  "current locale\n" + one_bad_name},
    // Every name that cannot be packed, in one run, for create and for update alike.
    CreateFailure{"EveryBadNameAtOnce", add_three_bad_names, {}, three_bad_names},
    CreateFailure{"EveryBadNameAtOnceInAnUpdate",
                  [](const std::string& s) {
                      // update has to read its archive before it looks for names to add, so the
                      // placeholder text is replaced by a real archive. Its one entry equals
                      // src/fine.txt, which leaves the three bad names as the row's subject.
                      const std::string archive = build_pak({stored_entry("fine.txt", text(5000, "fine"))});
                      testsupport::write_file(s + "/out.pak", archive);
                      add_three_bad_names(s);
                  },
                  {"update", "out.pak", "src"}, three_bad_names},
    CreateFailure{"OutputDirectoryMissing", {}, {"create", "no/such/out.pak", "src"},
                  "tolvane-pack: cannot write no/such/out.pak (No such file or directory)\n"},
    CreateFailure{"OutputIsADirectory", [](const std::string& s) { testsupport::make_dirs(s + "/outdir"); },
                  {"create", "--force", "outdir", "nowhere"},
                  "tolvane-pack: cannot write outdir: it is a directory; only a regular file is replaced\n"},
    CreateFailure{"OutputIsADevice", {}, {"create", "--force", "/dev/null", "nowhere"},
                  "tolvane-pack: cannot write /dev/null: it is not a regular file; only a regular file is replaced\n"},
    // The file is sparse and refused by its size alone, before any of it is read.
    CreateFailure{"FileOfFourGib", make_four_gib_file, {},
                  "tolvane-pack: src/huge.bin: 4294967296 bytes, more than an entry can hold (4294967295)\n"},
    CreateFailure{"UnreadableFile", make_unreadable_file, {},
                  "tolvane-pack: cannot read src/secret (Permission denied)\n"},
    CreateFailure{"OutputIsASymbolicLink", [](const std::string& s) { symlink("out.pak", (s + "/link.pak").c_str()); },
                  {"create", "--force", "link.pak", "src"},
                  "tolvane-pack: cannot write link.pak: it is a symbolic link to out.pak; only a regular file is "
                  "replaced\n"},
    CreateFailure{"UpdateOfASymbolicLink",
                  [](const std::string& s) { symlink("../store/game.pak", (s + "/link.pak").c_str()); },
                  {"update", "link.pak", "src"},
                  "tolvane-pack: cannot write link.pak: it is a symbolic link to ../store/game.pak; only a regular "
                  "file is replaced\n"},
    CreateFailure{"OutputIsAFifo", [](const std::string& s) { mkfifo((s + "/fifo.pak").c_str(), 0644); },
                  {"create", "--force", "fifo.pak", "src"},
                  "tolvane-pack: cannot write fifo.pak: it is not a regular file; only a regular file is replaced\n"},
    CreateFailure{"UpdateOfAFifo", [](const std::string& s) { mkfifo((s + "/fifo.pak").c_str(), 0644); },
                  {"update", "fifo.pak", "src"},
                  "tolvane-pack: cannot write fifo.pak: it is not a regular file; only a regular file is replaced\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Under a file size limit the write fails, is reported, and takes the temporary file with it.
TEST(Create, AFileSizeLimitIsAFailedWrite) {
    // Both commands write a new archive under a temporary name, so both are put through the same
    // failure. Each gets a scratch directory of its own, and the update starts from an archive it
    // can read.
    for (const char* command : {"create", "update"}) {
        SCOPED_TRACE(command);
        ScratchDir scratch;
        const std::string original = build_pak({compressed_entry("a.txt", text(200000, "a"))});
        testsupport::write_file(scratch / "out.pak", original);
        // The noise decides this test: 300000 bytes that do not shrink. The limit of 128 blocks is
        // 65536 bytes with blocks of 512, or 131072 in shells that count in 1024, and the new
        // archive exceeds either. The text alone might be compressed to less than that.
        make_tree(scratch / "src", {{"a.txt", text(200000, "a")}, {"noise.bin", noise(300000, 3)}});
        // The program's path is handed over as the shell's $0 and started with exec, so it takes
        // the place of the shell and inherits the limit. Going past the limit also raises SIGXFSZ,
        // which would end a process that leaves it at its default; exit status 1 with a message
        // shows the program saw a failed write.
        testsupport::ProcessResult r = testsupport::run_process(
            {"/bin/sh", "-c", std::string("ulimit -f 128; exec \"$0\" ") + command + " --force out.pak src >/dev/null",
             pack_program()},
            scratch.path(), {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.standard_error, "tolvane-pack: cannot write out.pak (File too large)\n");
        // The original is compared byte for byte, so the failed run must not have touched it. The
        // next line looks for the temporary file under the name it has, the archive's with ".tmp0"
        // added.
        EXPECT_EQ(testsupport::read_file(scratch / "out.pak"), original);
        EXPECT_EQ(testsupport::snapshot(scratch.path()).count("out.pak.tmp0"), 0u);
    }
}

// Under a small limit on open files, create and update open no more than the process may:
// fewer at once, down to one at a time, never "Too many open files". (Descriptor 3 is left
// open by the test's process launcher; it is closed first.)
TEST(Create, AndUpdateStayWithinTheLimitOnOpenFiles) {
    // Thirty files of 20000 to 49000 bytes are more than any of the limits below would allow to be
    // open at one time. Their lengths and texts differ, so contents that ended up under the wrong
    // name would be noticed.
    Tree tree;
    for (int i = 0; i < 30; ++i) tree["game/f" + std::to_string(i)] = text(20000 + 1000 * i, "f" + std::to_string(i));
    for (const char* limit : {"24", "16", "12"}) {
        SCOPED_TRACE(std::string("ulimit -n ") + limit);
        ScratchDir scratch;
        make_tree(scratch.path(), tree);
        // Runs tolvane-pack with `limit` as its number of descriptors. The shell sets the limit on
        // itself and is then replaced by the program, so the test process and its other children
        // keep theirs.
        auto limited = [&](const std::string& command) {
            return testsupport::run_process(
                {"/bin/sh", "-c", std::string("exec 3>&- && ulimit -n ") + limit + " && exec \"$0\" " + command + " >/dev/null",
                 testsupport::pack_program()},
                scratch.path(), {"LC_ALL=C.UTF-8"});
        };
        testsupport::ProcessResult created = limited("create out.pak game");
        EXPECT_EQ(created.exit_status, 0);
        EXPECT_EQ(created.standard_error, "");
        // Every second file, fifteen in all, gets new contents. The update then has to read files
        // from the tree and also carry over payloads from the old archive under the same limit.
        for (int i = 0; i < 30; i += 2) testsupport::write_file(scratch / ("game/f" + std::to_string(i)), "edited");
        testsupport::ProcessResult updated = limited("update out.pak game");
        EXPECT_EQ(updated.exit_status, 0);
        EXPECT_EQ(updated.standard_error, "");
        // Extraction is done without the limit, since it only serves to see what the archive
        // holds. `game` is the edited tree by now, so comparing it with `back` checks both the
        // fifteen new files and the fifteen kept ones.
        Outcome extracted = pack({"extract", "-C", "back", "out.pak"}, scratch.path());
        EXPECT_EQ(extracted.exit_status, 0);
        EXPECT_TRUE(testsupport::snapshot(scratch / "back") == testsupport::snapshot(scratch / "game"));
    }
}

// 0604 is a mode that a newly made file would hardly get by itself: the usual umask of 022 leads
// to 0644. Finding it on the new archive means the bits were carried over from the file that was
// replaced.
TEST(Create, AReplacedArchiveKeepsItsPermissionBits) {
    ScratchDir scratch;
    make_tree(scratch / "src", {{"a.txt", "a"}});
    testsupport::write_file(scratch / "out.pak", "the old archive");
    ASSERT_EQ(chmod((scratch / "out.pak").c_str(), 0604), 0);
    ASSERT_EQ(pack({"create", "--force", "out.pak", "src"}, scratch.path()).exit_status, 0);
    struct stat st;
    ASSERT_EQ(stat((scratch / "out.pak").c_str(), &st), 0);
    // st_mode also holds the type of the file, so it is masked down to the permission bits and the
    // set-id and sticky bits before the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// Below a directory whose own path is long, paths of 4094 and 4095 bytes still pack, and
// tolvane writes them back.
TEST(Create, PathsOfTheLongestLengthPack) {
    ScratchDir scratch;
    // The shorter path is the longer one without its last letter, so both files lie in the same
    // directory. Being a prefix of the other, it also sorts first, which gives the order of the
    // records below.
    const std::string p4095 = longest_path;
    const std::string p4094 = longest_path.substr(0, 4094);
    testsupport::make_dirs(scratch / "src");
    for (const std::string& relative : {p4094, p4095}) {
        const std::string directory = relative.substr(0, relative.rfind('/'));
        // The shell makes and writes the files by relative path from inside src. Joined to the
        // scratch directory's own path they would be longer than a path given to the system may
        // be. Each file contains its path's length, "4094" or "4095", so the two can be told apart
        // when they are read back.
        testsupport::ProcessResult made = testsupport::run_process(
            {"/bin/sh", "-c", "mkdir -p \"$1\" && printf %s \"$2\" >\"$3\"", "sh", directory,
             std::to_string(relative.size()), relative},
            scratch / "src");
        ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    }
    // With "/" as separator the recorded names are the paths themselves, and they can be compared
    // without replacing anything.
    Outcome created = pack({"create", "--separator=/", "out.pak", "src"}, scratch.path());
    ASSERT_EQ(created.exit_status, 0) << created.err;
    std::vector<Record> records = read_directory(testsupport::read_file(scratch / "out.pak"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, utf16(p4094));
    EXPECT_EQ(records[1].name, utf16(p4095));
    testsupport::make_dirs(scratch / "x");
    testsupport::ProcessResult extracted = extract("../out.pak", scratch / "x");
    EXPECT_EQ(extracted.exit_status, 0) << extracted.standard_error;
    for (const std::string& relative : {p4094, p4095}) {
        // Read back through the shell from inside x for the same reason as they were written that
        // way. $1 is the relative path and $2 the length the file must contain.
        testsupport::ProcessResult check = testsupport::run_process(
            {"/bin/sh", "-c", "[ \"$(cat \"$1\")\" = \"$2\" ]", "sh", relative, std::to_string(relative.size())},
            scratch / "x");
        EXPECT_EQ(check.exit_status, 0) << relative.size();
    }
}

// A file above the size compressed whole goes in pieces that tolvane inflates as one stream.
TEST(Create, LargeFilesRoundTripThroughTolvane) {
    // large.log has 34 MiB and 3 bytes, 35651587 in all, so its length is no multiple of a round
    // piece size and a lost or doubled tail would show. The small file after it checks that the
    // payload following the large one is still found.
    ScratchDir scratch;
    const Tree files = {{"large.log", text((34u << 20) + 3, "large")}, {"small.txt", text(1000, "small")}};
    make_tree(scratch / "src", files);
    for (const char* level : {"--level=1", "--level=9"}) {
        SCOPED_TRACE(level);
        // --force is needed from the second level on, when out.pak from the first is already
        // there.
        Outcome created = pack({"create", "--force", level, "out.pak", "src"}, scratch.path());
        ASSERT_EQ(created.exit_status, 0) << created.err;
        std::vector<Record> records = read_directory(testsupport::read_file(scratch / "out.pak"));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(is_compressed(records[0].record));
        // A new directory for each level, so that files unpacked in the first round cannot stand
        // in for ones missing in the second.
        ScratchDir x;
        testsupport::ProcessResult extracted = extract(scratch / "out.pak", x.path());
        EXPECT_EQ(extracted.exit_status, 0) << extracted.standard_error;
        EXPECT_TRUE(same_tree(testsupport::snapshot(x.path()), files));
    }
}

// Links are not followed, special files are not read, and an archive written into the tree
// it packs does not swallow its earlier self.
TEST(Create, SkipsWhatIsNotARegularFile) {
    // src/out.pak is both a file in the tree and the output of the command. It has to be left out
    // of the archive, or the new archive would carry the old one as an entry.
    ScratchDir scratch;
    make_tree(scratch / "src", {{"a.txt", "a"}, {"out.pak", "the old archive"}, {"d/b.txt", "b"}});
    ASSERT_EQ(symlink("a.txt", (scratch / "src/link").c_str()), 0);
    ASSERT_EQ(symlink("d", (scratch / "src/dlink").c_str()), 0);
    ASSERT_EQ(mkfifo((scratch / "src/fifo").c_str(), 0644), 0);
    Outcome r = pack({"create", "--force", "src/out.pak", "src"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    // The lines come in byte order of the names: dlink, fifo, link, out.pak. They are notes and
    // not failures, so the exit status is 0. The link to a directory is reported once, as a link,
    // and nothing is said about the files behind it.
    EXPECT_EQ(r.err,
              "tolvane-pack: skipped src/dlink: a symbolic link, which is not followed\n"
              "tolvane-pack: skipped src/fifo: not a regular file\n"
              "tolvane-pack: skipped src/link: a symbolic link, which is not followed\n"
              "tolvane-pack: skipped src/out.pak: it is the archive being written\n");
    std::vector<Record> records = read_directory(testsupport::read_file(scratch / "src/out.pak"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, u"a.txt");
    EXPECT_EQ(records[1].name, u"d\\b.txt");
}

// Directories alone give no entries, so the archive is just its 8-byte trailer: an entry count of
// zero and a table size of zero. That is also the archive of the Damaged row EmptyArchive, which
// `test` calls intact.
TEST(Create, EmptyDirectoryGivesTheSmallestArchive) {
    ScratchDir scratch;
    testsupport::make_dirs(scratch / "src/only/directories");
    Outcome r = pack({"create", "out.pak", "src"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(testsupport::read_file(scratch / "out.pak"), std::string(8, '\0'));
}

// A command line that cannot be run, and what is said about it. `problem` leaves out the program's
// name and the newline; the usage text that follows is worked out from `args` by usage_of.
struct Usage {
    std::vector<std::string> args;
    std::string problem;
};

// Each command's usage, as its usage problems and its help show it.
const std::map<std::string, std::string> command_usage = {
    {"create",
     "tolvane-pack create [--level N] [--separator SEP] [--exclude PATTERN]...\n"
     "                           [--store PATTERN]... [--force] OUT.pak DIR\n"},
    {"update",
     "tolvane-pack update [--remove-missing] [--dry-run] [--force] [--older] [-v]\n"
     "                           [--exclude PATTERN]... ARCHIVE DIR\n"},
    {"list", "tolvane-pack list [--json | -l] ARCHIVE\n"},
    {"test", "tolvane-pack test [--windows] ARCHIVE\n"},
    {"extract", "tolvane-pack extract [-C DIR] [--keep] [-v] [--follow-links] [-O] ARCHIVE [PATTERN...]\n"},
    {"view", "tolvane-pack view [--port N] [--no-browser] ARCHIVE\n"},
};

// "usage: " has seven characters, and the seven spaces before each further command line them up
// under the first. The map has to be defined above this constant, since objects in one source file
// are initialised in the order they are written, and at() throws if a command is missing from the
// map.
const std::string whole_usage = "usage: " + command_usage.at("create") + "       " + command_usage.at("update") +
                                "       " + command_usage.at("list") + "       " + command_usage.at("test") +
                                "       " + command_usage.at("extract") + "       " + command_usage.at("view") +
                                "       tolvane-pack --help | --version\n       tolvane-pack COMMAND --help\n";

// The usage a bad command line is answered with: its command's, or every command's.
std::string usage_of(const std::vector<std::string>& args) {
    // The first word alone decides. Any problem after a known command shows that command's usage,
    // while no words at all or an unknown command show the whole of it.
    if (!args.empty() && command_usage.count(args[0])) return "usage: " + command_usage.at(args[0]);
    return whole_usage;
}

// Exit status 2 sets a command that was written wrongly apart from one that failed, which gives 1.
// The snapshot at the end shows that the command line is judged before anything is written.
TEST(Usage, BadArgumentsExitWithTwoAndCreateNothing) {
    // The highest level is libdeflate's where the program was built with it, zlib's otherwise.
    const std::string highest = TOLVANE_PACK_HIGHEST_LEVEL;
    // A value is taken from the next word whatever it is: in "create --store out.pak src" the
    // option swallows out.pak, which leaves one operand, and so the problem reported is the
    // missing operand. Level 13 is too high for zlib, which ends at 9, and for libdeflate, which
    // ends at 12, so the row holds for either build.
    for (const Usage& u : std::vector<Usage>{
             {{}, "no command given"},
             {{"unpack", "a.pak"}, "unknown command 'unpack'"},
             {{"extract"}, "extract takes an archive"},
             {{"extract", "a.pak", "-C"}, "-C needs a directory"},
             {{"extract", "-x", "a.pak"}, "unknown option -x"},
             {{"extract", "--keep=yes", "a.pak"}, "unknown option --keep=yes"},
             {{"create", "out.pak"}, "create takes an output archive and a directory"},
             {{"create", "out.pak", "src", "more"}, "create takes an output archive and a directory"},
             // An option another command has is unknown here, not an operand.
             {{"create", "-v", "out.pak", "src"}, "unknown option -v"},
             {{"create", "--level", "13", "out.pak", "src"}, "--level takes a number from 0 to " + highest + ", not '13'"},
             {{"create", "--level=x", "out.pak", "src"}, "--level takes a number from 0 to " + highest + ", not 'x'"},
             {{"create", "--level=-1", "out.pak", "src"}, "--level takes a number from 0 to " + highest + ", not '-1'"},
             {{"create", "out.pak", "src", "--level"}, "--level needs a value"},
             {{"create", "--store", "out.pak", "src"}, "create takes an output archive and a directory"},
             {{"create", "out.pak", "src", "--exclude"}, "--exclude needs a value"},
             {{"create", "--separator", ":", "out.pak", "src"}, "--separator takes '/' or '\\', not ':'"},
             {{"create", "--stored=yes", "out.pak", "src"}, "unknown option --stored=yes"},
             {{"list"}, "list takes one archive"},
             {{"list", "--bogus", "a.pak"}, "unknown option --bogus"},
             {{"list", "--level", "1", "a.pak"}, "unknown option --level"},
             {{"list", "-x", "a.pak"}, "unknown option -x"},
             {{"list", "--json", "-l", "a.pak"}, "list takes --json or -l, not both"},
             {{"test", "a.pak", "b.pak"}, "test takes one archive"},
             {{"test", "--json", "a.pak"}, "unknown option --json"},
             {{"update", "a.pak"}, "update takes an archive and a directory"},
             {{"update", "--level=3", "a.pak", "src"}, "unknown option --level=3"},
             {{"update", "-C", "x", "a.pak", "src"}, "unknown option -C"},
             {{"update", "a.pak", "src", "--exclude"}, "--exclude needs a value"},
         }) {
        ScratchDir scratch;
        make_tree(scratch / "src", {{"f", "f"}});
        Outcome r = pack(u.args, scratch.path());
        EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(u.args);
        EXPECT_EQ(r.err, "tolvane-pack: " + u.problem + "\n" + usage_of(u.args));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testsupport::snapshot(scratch.path()), (Tree{{"src", "<dir>"}, {"src/f", "f"}}));
    }
}

// --help alone names every command; after a command, that command's usage and paragraph.
TEST(Usage, HelpForTheProgramAndForEachCommand) {
    const std::vector<std::string> commands = {"create", "update", "list", "test", "extract"};
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> described;  // the commands whose paragraph the help holds
    };
    // --help has precedence over what else is wrong: "create x --help" lacks an operand, and
    // "unpack" is no command, yet both exit with 0 and print help. After an unknown command it is
    // the help for the whole program.
    for (const Row& row : std::vector<Row>{{{"--help"}, commands},
                                           {{"help"}, commands},
                                           {{"unpack", "--help"}, commands},
                                           {{"list", "--help"}, {"list"}},
                                           {{"create", "x", "--help"}, {"create"}},
                                           {{"update", "--help", "--remove-missing"}, {"update"}},
                                           {{"extract", "-C", "d", "--help"}, {"extract"}},
                                           {{"test", "--help"}, {"test"}}}) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        ScratchDir scratch;
        Outcome r = pack(row.args, scratch.path());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        // One described command means the help was asked for after a command, and that command's
        // usage must open the text. With several it is the usage of the whole program.
        const std::string usage = row.described.size() == 1 ? usage_of(row.args) : whole_usage;
        EXPECT_EQ(r.out.compare(0, usage.size(), usage), 0) << r.out;
        const std::string summary = "\nCreates, updates, lists, tests and extracts archives for tolvane.\n";
        // The sentence about the program as a whole belongs to the general help alone, so it must
        // be absent when a single command is explained.
        EXPECT_EQ(r.out.find(summary) != std::string::npos, row.described.size() > 1);
        for (const std::string& command : commands) {
            const bool described =
                std::find(row.described.begin(), row.described.end(), command) != row.described.end();
            // A command's paragraph is recognised by a line that starts with two spaces, the
            // command and a space. The usage lines cannot be mistaken for it, since they are
            // indented further and go on with the program's name.
            EXPECT_EQ(r.out.find("\n  " + command + " ") != std::string::npos, described) << command;
        }
        EXPECT_NE(r.out.find("\nExit status: 0 on success"), std::string::npos);
        EXPECT_EQ(testsupport::snapshot(scratch.path()), Tree{});
    }
}

// Damaged archives: what list marks, what test reports, and the exit statuses of both.
struct Damage {
    // Rows are used twice: Damaged compares the output of list and test with the texts here, and
    // Verdicts runs the same archives through tolvane.
    const char* name;
    std::function<std::optional<std::string>()> archive;  // nullopt: no archive at all
    std::string list_out;                                  // without the header line
    std::string test_out;
    // `list` exits with 0 when it could read the archive, even if it marked entries, whereas
    // `test` exits with 1 as soon as one entry would not come out as meant. Names that only
    // Windows would skip are warnings and leave this at 0.
    int test_status;
    std::string standard_error = "";  // of both commands; when set, both exit with 1
    std::string test_warnings = "";   // test's besides: names Windows would skip
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Changes the unpacked size an entry states and leaves its payload alone. It can also turn a
// stored entry into a compressed one: an entry whose two sizes differ counts as compressed, so the
// 15 bytes "not zlib at all" claiming to unpack to 100 are listed as compressed.
PakEntry claims(PakEntry e, std::uint32_t unpacked_size) {
    e.unpacked_size = unpacked_size;
    return e;
}

const std::string body = text(3000, "body");
// The compressed length is worked out here and not written as a number, because it depends on the
// compression library in use. Rows that pack `body` with compressed_entry expect this as their
// stored size.
const std::uint32_t body_stored = static_cast<std::uint32_t>(testsupport::zlib_compress(body).size());
// The end of test's summary when entries are reported; "archive.pak: N of M" goes before it. The
// intact case has a sentence of its own.
const std::string summary_tail = " entries would not be extracted as they are meant to\n";

const auto inner_zip_size = static_cast<std::uint32_t>(testsupport::tiny_zip("a.txt", "hello").size());

// The texts follow a pattern: list_out has one row for every entry, marked or not, while test_out
// has a line only for entries with a problem and then the count. Both judge each entry by itself,
// so they go on after one at which tolvane would stop.
std::vector<Damage> damages() {
    return {
        {"Intact",
         [] { return build_pak({stored_entry("a/b.txt", "hi"), compressed_entry("データ\\x.txt", body)}); },
         list_row(2, 2, false, "a/b.txt") + list_row(body_stored, 3000, true, "データ/x.txt"),
         "archive.pak: intact, 2 entries\n", 0},
        {"PayloadOutsideTheFile",
         [] {
             // Offset 1000 is beyond the end of this small archive. The entry sits between two
             // good ones to show that a payload that cannot be read is skipped by itself and the
             // next entry is still written.
             return build_pak({stored_entry("before.txt", "b"), at(stored_entry("lost.txt", "xyz"), 1000),
                               stored_entry("after.txt", "a")});
         },
         list_row(1, 1, false, "before.txt") +
             list_row(3, 3, false, "lost.txt", "  (skipped: data outside the archive)") +
             list_row(1, 1, false, "after.txt"),
         "entry 2 (lost.txt): its data lies outside the archive; tolvane skips it\n"
         "archive.pak: 1 of 3" + summary_tail, 1},
        {"UnsafeNames",
         [] {
             // Four ways out of the current directory: a leading "..", an absolute path, a drive
             // letter, and a/../../x, which goes one level down and two up. The fifth name holds
             // two dots inside a component, which is an ordinary name and must not be refused.
             return build_pak({stored_entry("../up.txt", "u"), stored_entry("/abs.txt", "a"),
                               stored_entry("C:drive.txt", "c"), stored_entry("a/../../x", "x"),
                               stored_entry("a..b/ok.txt", "ok")});
         },
         list_row(1, 1, false, "../up.txt", "  (skipped: outside the current directory)") +
             list_row(1, 1, false, "/abs.txt", "  (skipped: outside the current directory)") +
             list_row(1, 1, false, "C:drive.txt", "  (skipped: outside the current directory)") +
             list_row(1, 1, false, "a/../../x", "  (skipped: outside the current directory)") +
             list_row(2, 2, false, "a..b/ok.txt"),
         "entry 1 (../up.txt): it would be written outside the current directory; tolvane skips it\n"
         "entry 2 (/abs.txt): it would be written outside the current directory; tolvane skips it\n"
         "entry 3 (C:drive.txt): it would be written outside the current directory; tolvane skips it\n"
         "entry 4 (a/../../x): it would be written outside the current directory; tolvane skips it\n"
         "archive.pak: 4 of 5" + summary_tail, 1},
        {"NameTooLong",
         [] { return build_pak({stored_entry(std::string(4096, 'n'), "x"), stored_entry(longest_path, "k")}); },
         list_row(1, 1, false, std::string(4096, 'n'), "  (skipped: name of 4096 bytes, too long)") +
             list_row(1, 1, false, longest_path),
         "entry 1 (a name of 4096 bytes): its name needs 4096 bytes, more than 4095; tolvane skips it\n"
         "archive.pak: 1 of 2" + summary_tail, 1},
        // No file system of Linux or Windows holds a component of 300 bytes.
        {"ComponentTooLong",
         [] { return build_pak({stored_entry("d/" + std::string(300, 'c'), "x"), stored_entry("ok", "o")}); },
         list_row(1, 1, false, "d/" + std::string(300, 'c'),
                  "  (fails: a component is longer than this file system takes; extraction stops)") +
             list_row(1, 1, false, "ok"),
         "entry 1 (d/" + std::string(300, 'c') + "): a component of its name is longer than this file system "
         "takes; tolvane stops here\n"
         "archive.pak: 1 of 2" + summary_tail, 1},
        {"BadStreams",
         [] {
             // raw.txt is not compressed data at all. long.txt inflates to 3000 bytes but claims
             // 2999, so its output does not fit and it is reported as not inflating. short.txt
             // claims 3500 and yields 3000; that is not reported, which is why the summary says 2
             // of 3.
             return build_pak({claims(stored_entry("raw.txt", "not zlib at all"), 100),
                               claims(compressed_entry("long.txt", body), 2999),
                               claims(compressed_entry("short.txt", body), 3500)});
         },
         list_row(15, 100, true, "raw.txt") + list_row(body_stored, 2999, true, "long.txt") +
             list_row(body_stored, 3500, true, "short.txt"),
         "entry 1 (raw.txt): its compressed data does not inflate; tolvane writes the stored bytes instead\n"
         "entry 2 (long.txt): its compressed data does not inflate; tolvane writes the stored bytes instead\n"
         "archive.pak: 2 of 3" + summary_tail, 1},
        {"NotFileNames",
         [] {
             // None of the first three names ends in a component that could be a file: one is
             // empty, one ends in a slash, and one ends in ".". The ordinary entry after them is
             // still listed without a mark.
             return build_pak({stored_entry("", "e"), stored_entry("d/", "d"), stored_entry("d/.", "."),
                               stored_entry("ok", "o")});
         },
         list_row(1, 1, false, "", "  (fails: not a file name; extraction stops)") +
             list_row(1, 1, false, "d/", "  (fails: not a file name; extraction stops)") +
             list_row(1, 1, false, "d/.", "  (fails: not a file name; extraction stops)") +
             list_row(1, 1, false, "ok"),
         "entry 1 (): not a file name; tolvane stops here\n"
         "entry 2 (d/): not a file name; tolvane stops here\n"
         "entry 3 (d/.): not a file name; tolvane stops here\n"
         "archive.pak: 3 of 4" + summary_tail, 1},
        {"SharedPaths",
         [] {
             // Pairs in both orders: a file and then a directory of the same name (g, then
             // g\h.txt), and a directory and then the file (k/l.txt, then k). Paths are compared
             // as the file system resolves them, so m//n.txt and m/./n.txt are one file. `test`
             // prints the archive's own spelling, g\h.txt, where `list` shows g/h.txt.
             return build_pak({stored_entry("f.txt", "1"), stored_entry("f.txt", "2"), stored_entry("g", "g"),
                               stored_entry("g\\h.txt", "h"), stored_entry("k/l.txt", "l"), stored_entry("k", "k"),
                               stored_entry("m//n.txt", "n"), stored_entry("m/./n.txt", "N")});
         },
         list_row(1, 1, false, "f.txt") + list_row(1, 1, false, "f.txt", "  (replaces entry 1)") +
             list_row(1, 1, false, "g") +
             list_row(1, 1, false, "g/h.txt", "  (fails: file and directory clash with entry 3; extraction stops)") +
             list_row(1, 1, false, "k/l.txt") +
             list_row(1, 1, false, "k", "  (fails: file and directory clash with entry 5; extraction stops)") +
             list_row(1, 1, false, "m//n.txt") + list_row(1, 1, false, "m/./n.txt", "  (replaces entry 7)"),
         "entry 2 (f.txt): has the same path as entry 1, which it replaces\n"
         "entry 4 (g\\h.txt): a file and a directory of entry 3 share a path; tolvane stops here\n"
         "entry 6 (k): a file and a directory of entry 5 share a path; tolvane stops here\n"
         "entry 8 (m/./n.txt): has the same path as entry 7, which it replaces\n"
         "archive.pak: 4 of 8" + summary_tail, 1},
        {"ControlCharactersAreEscaped",
         [] { return build_pak({stored_entry("new\nline\x1B[2J.txt", "x")}); },
         list_row(1, 1, false, "new\\x0Aline\\x1B[2J.txt"), "archive.pak: intact, 1 entry\n", 0, "",
         "tolvane-pack: Windows will skip entry 1 (new\\x0Aline\\x1B[2J.txt): it holds a character Windows does not "
         "allow\n"},
        // Linux writes them; an archive is likely to be used on Windows too, which would not.
        {"NamesWindowsWouldSkipAreWarnedOf",
         [] {
             // con.txt is reserved in spite of its extension. Re:start.ogg has two letters before
             // the colon, so it is no drive like C:drive.txt but a name with a forbidden
             // character. In "save /slot1.dat" the trailing space belongs to a directory, which
             // shows that each component is looked at and not the last alone.
             return build_pak({stored_entry("con.txt", "c"), stored_entry("q?.txt", "q"),
                               stored_entry("Re:start.ogg", "r"), stored_entry("save /slot1.dat", "s"),
                               stored_entry("fine.txt", "f")});
         },
         list_row(1, 1, false, "con.txt") + list_row(1, 1, false, "q?.txt") + list_row(1, 1, false, "Re:start.ogg") +
             list_row(1, 1, false, "save /slot1.dat") + list_row(1, 1, false, "fine.txt"),
         "archive.pak: intact, 5 entries\n", 0, "",
         "tolvane-pack: Windows will skip entry 1 (con.txt): it is a name Windows reserves\n"
         "tolvane-pack: Windows will skip entry 2 (q?.txt): it holds a character Windows does not allow\n"
         "tolvane-pack: Windows will skip entry 3 (Re:start.ogg): it holds a character Windows does not allow\n"
         "tolvane-pack: Windows will skip entry 4 (save /slot1.dat): a component ends in a dot or space\n"},
        {"NamesThatDoNotConvertWhole",
         [] {
             // The name is set after the entry is made, since half a surrogate pair has no valid
             // UTF-8 form and could not be given as an ordinary string.
             PakEntry lone = stored_entry("", "s");
             lone.name = u"x\xD800y";
             PakEntry cut = stored_entry("", "c");
             // The length 5 is needed because a string built from the literal alone would end at
             // the zero character, and the row would then test a plain "ab".
             cut.name = std::u16string(u"ab\0cd", 5);
             return build_pak({lone, cut});
         },
         list_row(1, 1, false, "x+y", "  (renamed: characters this locale lacks became +)") +
             list_row(1, 1, false, "ab", "  (renamed: a zero character cuts the name short)"),
         "entry 1 (x+y): characters of its name that this locale's encoding lacks became \"+\"; tolvane "
         "writes it under this name\n"
         "entry 2 (ab): a zero character cuts its name short; tolvane writes it under this name\n"
         "archive.pak: 2 of 2" + summary_tail, 1},
        {"EmptyArchive", [] { return std::string(8, '\0'); }, "", "archive.pak: intact, 0 entries\n", 0},
        {"TooShortForATrailer", [] { return std::string("abc"); }, "", "", 1,
         "tolvane-pack: archive.pak: damaged archive: shorter than its 8-byte trailer\n"},
        {"TableLargerThanTheFile", [] { return std::string("\x01\0\0\0\x09\0\0\0", 8); }, "", "", 1,
         "tolvane-pack: archive.pak: damaged archive: its entry table is larger than the file\n"},
        {"RecordsRunPastTheTable",
         [] {
             // The trailer starts with the entry count in little-endian order, 8 bytes before the
             // end. Setting its lowest byte to 3 claims a third record in a table that holds two,
             // so reading it would run past the table.
             std::string a = build_pak({stored_entry("a.txt", "a"), stored_entry("b.txt", "b")});
             a[a.size() - 8] = 3;
             return a;
         },
         "", "", 1,
         "tolvane-pack: archive.pak: damaged archive: its entries run past the end of the entry table\n"},
        {"NoArchive", [] { return std::nullopt; }, "", "", 1,
         "tolvane-pack: cannot open archive.pak (No such file or directory)\n"},
        // Other formats: a zip's end cannot be an entry table, a tar's reads as an empty one.
        {"AZipArchive", [] { return testsupport::tiny_zip("a.txt", "hello"); }, "", "", 1,
         "tolvane-pack: archive.pak: not a .pak archive: it is a zip archive\n"},
        {"ATarArchive", [] { return testsupport::tiny_tar("a.txt", "hello"); }, "", "", 1,
         "tolvane-pack: archive.pak: not a .pak archive: it is a tar archive\n"},
        {"AGzipFile", [] { return testsupport::gzip_of(text(5000, "gz")); }, "", "", 1,
         "tolvane-pack: archive.pak: not a .pak archive: it starts as a gzip file\n"},
        // An archive whose first entry is a zip is an archive; damaged, it is a damaged one.
        {"AnArchiveThatStartsWithAZip",
         [] {
             // The first payload starts at the first byte of the file, so this archive begins
             // exactly as a zip does. Its own trailer is in order, and that has to count for more
             // than how the file starts.
             return build_pak({stored_entry("inner.zip", testsupport::tiny_zip("a.txt", "hello")), stored_entry("b", "b")});
         },
         list_row(inner_zip_size, inner_zip_size, false, "inner.zip") + list_row(1, 1, false, "b"),
         "archive.pak: intact, 2 entries\n", 0},
        {"ADamagedArchiveThatStartsWithAZip",
         [] {
             std::string a = build_pak({stored_entry("inner.zip", testsupport::tiny_zip("a.txt", "hello")),
                                        stored_entry("b", "b")});
             // The same false count of 3 as in RecordsRunPastTheTable. The file starts like a zip
             // and its table is wrong, yet it must be called a damaged archive and not a zip: this
             // and the row AZipArchive mark the two sides of that distinction.
             a[a.size() - 8] = 3;
             return a;
         },
         "", "", 1, "tolvane-pack: archive.pak: damaged archive: its entries run past the end of the entry table\n"},
    };
}

class Damaged : public ::testing::TestWithParam<Damage> {};

// Runs `list`, `test` and `list --json` on the row's archive in one scratch directory and ends by
// checking that none of them changed anything in it.
TEST_P(Damaged, ListMarksAndTestReportsWhatTolvaneWouldNotExtract) {
    const Damage& d = GetParam();
    ScratchDir scratch;
    std::optional<std::string> archive = d.archive();
    if (archive) testsupport::write_file(scratch / "archive.pak", *archive);
    const Tree before = testsupport::snapshot(scratch.path());
    // A row that has a message in standard_error is one whose directory cannot be read. That turns
    // the expectation for both forms of `list`: status 1 and no output, not even the header.
    const bool unreadable = !d.standard_error.empty();

    Outcome listed = pack({"list", "archive.pak"}, scratch.path());
    EXPECT_EQ(listed.exit_status, unreadable ? 1 : 0);
    EXPECT_EQ(listed.out, unreadable ? "" : list_header + d.list_out);
    EXPECT_EQ(listed.err, d.standard_error);

    Outcome tested = pack({"test", "archive.pak"}, scratch.path());
    EXPECT_EQ(tested.exit_status, d.test_status);
    EXPECT_EQ(tested.out, d.test_out);
    // `list` prints only the reason why an archive cannot be read, while `test` also warns of
    // names for Windows. No row sets both texts, so joining them needs no rule about their order.
    EXPECT_EQ(tested.err, d.standard_error + d.test_warnings);

    // The JSON is checked here only for being there or not, along with its exit status. Its
    // contents are compared in ListJson.
    Outcome json = pack({"list", "--json", "archive.pak"}, scratch.path());
    EXPECT_EQ(json.exit_status, unreadable ? 1 : 0);
    EXPECT_EQ(json.out.empty(), unreadable);
    EXPECT_TRUE(same_tree(testsupport::snapshot(scratch.path()), before));
}

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same archives through tolvane and through list: every entry list calls written is a file
// tolvane leaves, every one it marks skipped is a "Skipped" line of tolvane's, an entry it
// says stops extraction is where tolvane stops, and the exit status follows from the marks.
TEST(Verdicts, ListAndTolvaneAgreeOnEveryEntry) {
    // Takes the output of `list` as a forecast, works out from its marks which files, skips and
    // exit status tolvane should produce, and then runs tolvane. The expected texts in the rows
    // are not used, so a row whose expectations were wrong in the same way as `list` would be
    // caught here.
    std::vector<Damage> rows = damages();
    // Added here and not to damages(), because its text fields are left empty and Damaged would
    // compare them. An entry with no data has nothing to read, so an offset far outside the file
    // does no harm and the file is written. "gone" has one byte at the same offset and is skipped.
    rows.push_back({"EmptyEntriesFarAway",
                    [] {
                        return build_pak({at(stored_entry("empty", ""), 100000), stored_entry("a", "a"),
                                          at(stored_by_unpacked_size("also-empty", ""), 0xFFFFFFF0u),
                                          at(stored_entry("gone", "g"), 100000)});
                    },
                    "", "", 1});
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::string> archive = row.archive();
        // Archives with no readable entries have no rows to compare: the damaged ones, the other
        // formats, the empty archive and the row without a file.
        if (!archive || read_directory(*archive).empty()) continue;
        ScratchDir scratch;
        testsupport::write_file(scratch / "archive.pak", *archive);
        Outcome listed = pack({"list", "archive.pak"}, scratch.path());
        ASSERT_EQ(listed.exit_status, 0);

        std::set<std::string> written;
        std::size_t skipped = 0;
        int status = 0;
        bool stops = false;
        std::string stop_path;
        std::istringstream lines(listed.out.substr(list_header.size()));
        // The loop ends at the first row marked as failing. tolvane gets no further than that
        // entry, so what `list` says about later ones has no counterpart in the extraction.
        for (std::string line; !stops && std::getline(lines, line);) {
            // An empty name gives the 36 characters of the columns and a newline; less the
            // newline, that is where the path starts in any row.
            std::string path = line.substr(list_row(0, 0, false, "").size() - 1);
            const std::size_t mark = path.find("  (");
            // Six characters behind the opening bracket are enough to tell the marks apart:
            // "fails:" and "skippe" are handled by name. The others, for entries that are replaced
            // or renamed, mean the file is written, and they go the same way as a row with no
            // mark.
            const std::string kind = mark == std::string::npos ? "" : path.substr(mark + 3, 6);
            if (mark != std::string::npos) path.resize(mark);
            if (kind == "fails:") {
                stops = true;
                stop_path = path;
            } else if (kind == "skippe") {
                ++skipped;
                // A name that leads outside the current directory is skipped without affecting
                // tolvane's exit status. Other skips, for data outside the archive or a name too
                // long, make it 1.
                if (line.find("outside the current directory") == std::string::npos) status = 1;
            } else {
                // Empty components and "." are dropped, so m//n.txt and m/./n.txt both become
                // m/n.txt. The set then holds that path once, just as the directory ends up with
                // one file for the two entries.
                std::string resolved;  // as the file system resolves it
                std::istringstream parts(path);
                for (std::string part; std::getline(parts, part, '/');)
                    if (!part.empty() && part != ".") resolved += (resolved.empty() ? "" : "/") + part;
                // A snapshot cannot reach below the longest absolute path the system takes.
                if (resolved.size() < 1024) written.insert(resolved);
            }
        }
        // Stopping outweighs any status collected from skipped entries before it.
        if (stops) status = -1;

        testsupport::ProcessResult tolvane = extract("../archive.pak", scratch / "out");
        // A process that ends with -1 is seen by its parent as 255, since only the low 8 bits of
        // the status are passed on. It is turned back here to be compared with the -1 set above.
        EXPECT_EQ(tolvane.exit_status == 255 ? -1 : tolvane.exit_status, status) << tolvane.standard_error;
        std::size_t skip_lines = 0, start = 0;
        // Counts the occurrences of the word by searching again from one character behind the last
        // find, which keeps the loop moving on.
        for (std::size_t at; (at = tolvane.standard_error.find("Skipped ", start)) != std::string::npos; start = at + 1)
            ++skip_lines;
        EXPECT_EQ(skip_lines, skipped) << tolvane.standard_error;
        if (stops) {
            // tolvane may name the file with the archive's own separators while `list` shows "/",
            // so the message is brought to "/" before the path is looked for in it.
            std::string said = tolvane.standard_error;
            for (char& c : said)
                if (c == '\\') c = '/';
            EXPECT_NE(said.find("Could not open " + stop_path + " ("), std::string::npos) << said;
        }
        std::set<std::string> files;
        // `list` prints control characters as escapes, so the names found on disk go through
        // printable_name before the comparison. Otherwise the file with a line break in its name
        // would not match its own row.
        for (const auto& [path, contents] : testsupport::snapshot(scratch / "out"))
            if (contents != "<dir>") files.insert(printable_name(path));
        EXPECT_EQ(files, written);
    }
}

// update: every row extracts an archive with tolvane, edits the tree, updates the archive from
// it, and extracts the result again, which must give the edited tree.
struct UpdateRow {
    const char* name;
    std::vector<PakEntry> entries;
    std::function<void(const std::string&)> edit;  // gets the extracted tree
    std::vector<std::string> options;
    // Standard output of the update, compared whole. Paths in it start with x/, the directory
    // given on the command line, while entries that are kept for their name are shown by number
    // and name.
    std::string out;
    // What the updated archive's records must be, given the old ones; empty: the file is unchanged.
    std::function<void(const std::vector<Record>& before, const std::vector<Record>& after)> check;
    std::function<void(Tree&)> expected_tree;  // from the edited tree; default: that tree itself
    std::string locale = "C.UTF-8";            // of every run: tolvane's and tolvane-pack's
};

void PrintTo(const UpdateRow& r, std::ostream* os) { *os << r.name; }

// The payload each record of `archive` points at.
std::string payload_of(const std::string& archive, const Record& r) {
    // substr throws when the offset lies beyond the end of the archive, so this and same_entry are
    // for records whose data is inside the file. The row with an entry pointing outside compares
    // its fields one by one instead.
    return archive.substr(r.record.data_offset, payload_length(r.record));
}

// Shared by the entries and by rows that edit or restore the file, so that both speak of the same
// 20000 bytes.
const std::string script = text(20000, "script");

// A small archive with one of each kind: stored, compressed, and stored with a stored size of
// zero, using both separators and in an order that is not sorted. Rows refer to entries by
// position, the script being 1 and the voice 2, and the messages speak of 5 entries, so adding or
// moving one here means going through those rows.
std::vector<PakEntry> game_entries() {
    return {stored_entry("readme.txt", "read me"), compressed_entry("data\\script.txt", script),
            stored_entry("data\\voice.ogg", text(4000, "ogg")), stored_by_unpacked_size("empty", ""),
            compressed_entry("data/menu.txt", text(3000, "menu"))};
}

// f0 to f11, each holding its number.
std::vector<PakEntry> twelve_entries() {
    std::vector<PakEntry> entries;
    // The contents differ from entry to entry, so a payload given to the wrong name would not go
    // unnoticed.
    for (int i = 0; i < 12; ++i) entries.push_back(stored_entry("f" + std::to_string(i), std::to_string(i)));
    return entries;
}

// The two records agree in everything but data_offset, and carry the same payload.
void same_entry(const std::string& before_archive, const Record& before, const std::string& after_archive,
                const Record& after) {
    // data_offset is left out because an entry that grows or goes moves all that follow it. The
    // payload is compared as stored and not after inflating, so an unchanged entry that was
    // compressed afresh into different bytes counts as a difference.
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.record.stored_size, before.record.stored_size);
    EXPECT_EQ(after.record.unpacked_size, before.record.unpacked_size);
    EXPECT_EQ(payload_of(after_archive, after), payload_of(before_archive, before));
}

// The rows' checks are given records, which say where a payload lies but not what it contains.
// Updates fills in both archives before it calls a check, and same_entry is then handed the bytes
// from here.
std::string old_archive, new_archive;  // of the row being checked

std::vector<UpdateRow> update_rows() {
    // Makes a check that every entry but the one at `changed` came through as it was, in the same
    // position. The index is captured by value because the check runs long after this function has
    // returned. What the changed entry must look like is left to the row.
    auto keep_all_but = [](std::size_t changed) {
        return [changed](const std::vector<Record>& before, const std::vector<Record>& after) {
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < before.size(); ++i)
                if (i != changed) same_entry(old_archive, before[i], new_archive, after[i]);
        };
    };
    return {
        {"NoChangeLeavesTheSameFile", game_entries(), {}, {}, "archive.pak: no changes\n", {}, {}},
        {"EditedCompressedEntryStaysCompressed", game_entries(),
         [](const std::string& x) { testsupport::write_file(x + "/data/script.txt", script + "edited\n"); },
         {}, "replaced x/data/script.txt\narchive.pak: replaced 1, added 0, removed 0; 5 entries\n",
         [keep_all_but](const std::vector<Record>& before, const std::vector<Record>& after) {
             // The edited entry stays at position 1 with the name and separator it had. It is
             // expected to be compressed like the old one, and its size is the script's 20000
             // bytes plus the 7 of "edited" and its newline.
             keep_all_but(1)(before, after);
             EXPECT_EQ(after[1].name, u"data\\script.txt");
             EXPECT_TRUE(is_compressed(after[1].record));
             EXPECT_EQ(after[1].record.unpacked_size, script.size() + 7);
         },
         {}},
        {"EditedStoredEntryStaysStored", game_entries(),
         [](const std::string& x) { testsupport::write_file(x + "/data/voice.ogg", text(9000, "ogg")); },
         {}, "replaced x/data/voice.ogg\narchive.pak: replaced 1, added 0, removed 0; 5 entries\n",
         [keep_all_but](const std::vector<Record>& before, const std::vector<Record>& after) {
             // 9000 bytes of text would shrink, so being stored here is not the result of
             // compression gaining nothing: the entry keeps the method it had.
             keep_all_but(2)(before, after);
             EXPECT_FALSE(is_compressed(after[2].record));
             EXPECT_EQ(after[2].record.stored_size, 9000u);
         },
         {}},
        {"AStoredSizeOfZeroStaysZero", {stored_by_unpacked_size("a.txt", "aaaa"), stored_entry("b.txt", "b")},
         [](const std::string& x) { testsupport::write_file(x + "/a.txt", "aaaaaaaa"); },
         {}, "replaced x/a.txt\narchive.pak: replaced 1, added 0, removed 0; 2 entries\n",
         [](const std::vector<Record>&, const std::vector<Record>& after) {
             // This entry is marked as stored by a stored size of zero, with the true length in
             // the unpacked size alone. The edit from 4 to 8 bytes must change the second number
             // and leave the zero, which would otherwise become an entry of the other stored form.
             EXPECT_EQ(after[0].record.stored_size, 0u);
             EXPECT_EQ(after[0].record.unpacked_size, 8u);
         },
         {}},
        {"AddedFilesComeLastInCreatesOrderWithTheArchivesSeparator", game_entries(),
         [](const std::string& x) {
             // The files are written in the reverse of the order they must appear in: A.txt sorts
             // before new/deep/b.txt. Both come after the five old entries, and the path with
             // directories is recorded with backslashes.
             testsupport::make_dirs(x + "/new/deep");
             testsupport::write_file(x + "/new/deep/b.txt", text(5000, "b"));
             testsupport::write_file(x + "/A.txt", "a");
         },
         {}, "added x/A.txt\nadded x/new/deep/b.txt\narchive.pak: replaced 0, added 2, removed 0; 7 entries\n",
         [](const std::vector<Record>& before, const std::vector<Record>& after) {
             ASSERT_EQ(after.size(), 7u);
             for (std::size_t i = 0; i < before.size(); ++i) same_entry(old_archive, before[i], new_archive, after[i]);
             EXPECT_EQ(after[5].name, u"A.txt");
             EXPECT_EQ(after[6].name, u"new\\deep\\b.txt");
             EXPECT_TRUE(is_compressed(after[6].record));
         },
         {}},
        {"AMissingFileKeepsItsEntry", game_entries(),
         [](const std::string& x) { std::remove((x + "/readme.txt").c_str()); }, {},
         "missing x/readme.txt (its entry is kept)\narchive.pak: no changes\n", {},
         [](Tree& tree) { tree["readme.txt"] = "read me"; }},
        {"RemoveMissingDropsTheEntry", game_entries(),
         [](const std::string& x) { std::remove((x + "/data/script.txt").c_str()); }, {"--remove-missing"},
         "removed x/data/script.txt\narchive.pak: replaced 0, added 0, removed 1; 4 entries\n",
         [](const std::vector<Record>& before, const std::vector<Record>& after) {
             ASSERT_EQ(after.size(), 4u);
             // Entry 1 is gone, so the first entry is compared with the first and each later one
             // with the old entry one place further on: new entry 1 with old entry 2, and so on up
             // to 3 with 4.
             for (std::size_t i = 0; i < after.size(); ++i)
                 same_entry(old_archive, before[i < 1 ? i : i + 1], new_archive, after[i]);
         },
         {}},
        // An unpaired surrogate cannot be narrowed in any locale: tolvane writes "x+y.txt".
        {"UnmatchedEntriesAreKeptAndListed",
         [] {
             // The name is put in afterwards because an unpaired surrogate cannot be written as
             // valid UTF-8.
             PakEntry lone = stored_entry("", "lone");
             lone.name = u"x\xD800y.txt";
             return std::vector<PakEntry>{lone, stored_entry("twice.txt", "1"), stored_entry("../up", "u"),
                                          stored_entry("twice.txt", "2"), stored_entry("plain.txt", "p")};
         }(),
         [](const std::string& x) {
             // Three files are edited and one edit goes in. x+y.txt and twice.txt do not lead back
             // to a single entry by name, so changing an entry for them would be a guess;
             // plain.txt, at position 4, is the clear case.
             testsupport::write_file(x + "/x+y.txt", "changed");
             testsupport::write_file(x + "/twice.txt", "changed");
             testsupport::write_file(x + "/plain.txt", "changed");
         },
         {},
         "replaced x/plain.txt\n"
         "kept entry 1 (x+y.txt): characters this locale's encoding lacks became \"+\"\n"
         "kept entry 2 (twice.txt): entry 4 has the same path\n"
         "kept entry 3 (../up): tolvane skips it: it would be written outside the current directory\n"
         "kept entry 4 (twice.txt): entry 2 has the same path\n"
         "archive.pak: replaced 1, added 0, removed 0; 5 entries\n",
         [keep_all_but](const std::vector<Record>& before, const std::vector<Record>& after) {
             keep_all_but(4)(before, after);
         },
         [](Tree& tree) {
             // The kept entries still have their old contents, and of the two named twice.txt the
             // later one is extracted last, which is why "2" is expected.
             tree["x+y.txt"] = "lone";
             tree["twice.txt"] = "2";
         }},
        // Entries are matched by the file their path opens: two hard links are one file, which
        // an edit of either changes for both.
        {"EntriesWhosePathsReachOneFileAreKept", {stored_entry("a.txt", "same"), stored_entry("b.txt", "same")},
         [](const std::string& x) {
             // b.txt is made a second name for a.txt's file and then the file is written once, so
             // both paths show the edit. The update cannot tell which entry it was meant for and
             // keeps both, so the next extraction gives "same" twice. Neither entry may count as
             // missing, though --remove-missing is given.
             std::remove((x + "/b.txt").c_str());
             ASSERT_EQ(::link((x + "/a.txt").c_str(), (x + "/b.txt").c_str()), 0);
             testsupport::write_file(x + "/a.txt", "edited");
         },
         {"--remove-missing"},
         "kept entry 1 (a.txt): its path reaches the same file as entry 2's\n"
         "kept entry 2 (b.txt): its path reaches the same file as entry 1's\n"
         "archive.pak: no changes\n",
         {},
         [](Tree& tree) { tree["a.txt"] = tree["b.txt"] = "same"; }},
        // A second link that no entry names is a file of its own to the walk.
        {"AHardLinkWithoutAnEntryIsAdded", {stored_entry("a.txt", "a")},
         [](const std::string& x) { ASSERT_EQ(::link((x + "/a.txt").c_str(), (x + "/c.txt").c_str()), 0); }, {},
         "added x/c.txt\narchive.pak: replaced 0, added 1, removed 0; 2 entries\n",
         [](const std::vector<Record>&, const std::vector<Record>& after) {
             // Two names for one file matter only where two entries lead to it. Here a single
             // entry does, so the other name is added as an entry of its own.
             ASSERT_EQ(after.size(), 2u);
             EXPECT_EQ(after[1].name, u"c.txt");
         },
         {}},
        // In Latin-1, tolvane writes 画像.txt as ++.txt: kept under its name, never added anew.
        {"NamesALatin1LocaleCannotHold",
         {stored_entry("caf\xC3\xA9.txt", "coffee"), stored_entry("画像.txt", "picture"), stored_entry("z", "z")},
         [](const std::string& x) { testsupport::write_file(x + "/caf\xE9.txt", "tea"); },
         {},
         "replaced x/caf\xE9.txt\n"
         "kept entry 2 (++.txt): characters this locale's encoding lacks became \"+\"\n"
         "archive.pak: replaced 1, added 0, removed 0; 3 entries\n",
         [keep_all_but](const std::vector<Record>& before, const std::vector<Record>& after) {
             keep_all_but(0)(before, after);
             // The file on disk is named with the single byte 0xE9, but the archive's name must
             // stay the Unicode é. The edit changes the contents of the entry and not how it is
             // named.
             EXPECT_EQ(after[0].name, utf16("caf\xC3\xA9.txt"));
         },
         {},
         "en_US.ISO-8859-1"},
        {"SeparatorsAndOrderAreKept",
         {stored_entry("z/last.txt", "z"), stored_entry("b\\x.txt", "x"), stored_entry("a/b\\c.txt", "c"),
          stored_entry("m//n.txt", "n")},
         [](const std::string& x) { testsupport::write_file(x + "/a/b/c.txt", "cc"); }, {},
         "replaced x/a/b/c.txt\narchive.pak: replaced 1, added 0, removed 0; 4 entries\n",
         [keep_all_but](const std::vector<Record>& before, const std::vector<Record>& after) {
             // The edited entry mixes both separators in its name and must keep them, though the
             // file it was matched with is a/b/c.txt. The doubled slash of the last entry stays as
             // well, and the order is not sorted anew.
             keep_all_but(2)(before, after);
             EXPECT_EQ(after[2].name, u"a/b\\c.txt");
             EXPECT_EQ(after[3].name, u"m//n.txt");
         },
         {}},
        // Larger than the pool compresses whole: written in pieces on every thread.
        {"ALargeEditStaysCompressed", {stored_entry("a", "a"), compressed_entry("big.txt", text(5 << 20, "big"))},
         [](const std::string& x) { testsupport::write_file(x + "/big.txt", text(9 << 20, "edited")); }, {},
         "replaced x/big.txt\narchive.pak: replaced 1, added 0, removed 0; 2 entries\n",
         [keep_all_but](const std::vector<Record>& before, const std::vector<Record>& after) {
             keep_all_but(1)(before, after);
             EXPECT_TRUE(is_compressed(after[1].record));
             EXPECT_EQ(after[1].record.unpacked_size, 9u << 20);
         },
         {}},
        // Noise does not shrink, whole or in pieces; the entries stay compressed all the same.
        {"EditsThatDoNotShrinkStayCompressed",
         {compressed_entry("small.bin", text(3000, "s")), compressed_entry("large.bin", text(3000, "l"))},
         [](const std::string& x) {
             // One file of 5000 bytes and one of 5 MiB, so that both the way of compressing whole
             // and the way in pieces meet data that does not get smaller.
             testsupport::write_file(x + "/small.bin", noise(5000, 7));
             testsupport::write_file(x + "/large.bin", noise(5 << 20, 8));
         },
         {}, "replaced x/small.bin\nreplaced x/large.bin\narchive.pak: replaced 2, added 0, removed 0; 2 entries\n",
         [](const std::vector<Record>&, const std::vector<Record>& after) {
             ASSERT_EQ(after.size(), 2u);
             EXPECT_TRUE(is_compressed(after[0].record));
             EXPECT_TRUE(is_compressed(after[1].record));
         },
         {}},
        // tolvane writes their stored bytes, the second after inflating 2999 bytes of it.
        {"StreamsThatDoNotInflateAreTheirStoredBytes",
         {claims(stored_entry("raw.txt", "not zlib at all"), 100), claims(compressed_entry("long.txt", body), 2999)},
         {}, {}, "archive.pak: no changes\n", {}, {}},
        // It inflates to 3000 bytes, fewer than it claims: what tolvane writes is the same.
        {"AShortStreamIsTheSameContent", {claims(compressed_entry("short.txt", body), 3500), stored_entry("b", "b")},
         {}, {}, "archive.pak: no changes\n", {}, {}},
        {"AnEmptyEntryIsAnEmptyFileWhereverItsOffsetPoints",
         {at(stored_entry("empty", ""), 100000), stored_entry("a.txt", "a")}, {}, {},
         "archive.pak: no changes\n", {}, {}},
        // Kept as it is, so its data never needs reading.
        {"AnEntrySkippedByNameWithDataOutsideIsKept",
         {at(stored_entry("../up", "u"), 100000), stored_entry("a.txt", "a")},
         [](const std::string& x) { testsupport::write_file(x + "/a.txt", "aa"); }, {},
         "replaced x/a.txt\n"
         "kept entry 1 (../up): tolvane skips it: it would be written outside the current directory\n"
         "archive.pak: replaced 1, added 0, removed 0; 2 entries\n",
         [](const std::vector<Record>& before, const std::vector<Record>& after) {
             // same_entry is not used here because it would fetch a payload that does not exist.
             // The last check shows that the offset still points beyond the end of the new
             // archive; the sum is made in 64 bits so that it cannot wrap.
             ASSERT_EQ(after.size(), 2u);
             EXPECT_EQ(after[0].name, before[0].name);
             EXPECT_EQ(after[0].record.stored_size, 1u);
             EXPECT_GT(static_cast<std::uint64_t>(after[0].record.data_offset) + 1, new_archive.size());
         },
         {}},
        // An excluded entry is not looked at, so --remove-missing leaves it too.
        {"ExcludedFilesAreNotAddedAndTheirEntriesStay", game_entries(),
         [](const std::string& x) {
             // Two kinds of file under the patterns: notes.bak and script.txt~ exist and have no
             // entry, while readme.txt and voice.ogg have entries and no file. Excluding them
             // stops the first pair from being added and the second from being removed.
             testsupport::write_file(x + "/notes.bak", "n");
             testsupport::write_file(x + "/data/script.txt~", "backup");
             std::remove((x + "/readme.txt").c_str());
             std::remove((x + "/data/voice.ogg").c_str());
         },
         {"--exclude", "*.bak", "--exclude=*~", "--exclude", "readme.txt", "--exclude", "data/voice.ogg",
          "--remove-missing"},
         "archive.pak: no changes\n", {},
         [](Tree& tree) {
             // Puts the tree into the state the untouched archive gives: without the two files
             // that were never packed, and with the two that were deleted from x but are still
             // entries.
             tree.erase("notes.bak");
             tree.erase("data/script.txt~");
             tree["readme.txt"] = "read me";
             tree["data/voice.ogg"] = text(4000, "ogg");
         }},
        {"ManyEntriesWithoutAFileAreCounted", twelve_entries(),
         [](const std::string& x) {
             // f0 is left, so eleven of the twelve entries are without a file. They are expected
             // as one line with their number, where game_entries' single missing file has a line
             // to itself. The row with -v makes the same deletions and expects the lines.
             for (int i = 1; i < 12; ++i) std::remove((x + "/f" + std::to_string(i)).c_str());
         },
         {}, "11 entries have no file in x and are kept; -v lists them\narchive.pak: no changes\n", {},
         [](Tree& tree) {
             for (int i = 1; i < 12; ++i) tree["f" + std::to_string(i)] = std::to_string(i);
         }},
        // In Latin-1 every Japanese name becomes "+": no file can stand for these entries.
        {"ManyEntriesNoFileCanStandForAreCounted",
         [] {
             std::vector<PakEntry> entries;
             // In Latin-1 these names become "+0" to "+10". They do not collide with each other,
             // so the sole reason that no file can stand for them is that their character was
             // lost.
             for (int i = 0; i < 11; ++i) entries.push_back(stored_entry("画" + std::to_string(i), "j"));
             entries.push_back(stored_entry("plain.txt", "p"));
             return entries;
         }(),
         [](const std::string& x) { testsupport::write_file(x + "/plain.txt", "edited"); }, {},
         "replaced x/plain.txt\n11 entries no file can stand for are kept as they are; -v lists them\n"
         "archive.pak: replaced 1, added 0, removed 0; 12 entries\n",
         [](const std::vector<Record>&, const std::vector<Record>& after) { EXPECT_EQ(after.size(), 12u); },
         {},
         "en_US.ISO-8859-1"},
        {"VerboseListsEveryEntryWithoutAFile", twelve_entries(),
         [](const std::string& x) {
             for (int i = 1; i < 12; ++i) std::remove((x + "/f" + std::to_string(i)).c_str());
         },
         {"-v"},
         [] {
             std::string out;
             // The same eleven deletions as in the row that counts them, written out one line each
             // and in archive order.
             for (int i = 1; i < 12; ++i) out += "missing x/f" + std::to_string(i) + " (its entry is kept)\n";
             return out + "archive.pak: no changes\n";
         }(),
         {},
         [](Tree& tree) {
             for (int i = 1; i < 12; ++i) tree["f" + std::to_string(i)] = std::to_string(i);
         }},
        {"AFileReplacedByADirectoryReplacesTheEntryWithRemoveMissing", game_entries(),
         [](const std::string& x) {
             // The file has to go before a directory can take its name. With --remove-missing the
             // old entry goes as well, so the new path below readme.txt has no file in its way;
             // the number of entries stays 5. Mistakes has the same edit without the option, which
             // is refused.
             std::remove((x + "/readme.txt").c_str());
             testsupport::make_dirs(x + "/readme.txt");
             testsupport::write_file(x + "/readme.txt/in.ini", "i");
         },
         {"--remove-missing"},
         "removed x/readme.txt\nadded x/readme.txt/in.ini\narchive.pak: replaced 0, added 1, removed 1; 5 entries\n",
         [](const std::vector<Record>&, const std::vector<Record>& after) {
             ASSERT_EQ(after.size(), 5u);
             EXPECT_EQ(after[4].name, u"readme.txt\\in.ini");
         },
         {}},
        {"DryRunChangesNothing", game_entries(),
         [](const std::string& x) {
             // One change of each kind, so the summary has a 1 in every place. The lines come in
             // the order of the archive's entries, with additions after them.
             testsupport::write_file(x + "/data/script.txt", "edited");
             testsupport::write_file(x + "/new.txt", "new");
             std::remove((x + "/readme.txt").c_str());
         },
         {"--dry-run", "--remove-missing"},
         "removed x/readme.txt\nreplaced x/data/script.txt\nadded x/new.txt\n"
         "archive.pak: would replace 1, add 1, remove 1; nothing written\n",
         {},
         [](Tree& tree) {
             // Since nothing is written, the archive still unpacks to what it held before, so all
             // three edits are taken back in the expected tree.
             tree["readme.txt"] = "read me";
             tree["data/script.txt"] = script;
             tree.erase("new.txt");
         }},
    };
}

class Updates : public ::testing::TestWithParam<UpdateRow> {};

// Goes a full circle: build the archive, unpack it with tolvane to x, edit x, update from it, and
// unpack the result to y. Comparing the two trees checks the update by what a user gets, while the
// row's `check` looks at the records themselves.
TEST_P(Updates, ExtractToTheEditedTree) {
    const UpdateRow& row = GetParam();
    // The one other locale the rows use is Latin-1, so its encoding is named here directly. A row
    // in a further locale would need its own name for the encoding.
    if (row.locale != "C.UTF-8" && !locale_available(row.locale, "ISO-8859-1"))
        GTEST_SKIP() << "locale " << row.locale << " is not installed (scripts/locales makes it)";
    ScratchDir scratch;
    old_archive = build_pak(row.entries);
    testsupport::write_file(scratch / "archive.pak", old_archive);
    extract("../archive.pak", scratch / "x", row.locale);
    if (row.edit) row.edit(scratch / "x");
    // Taken after the edit, so by default the second extraction must give the edited tree. Rows
    // where update keeps entries in spite of the files then correct it through expected_tree.
    Tree expected = testsupport::snapshot(scratch / "x");
    if (row.expected_tree) row.expected_tree(expected);

    std::vector<std::string> args = {"update"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {"archive.pak", "x"});
    Outcome r = pack(args, scratch.path(), row.locale);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, row.out);
    // new_archive has to be set before the row's check runs, as the checks read it. A row without
    // a check claims that nothing was to be written, so the whole file is compared.
    new_archive = testsupport::read_file(scratch / "archive.pak");
    if (row.check) row.check(read_directory(old_archive), read_directory(new_archive));
    else EXPECT_EQ(new_archive, old_archive);
    EXPECT_EQ(testsupport::snapshot(scratch.path()).count("archive.pak.tmp0"), 0u);

    // Unpacked to a directory of its own, so that files left in x cannot stand in for entries that
    // were lost.
    testsupport::ProcessResult extracted = extract("../archive.pak", scratch / "y", row.locale);
    EXPECT_TRUE(same_tree(testsupport::snapshot(scratch / "y"), expected));
    (void)extracted;
}

INSTANTIATE_TEST_SUITE_P(Rows, Updates, ::testing::ValuesIn(update_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The mistakes a user makes with update: each row extracts archive.pak to x, prepares the
// scratch directory, runs update there and checks what it says and what it leaves.
struct Mistake {
    const char* name;
    std::function<void(const std::string& scratch)> setup;
    std::vector<std::string> args;  // after "update"
    // 0 for rows where update does the work or finds nothing to do, 1 where it refuses or leaves a
    // changed file out. Both output streams are compared whole.
    int status;
    std::string out, err;
    // The archive's entries afterwards; nullopt: it is the same file, byte for byte.
    std::optional<std::size_t> entries_after = std::nullopt;
    std::vector<PakEntry> entries = game_entries();
    // The archive is built and unpacked as archive.pak in any case; a row whose setup moves it
    // names its new place here. The test reads this path before and after the run.
    const char* archive = "archive.pak";  // the one the command works on, below the scratch directory
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

void remove_all_but_script(const std::string& scratch) {
    // Leaves data/script.txt and data/voice.ogg, so three of the five entries have no file, the
    // number that removes_three speaks of.
    for (const char* name : {"readme.txt", "empty", "data/menu.txt"}) std::remove((scratch + "/x/" + name).c_str());
}

// The archive as a patch would leave it: the script changed, and the file newer than any
// file extracted before.
void patch_the_archive(const std::string& scratch) {
    // The new entry differs from the x/data/script.txt extracted before, and the archive's time is
    // set an hour ahead so that it is the newer of the two however coarse the file system's times
    // are. The user did not edit the file, and putting it in would undo the patch.
    std::vector<PakEntry> entries = game_entries();
    entries[1] = compressed_entry("data\\script.txt", script + "patched");
    testsupport::write_file(scratch + "/archive.pak", build_pak(entries));
    const timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (scratch + "/archive.pak").c_str(), later, 0), 0);
}

void replace_a_file_by_a_directory(const std::string& scratch) {
    std::remove((scratch + "/x/readme.txt").c_str());
    testsupport::make_dirs(scratch + "/x/readme.txt");
    testsupport::write_file(scratch + "/x/readme.txt/in.ini", "i");
}

void move_the_archive_inside(const std::string& scratch) {
    // In rows with an entry called game.pak, extraction has already made x/game.pak, and rename
    // replaces it. From then on the path of that entry leads to the archive itself.
    ASSERT_EQ(std::rename((scratch + "/archive.pak").c_str(), (scratch + "/x/game.pak").c_str()), 0);
}

std::vector<PakEntry> with_an_entry_named_game_pak() {
    std::vector<PakEntry> entries = game_entries();
    // This becomes entry 6, behind the five of game_entries. Its contents exist in the archive
    // alone once the archive has taken its path.
    entries.push_back(stored_entry("game.pak", "an older copy"));
    return entries;
}

// The message is put together from the directory's name, this text, what the update would do
// ("remove 5 entries" or "add its 2 files"), name_the_directory, and the directory's name again.
// The parts that differ stay visible in the rows.
const std::string none_of_its_files =
    " holds none of archive.pak's files; nothing written. Updating from it would ";
const std::string name_the_directory = ": name the directory archive.pak was extracted to, or add --force to update from ";
// A tree of other work that happens to hold a readme.txt like the archive's.
void a_sibling_tree_sharing_one_name(const std::string& scratch) {
    // The readme.txt has the same contents as the archive's, so one of five entries finds its file
    // and is unchanged. The other two files are unknown to the archive, which gives the "1 of 5"
    // and "2 files" of few_of_its_files.
    make_tree(scratch + "/other", {{"readme.txt", "read me"}, {"a.txt", "a"}, {"b/c.txt", "c"}});
}
const std::string few_of_its_files =
    "tolvane-pack: other holds only 1 of archive.pak's 5 files, and 2 files archive.pak does not hold; nothing "
    "written. Updating from it would add those 2 files: name the directory archive.pak was extracted to, or add "
    "--force to update from other all the same\n";
// Refused although the directory is the right one and two of the files are there. The same run
// with --force is a row of its own and removes the three.
const std::string removes_three =
    "tolvane-pack: --remove-missing would remove 3 of archive.pak's 5 entries, whose files are not in x; nothing "
    "written. Leave out --remove-missing to keep them, or add --force to remove them\n";
// This goes to standard output as the fate of one entry; older_kept goes to standard error and
// comes with exit status 1, so a script notices that a changed file was left out.
const std::string newer_script =
    "kept data/script.txt: archive.pak is newer than x/data/script.txt\narchive.pak: no changes\n";
const std::string older_kept =
    "tolvane-pack: 1 file differs from its entry but is older than archive.pak, so it was not put in; --older "
    "puts such files in\n";
// Entry 1 is kept because --remove-missing is not given, and an archive with both readme.txt and
// readme.txt/in.ini would stop tolvane halfway. The update refuses before it writes and names the
// option that settles it.
const std::string clash =
    "tolvane-pack: adding x/readme.txt/in.ini would make tolvane stop: a file and a directory of entry 1 "
    "(readme.txt) share a path; nothing written. With --remove-missing entry 1 (readme.txt), whose file is gone, "
    "is removed and x/readme.txt/in.ini added\n";

// The user's edited copies live elsewhere and are linked in: the links are not followed, and
// the entries they stand for are not gone.
void link_the_edited_files(const std::string& scratch) {
    // One file and one whole directory are replaced by links, whose targets are given relative to
    // x. Behind the second are three entries, so if links were taken for missing files,
    // --remove-missing would remove four of five.
    testsupport::write_file(scratch + "/readme.edited", "edited");
    std::remove((scratch + "/x/readme.txt").c_str());
    ASSERT_EQ(::symlink("../readme.edited", (scratch + "/x/readme.txt").c_str()), 0);
    ASSERT_EQ(::rename((scratch + "/x/data").c_str(), (scratch + "/data.edited").c_str()), 0);
    ASSERT_EQ(::symlink("../data.edited", (scratch + "/x/data").c_str()), 0);
}

// Several refusals come in pairs, once as a real run and once with --dry-run, and expect the same
// words and status: a dry run has to foretell the refusal as well. Where --force or --older
// changes the outcome, a further row shows the command going through.
std::vector<Mistake> mistakes() {
    return {
        {"LinksStandForTheirEntriesWithRemoveMissing", link_the_edited_files,
         {"--remove-missing", "archive.pak", "x"}, 0, "archive.pak: no changes\n",
         "tolvane-pack: skipped x/data: a symbolic link, which is not followed\n"
         "tolvane-pack: skipped x/readme.txt: a symbolic link, which is not followed\n"},
        {"AnEmptyDirectoryWithRemoveMissing", [](const std::string& s) { testsupport::make_dirs(s + "/empty"); },
         {"--remove-missing", "archive.pak", "empty"}, 1, "",
         "tolvane-pack: empty" + none_of_its_files + "remove 5 entries" + name_the_directory + "empty all the same\n"},
        {"AnEmptyDirectoryInADryRun", [](const std::string& s) { testsupport::make_dirs(s + "/empty"); },
         {"--dry-run", "--remove-missing", "archive.pak", "empty"}, 1, "",
         "tolvane-pack: empty" + none_of_its_files + "remove 5 entries" + name_the_directory + "empty all the same\n"},
        {"ThePartOfATreeThatWasExtracted", remove_all_but_script, {"--remove-missing", "archive.pak", "x"}, 1, "",
         removes_three},
        {"ThePartOfATreeInADryRun", remove_all_but_script, {"--remove-missing", "--dry-run", "archive.pak", "x"}, 1,
         "", removes_three},
        {"ThePartOfATreeWithForce", remove_all_but_script, {"--remove-missing", "--force", "archive.pak", "x"}, 0,
         "removed x/readme.txt\nremoved x/empty\nremoved x/data/menu.txt\n"
         "archive.pak: replaced 0, added 0, removed 3; 2 entries\n",
         "", 2},
        {"TheParentDirectory", {}, {"archive.pak", "."}, 1, "",
         "tolvane-pack: skipped ./archive.pak: it is the archive being written\n"
         "tolvane-pack: ." + none_of_its_files + "add its 5 files" + name_the_directory + ". all the same\n"},
        {"ASiblingTree", [](const std::string& s) { make_tree(s + "/other", {{"a.txt", "a"}, {"b/c.txt", "c"}}); },
         {"archive.pak", "other"}, 1, "",
         "tolvane-pack: other" + none_of_its_files + "add its 2 files" + name_the_directory + "other all the same\n"},
        {"ASiblingTreeWithForce",
         [](const std::string& s) { make_tree(s + "/other", {{"a.txt", "a"}, {"b/c.txt", "c"}}); },
         {"--force", "archive.pak", "other"}, 0,
         "missing other/readme.txt (its entry is kept)\nmissing other/data/script.txt (its entry is kept)\n"
         "missing other/data/voice.ogg (its entry is kept)\nmissing other/empty (its entry is kept)\n"
         "missing other/data/menu.txt (its entry is kept)\nadded other/a.txt\nadded other/b/c.txt\n"
         "archive.pak: replaced 0, added 2, removed 0; 7 entries\n",
         "", 7},
        {"ASiblingTreeSharingOneName", a_sibling_tree_sharing_one_name, {"archive.pak", "other"}, 1, "",
         few_of_its_files},
        {"ASiblingTreeSharingOneNameInADryRun", a_sibling_tree_sharing_one_name, {"--dry-run", "archive.pak", "other"},
         1, "", few_of_its_files},
        {"ASiblingTreeSharingOneNameWithForce", a_sibling_tree_sharing_one_name, {"--force", "archive.pak", "other"}, 0,
         "missing other/data/script.txt (its entry is kept)\nmissing other/data/voice.ogg (its entry is kept)\n"
         "missing other/empty (its entry is kept)\nmissing other/data/menu.txt (its entry is kept)\n"
         "added other/a.txt\nadded other/b/c.txt\narchive.pak: replaced 0, added 2, removed 0; 7 entries\n",
         "", 7},
        {"AnArchivePatchedAfterItWasExtracted", patch_the_archive, {"archive.pak", "x"}, 1, newer_script, older_kept},
        {"AnArchivePatchedInADryRun", patch_the_archive, {"--dry-run", "archive.pak", "x"}, 1, newer_script,
         older_kept},
        {"AnArchivePatchedWithOlder", patch_the_archive, {"--older", "archive.pak", "x"}, 0,
         "replaced x/data/script.txt\narchive.pak: replaced 1, added 0, removed 0; 5 entries\n", "", 5},
        {"AFileReplacedByADirectory", replace_a_file_by_a_directory, {"archive.pak", "x"}, 1, "", clash},
        {"AFileReplacedByADirectoryInADryRun", replace_a_file_by_a_directory, {"--dry-run", "archive.pak", "x"}, 1,
         "", clash},
        // tolvane skipped the entry game.pak, the archive it was reading: its bytes are only here.
        {"TheArchiveInsideTheDirectory", move_the_archive_inside, {"--remove-missing", "x/game.pak", "x"}, 0,
         "kept entry 6 (game.pak): it is the archive\nx/game.pak: no changes\n",
         "tolvane-pack: skipped x/game.pak: it is the archive being written\n", std::nullopt,
         with_an_entry_named_game_pak(), "x/game.pak"},
        {"TheArchiveInsideTheDirectoryInADryRun", move_the_archive_inside,
         {"--dry-run", "--remove-missing", "x/game.pak", "x"}, 0,
         "kept entry 6 (game.pak): it is the archive\nx/game.pak: no changes\n",
         "tolvane-pack: skipped x/game.pak: it is the archive\n", std::nullopt, with_an_entry_named_game_pak(),
         "x/game.pak"},
        // What a run killed outright leaves beside the archive is not a file of the game.
        {"AStaleTemporaryArchiveInsideTheDirectory",
         [](const std::string& s) {
             // The archive is given as ./x/game.pak and the directory as x, so it has to be
             // recognised by more than its spelling. The result line uses the spelling from the
             // command line, and the skipped lines the path of the walk. readme.txt is edited to
             // make sure that the archive is really rewritten with the old temporary file lying
             // beside it.
             move_the_archive_inside(s);
             testsupport::write_file(s + "/x/game.pak.tmp0", "half an archive");
             testsupport::write_file(s + "/x/readme.txt", "edited");
         },
         {"./x/game.pak", "x"}, 0,
         "replaced x/readme.txt\nkept entry 6 (game.pak): it is the archive\n"
         "./x/game.pak: replaced 1, added 0, removed 0; 6 entries\n",
         "tolvane-pack: skipped x/game.pak: it is the archive being written\n"
         "tolvane-pack: skipped x/game.pak.tmp0: it is a temporary file of the archive, left by a run cut short\n",
         6, with_an_entry_named_game_pak(), "x/game.pak"},
    };
}

class Mistakes : public ::testing::TestWithParam<Mistake> {};

// The archive is unpacked to x before the row's setup runs, so a setup can spoil the tree, the
// archive or the place of either, as a user would between extracting and updating.
TEST_P(Mistakes, AreRefusedOrDoneAsMeant) {
    const Mistake& row = GetParam();
    ScratchDir scratch;
    testsupport::write_file(scratch / "archive.pak", build_pak(row.entries));
    extract("../archive.pak", scratch / "x");
    if (row.setup) row.setup(scratch.path());
    // Read after the setup, since that may have changed or moved the archive. What counts is what
    // the update itself does to it.
    const std::string before = testsupport::read_file(scratch / row.archive);

    std::vector<std::string> args = {"update"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome r = pack(args, scratch.path());
    EXPECT_EQ(r.exit_status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    const std::string after = testsupport::read_file(scratch / row.archive);
    // A refusal must leave every byte as it was. For an update that went through, the number of
    // entries is compared and tolvane has to unpack the result with status 0.
    if (!row.entries_after) {
        EXPECT_TRUE(after == before) << "the archive changed";
    } else {
        EXPECT_EQ(read_directory(after).size(), *row.entries_after);
        EXPECT_EQ(extract("../" + std::string(row.archive), scratch / "y").exit_status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Mistakes, ::testing::ValuesIn(mistakes()),
                         [](const auto& info) { return std::string(info.param.name); });

// An update cut short is Create.AFileSizeLimitIsAFailedWrite.
// An archive made on Linux is likely to be extracted on Windows: create warns of the names
// Windows would skip, and test --windows foretells that extraction, letter case ignored.
TEST(WindowsRules, CreateWarnsAndTestForetellsAWindowsExtraction) {
    // con.txt is a reserved name and "save " a directory ending in a space. create warns of both
    // and packs them all the same, with status 0, because the archive is in order for Linux.
    ScratchDir scratch;
    make_tree(scratch / "src", {{"con.txt", "c"}, {"save /slot1.dat", "s"}, {"fine.txt", "f"}});
    Outcome created = pack({"create", "made.pak", "src"}, scratch.path());
    EXPECT_EQ(created.exit_status, 0);
    EXPECT_EQ(created.err,
              "tolvane-pack: Windows will skip src/con.txt: it is a name Windows reserves\n"
              "tolvane-pack: Windows will skip src/save /slot1.dat: a component ends in a dot or space\n");

    // Besides con.txt there are two pairs that are distinct on Linux and one path on Windows:
    // A.txt and a.txt, and the file Café against the directory CAFÉ. The second pair needs letter
    // case ignored beyond ASCII.
    testsupport::write_file(scratch / "x.pak", build_pak({
        stored_entry("con.txt", "c"), stored_entry("A.txt", "upper"), stored_entry("a.txt", "lower"),
        stored_entry("Café", "file"), stored_entry("CAFÉ/2.txt", "2"), stored_entry("fine.txt", "f"),
    }));
    Outcome here = pack({"test", "x.pak"}, scratch.path());
    EXPECT_EQ(here.exit_status, 0);
    EXPECT_EQ(here.out, "x.pak: intact, 6 entries\n");
    EXPECT_EQ(here.err, "tolvane-pack: Windows will skip entry 1 (con.txt): it is a name Windows reserves\n");

    // With --windows the reserved name moves from a warning to a reported entry, and the two
    // clashes appear: the second a.txt replaces the first, and CAFÉ/2.txt meets the file Café.
    // That makes 3 of 6, status 1, and nothing left to say on standard error.
    Outcome there = pack({"test", "--windows", "x.pak"}, scratch.path());
    EXPECT_EQ(there.exit_status, 1);
    EXPECT_EQ(there.err, "");
    EXPECT_EQ(there.out,
              "entry 1 (con.txt): it is a name Windows reserves; tolvane skips it\n"
              "entry 3 (a.txt): has the same path as entry 2, which it replaces\n"
              "entry 5 (CAFÉ/2.txt): a file and a directory of entry 4 share a path; tolvane stops here\n"
              "x.pak: 3 of 6 entries would not be extracted as they are meant to\n");
}

TEST(Update, ADamagedArchiveIsRefusedWithTolvanesReason) {
    ScratchDir scratch;
    std::string damaged = build_pak({stored_entry("a.txt", "a"), stored_entry("b.txt", "b")});
    // Raises the entry count from 2 to 3 in the trailer, so the table ends before the records do.
    damaged[damaged.size() - 8] = 3;
    testsupport::write_file(scratch / "archive.pak", damaged);
    make_tree(scratch / "x", {{"a.txt", "a"}});
    Outcome r = pack({"update", "archive.pak", "x"}, scratch.path());
    EXPECT_EQ(r.exit_status, 1);
    // Run in the same directory and with the same relative name as the update, so that both
    // messages name the archive alike. The words must then agree apart from the program's name,
    // and the next line holds them to the exact text, so that two equally wrong or empty messages
    // would not pass.
    testsupport::ProcessResult tolvane = extract("archive.pak", scratch.path());
    EXPECT_EQ(r.err, "tolvane-pack: " + tolvane.standard_error);
    EXPECT_EQ(r.err, "tolvane-pack: archive.pak: damaged archive: its entries run past the end of the entry table\n");
    EXPECT_EQ(testsupport::read_file(scratch / "archive.pak"), damaged);
}

// Under a process limit that lets only some threads start (or none), update and create work on
// the threads they got, or on their own, and say and write what they do with all of them.
TEST(Update, WorksOnTheThreadsThatStart) {
    // Changing to another user takes root, and the two tools set the limit and make the change. If
    // one of these is lacking, the test is skipped.
    if (::geteuid() != 0 || std::system("command -v prlimit >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, prlimit and setpriv to run tolvane-pack under a process limit";
    ScratchDir scratch;
    // The limited runs belong to another user, who has to be able to make the temporary file and
    // rename it in this directory.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
    Tree files;
    // Forty small files give many separate jobs, and big.txt one that is divided among the
    // threads, so both kinds of work have to get by with fewer of them.
    for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".txt"] = text(100 + i, "f");
    files["big.txt"] = text(9 << 20, "big");  // pieces for every thread
    make_tree(scratch / "x", files);
    ASSERT_EQ(pack({"create", "original.pak", "x"}, scratch.path()).exit_status, 0);
    const std::string original = testsupport::read_file(scratch / "original.pak");
    testsupport::write_file(scratch / "x/f7.txt", "edited");
    testsupport::write_file(scratch / "x/big.txt", text(9 << 20, "edited"));
    testsupport::write_file(scratch / "x/new.txt", "added");
    ASSERT_EQ(::chmod((scratch / "x").c_str(), 0777), 0);
    // The archive is written just before each run and is therefore newer than the edited files.
    // Without --older the updates would leave those files out.
    const std::vector<std::vector<std::string>> commands = {
        {"update", "--older", "--dry-run", "archive.pak", "x"},  // each run's archive is written anew
        {"update", "--older", "archive.pak", "x"},
        {"create", "--force", "archive.pak", "x"}};
    for (const std::vector<std::string>& command : commands) {
        testsupport::write_file(scratch / "archive.pak", original);
        // The reference is an ordinary run of the same command. Output, messages and the resulting
        // archive of the limited runs are compared with it, which for the dry run means an archive
        // that is unchanged.
        const Outcome all = pack(command, scratch.path());
        const std::string written = testsupport::read_file(scratch / "archive.pak");
        ASSERT_EQ(all.exit_status, 0) << all.err;
        // A user id of its own, so that no other process counts against the limit; a limit of
        // N lets the program have N - 1 threads besides its first.
        for (const char* limit : {"--nproc=1:1", "--nproc=2:2", "--nproc=3:3"}) {
            const std::string label = limit + ::testing::PrintToString(command);
            testsupport::write_file(scratch / "archive.pak", original);
            // Written by root, the file would belong to root. It is given to the user the program
            // will run as, who must be allowed to replace it.
            ASSERT_EQ(::chown((scratch / "archive.pak").c_str(), 61234, 61234), 0);
            // prlimit sets the limit while still root, then setpriv changes the user and starts
            // the program, so the limit is in force when the program tries to start its threads.
            std::vector<std::string> argv = {"prlimit", limit, "setpriv", "--reuid=61234", "--regid=61234",
                                             "--clear-groups", pack_program()};
            argv.insert(argv.end(), command.begin(), command.end());
            // In a build with AddressSanitizer the search for leaks at exit starts a task of its
            // own, which the process limit could refuse. It is turned off so that the exit status
            // is the program's.
            const Outcome r = testsupport::run_collecting_output(argv, scratch.path(),
                                                                 {"LC_ALL=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
            EXPECT_EQ(r.exit_status, 0) << label;
            EXPECT_EQ(r.out, all.out) << label;
            EXPECT_EQ(r.err, all.err) << label;
            EXPECT_TRUE(testsupport::read_file(scratch / "archive.pak") == written) << label;
        }
    }
}

// An archive its owner made read-only is not replaced, though its directory would let a new
// file take its place; a dry run still shows what an update would do.
TEST(Update, LeavesAReadOnlyArchiveAlone) {
    // Root may write a file whatever its mode says, so the refusal can only be seen as another
    // user, and changing to one takes root and setpriv.
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to run tolvane-pack as a user who may not write the archive";
    ScratchDir scratch;
    // With the directory open to everyone, a rename over the archive would succeed. What keeps the
    // file from being replaced has to be the program's own regard for its mode.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
    const std::string archive = build_pak(game_entries());
    testsupport::write_file(scratch / "archive.pak", archive);
    // The owner is the very user who runs the update, so it is the mode 0444 that forbids writing
    // and not a foreign owner.
    ASSERT_EQ(::chown((scratch / "archive.pak").c_str(), 61234, 61234), 0);
    ASSERT_EQ(::chmod((scratch / "archive.pak").c_str(), 0444), 0);
    extract("../archive.pak", scratch / "x");
    testsupport::write_file(scratch / "x/readme.txt", "edited");
    // Runs update as that user, without root's groups, and collects both output streams.
    const auto as_owner = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"setpriv", "--reuid=61234", "--regid=61234", "--clear-groups", pack_program(),
                                         "update"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run_collecting_output(argv, scratch.path(), {"LC_ALL=C.UTF-8"});
    };
    // The dry run comes first and must succeed, as it does not write. It also shows that there is
    // a change to make, so the failure that follows is due to the write.
    Outcome r = as_owner({"--dry-run", "archive.pak", "x"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "replaced x/readme.txt\narchive.pak: would replace 1, add 0, remove 0; nothing written\n");
    r = as_owner({"archive.pak", "x"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvane-pack: cannot write archive.pak (Permission denied)\n");
    EXPECT_TRUE(testsupport::read_file(scratch / "archive.pak") == archive);
    EXPECT_EQ(testsupport::snapshot(scratch.path()).count("archive.pak.tmp0"), 0u);
}

// Japanese names in a Latin-1 locale come out as "+": written, but not under their names, and
// two of them collide.
TEST(TestCommand, NamesTheLocaleCannotHoldAreReported) {
    if (!locale_available("en_US.ISO-8859-1", "ISO-8859-1"))
        GTEST_SKIP() << "locale en_US.ISO-8859-1 is not installed (scripts/locales makes it)";
    ScratchDir scratch;
    // Latin-1 has é, so the first name is written as it is and not reported. 画像 and 文字 are two
    // characters each and both turn into "++", which gives entries 2 and 3 the same path. The
    // third is reported for replacing the second, and the count is 2 of 3.
    testsupport::write_file(scratch / "archive.pak",
                            build_pak({stored_entry("caf\xC3\xA9.txt", "1"), stored_entry("画像.txt", "2"),
                                       stored_entry("文字.txt", "3")}));
    Outcome r = pack({"test", "archive.pak"}, scratch.path(), "en_US.ISO-8859-1");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "entry 2 (++.txt): characters of its name that this locale's encoding lacks became \"+\"; "
              "tolvane writes it under this name\n"
              "entry 3 (++.txt): has the same path as entry 2, which it replaces\n"
              "archive.pak: 2 of 3" + summary_tail);
}

TEST(ListOutput, AFullDiskIsAFailure) {
    // The device is not found on every system, and the test has no other way to get a full disk.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    ScratchDir scratch;
    testsupport::write_file(scratch / "archive.pak", build_pak({stored_entry("a.txt", "a")}));
    // Writes to this device fail with "No space left on device". A listing as short as this one
    // may stay in a buffer until the end, so the program has to notice a failure at its last flush
    // as well, and must not exit with 0.
    testsupport::ProcessResult r = testsupport::run_process(
        {"/bin/sh", "-c", "exec \"$0\" list archive.pak >/dev/full", pack_program()},
        scratch.path(), {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, "tolvane-pack: cannot write standard output (No space left on device)\n");
}

// Names with quotes, control characters, unpaired surrogates and characters the locale
// lacks still give valid JSON: everything outside printable ASCII is a \u escape.
// A bitmap as the listing describes it: what the BMP reader gives, "?" where it would not give
// the picture the file holds, and the header's dimensions where it gives no pixels at all.
struct ImageRow {
    const char* name;
    std::string file;
    // Width, height and bits per pixel, as in 4x2x8. "?" stands for a bitmap without usable
    // dimensions, and "-" for a file that is no bitmap.
    std::string column;
    std::string reason;  // after the path, "  (image: REASON)"; empty for none
    // Empty means that the entry must have no such member at all, as for a file that is not a
    // bitmap.
    std::string json;    // the "image" member
};

// `file` with the information header's compression field set.
std::string with_compression(std::string file, std::uint32_t compression) {
    // The field lies 16 bytes into the information header, behind its size, width, height, planes
    // and bit count, and that header follows the 14 bytes of the file header: 14 + 16 = 30. Four
    // bytes replace four, so nothing after it moves.
    return file.replace(30, 4, testsupport::le32(compression));
}

// A BMP whose information header is `header_size` bytes long: the 40 of the usual one, then
// `extra` bytes of its own (a V4 or V5 header's masks and colour space), then `palette`.
std::string bmp_with_header(std::uint32_t header_size, testsupport::BmpFields f, const std::string& palette,
                            const std::string& pixels) {
    // The offset of the pixels counts the longer header: with 108 bytes and a palette of 8 it is
    // 14 + 108 + 8 = 130, and the palette starts at byte 122 and not at 54. header_size has to be
    // 40 or more, since the filler is header_size - 40 bytes long and the subtraction is unsigned.
    f.info_size = header_size;
    f.pixel_offset = static_cast<std::uint32_t>(14 + header_size + palette.size());
    return testsupport::bmp_file(f, std::string(header_size - 40, '\x7F') + palette, pixels);
}

// An OS/2 bitmap: a 12-byte core header with 16-bit dimensions.
std::string os2_bitmap() {
    using testsupport::le16;
    using testsupport::le32;
    // Two rows of four pixels at 3 bytes each: 12 bytes a row, which is already a multiple of four
    // and needs no padding.
    const std::string pixels(2 * 12, '\x20');
    // 26 is the file header's 14 bytes and the core header's 12, so the pixels end at 50. The 8
    // bytes behind them bring the file to 58, more than the 54 that a file header and a 40-byte
    // information header take up, so it is not simply too short for a reader that expects those.
    return "BM" + le32(26 + 24) + le32(0) + le32(26) + le32(12) + le16(4) + le16(2) + le16(1) + le16(24) + pixels +
           std::string(8, '\0');
}

std::vector<ImageRow> image_rows() {
    using testsupport::BmpFields;
    // Two palette entries of 4 bytes each. The reason appears both in the text listing and in the
    // JSON, so it is written once and used for both.
    const std::string palette(8, '\x44'), reason_v4 = "its palette follows a 108-byte information header, and the "
                                                       "reader takes it from byte 54";
    const std::string four_bits = "unsupported color depth (4-bit)", rle8 = "compressed pixel data (RLE8), which the "
                                                                           "reader does not decode";
    // The files are small enough to check by hand. TopDown has rows of 3 x 3 = 9 bytes, padded to
    // 12, so 24 in all, and its height of -2 must be shown as 2. The V5 row gives a palette count
    // of 0, which at 8 bits means 256 entries, hence 1024 bytes. Truncated would need 64 x 3 x 48
    // = 9216 bytes of pixels and has 100. Rle4 is reported for its depth and not for its
    // compression.
    return {
        {"Palette", testsupport::bmp_file({4, 2, 8, 2}, palette, std::string(8, '\x01')), "4x2x8", "",
         "{\"width\": 4, \"height\": 2, \"bits_per_pixel\": 8, \"palette_count\": 2}"},
        {"TopDown", testsupport::bmp_file({3, -2, 24}, "", std::string(24, '\x10')), "3x2x24", "",
         "{\"width\": 3, \"height\": 2, \"bits_per_pixel\": 24, \"palette_count\": 0}"},
        {"PaletteAfterAV4Header", bmp_with_header(108, {4, 2, 8, 2}, palette, std::string(8, '\x01')), "?", reason_v4,
         "{\"error\": \"" + reason_v4 + "\"}"},
        {"PaletteAfterAV5Header", bmp_with_header(124, {4, 2, 8, 0}, std::string(1024, '\x44'), std::string(8, '\x01')),
         "?", "its palette follows a 124-byte information header, and the reader takes it from byte 54",
         "{\"error\": \"its palette follows a 124-byte information header, and the reader takes it from byte 54\"}"},
        // Without a palette the pixels are where the header says, which the reader follows.
        {"NoPaletteAfterAV5Header", bmp_with_header(124, {3, 2, 24}, "", std::string(24, '\x10')), "3x2x24", "",
         "{\"width\": 3, \"height\": 2, \"bits_per_pixel\": 24, \"palette_count\": 0}"},
        {"FourBits", testsupport::bmp_file({8, 2, 4, 16}, std::string(64, '\x22'), std::string(8, '\x12')), "8x2x4",
         four_bits, "{\"width\": 8, \"height\": 2, \"bits_per_pixel\": 4, \"error\": \"" + four_bits + "\"}"},
        {"Rle8",
         with_compression(testsupport::bmp_file({2, 2, 8, 2}, palette, testsupport::bytes({2, 1, 0, 0, 2, 1, 0, 1})), 1),
         "2x2x8", rle8, "{\"width\": 2, \"height\": 2, \"bits_per_pixel\": 8, \"error\": \"" + rle8 + "\"}"},
        {"Rle4",
         with_compression(testsupport::bmp_file({2, 2, 4, 3}, std::string(12, '\x22'), testsupport::bytes({2, 0x12, 0, 1})),
                          2),
         "2x2x4", four_bits, "{\"width\": 2, \"height\": 2, \"bits_per_pixel\": 4, \"error\": \"" + four_bits + "\"}"},
        {"Os2Header", os2_bitmap(), "?", "a 12-byte information header, which the reader reads as one of 40 bytes",
         "{\"error\": \"a 12-byte information header, which the reader reads as one of 40 bytes\"}"},
        {"Truncated", testsupport::bmp_file({64, 48, 24}, "", std::string(100, '\x10')), "?",
         "truncated bitmap (the file ends inside its pixel data)",
         "{\"error\": \"truncated bitmap (the file ends inside its pixel data)\"}"},
        {"NotABitmap", "not a bitmap at all", "-", "", ""},
    };
}

TEST(ListImages, DescribeWhatTheReaderGives) {
    for (const ImageRow& row : image_rows()) {
        SCOPED_TRACE(row.name);
        // The image is described from the file's contents, so an entry that has to be inflated
        // first must give the same description as a stored one.
        for (bool compressed : {false, true}) {
            ScratchDir scratch;
            const PakEntry entry = compressed ? compressed_entry("x.bmp", row.file) : stored_entry("x.bmp", row.file);
            testsupport::write_file(scratch / "a.pak", build_pak({entry}));
            Outcome listed = pack({"list", "-l", "a.pak"}, scratch.path());
            EXPECT_EQ(listed.exit_status, 0);
            char head[64];
            // The same columns as in list_row with one more of 14 characters and 2 spaces for the
            // image, so the name starts at column 52. The buffer has room for that, as the longest
            // description in the rows is 6 characters.
            std::snprintf(head, sizeof head, "%10zu  %10zu  %-10s  %-14s  ", entry.payload.size(), row.file.size(),
                          compressed ? "compressed" : "stored", row.column.c_str());
            EXPECT_EQ(listed.out, "    stored    unpacked  method      image           name\n" + std::string(head) +
                                      "x.bmp" + (row.reason.empty() ? "" : "  (image: " + row.reason + ")") + "\n");
            Outcome json = pack({"list", "--json", "a.pak"}, scratch.path());
            // Cuts the image member out of the JSON. The searched text is 11 characters long, so
            // the value starts 11 after it. Being the last member of the only entry, it ends at
            // the last "}" that is followed by the end of the list; its own closing brace comes
            // before that one and stays in the result. Without the member the positions are not
            // used.
            const std::size_t member = json.out.find(", \"image\": ");
            const std::size_t start = member + 11, end = json.out.rfind("}\n]}");
            EXPECT_EQ(member == std::string::npos ? "" : json.out.substr(start, end - start), row.json);
        }
    }
}

TEST(ListJson, DescribesEveryFieldAndEscapesOddNames) {
    ScratchDir scratch;
    PakEntry odd = stored_entry("", "odd");
    odd.name = u"q\"\n\xD800\\\u00E9";
    PakEntry lost = at(stored_entry("lost", "xyz"), 5000);
    // The payload of `lost` is still written into the file although its record points to 5000. The
    // fourth payload therefore starts behind 3 bytes of "odd", body_stored bytes of z.txt and the
    // 3 of "xyz", which is the 6 + body_stored expected below.
    testsupport::write_file(scratch / "archive.pak",
                            build_pak({odd, compressed_entry("z.txt", body), lost, stored_entry("../up", "u")}));
    Outcome r = pack({"list", "--json", "archive.pak"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // Both numbers depend on how well the text was compressed, so they are taken from the archive
    // and from body_stored and not written out.
    const std::string size = std::to_string(testsupport::read_file(scratch / "archive.pak").size());
    const std::string stored = std::to_string(body_stored);
    // The whole output is compared, which fixes the order of the members, the spacing and the line
    // breaks. The sizes and flags of an entry are given even if it cannot be extracted; its
    // `status` says why.
    EXPECT_EQ(r.out,
              "{\"archive\": \"archive.pak\", \"file_size\": " + size + ", \"entry_count\": 4, \"entries\": [\n"
              "    {\"index\": 1, \"data_offset\": 0, \"stored_size\": 3, \"unpacked_size\": 3, "
              "\"payload_length\": 3, \"compressed\": false, \"name\": \"q\\\"\\n\\ufffd\\\\\\u00e9\", "
              "\"path\": \"q\\\"\\n+/\\u00e9\", \"path_hex\": \"71220a2b2fc3a9\", \"status\": \"name_replaced\"},\n"
              "    {\"index\": 2, \"data_offset\": 3, \"stored_size\": " + stored + ", \"unpacked_size\": 3000, "
              "\"payload_length\": " + stored + ", \"compressed\": true, \"name\": \"z.txt\", \"path\": \"z.txt\", "
              "\"path_hex\": \"7a2e747874\", \"status\": \"ok\"},\n"
              "    {\"index\": 3, \"data_offset\": 5000, \"stored_size\": 3, \"unpacked_size\": 3, "
              "\"payload_length\": 3, \"compressed\": false, \"name\": \"lost\", \"path\": \"lost\", "
              "\"path_hex\": \"6c6f7374\", \"status\": \"payload_outside\"},\n"
              "    {\"index\": 4, \"data_offset\": " + std::to_string(6 + body_stored) + ", \"stored_size\": 1, "
              "\"unpacked_size\": 1, \"payload_length\": 1, \"compressed\": false, \"name\": \"../up\", "
              "\"path\": \"../up\", \"path_hex\": \"2e2e2f7570\", \"status\": \"outside_directory\"}\n"
              "]}\n");

    // The build sets this to the interpreter it found, or to an empty string. The exact comparison
    // above has been made by then, so a skip here leaves out just the second opinion of a JSON
    // parser.
    const std::string python = TOLVANE_PYTHON;
    if (python.empty()) GTEST_SKIP() << "no python3 was found to parse the JSON with";
    testsupport::write_file(scratch / "list.json", r.out);
    // An independent parser has to accept the odd names, and the four statuses are read through
    // it. The script opens list.json by its bare name, which works because it is run in the
    // scratch directory.
    testsupport::ProcessResult parsed = testsupport::run_process(
        {python, "-c",
         "import json,sys; d=json.load(open('list.json')); "
         "sys.exit(0 if [e['status'] for e in d['entries']] == "
         "['name_replaced','ok','payload_outside','outside_directory'] else 1)"},
        scratch.path());
    EXPECT_EQ(parsed.exit_status, 0) << parsed.standard_error;
}

}  // namespace

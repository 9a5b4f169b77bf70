// The seams of the cycle: commands chained as a user chains them (extract, edit, update, test,
// create), with the mistake or the cut between them, and what the archive, the working tree
// and every message are afterwards. Each row is one such story.
//
// The same rows run against the Linux programs and, under Wine, against the Windows ones
// (TOLVANE_TARGET=windows, testsupport/programs.h), where a row may also name tolvane.exe.
// In expected messages "{/}" stands for the separator the programs join paths with.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "data.h"
#include "foreign_files.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::compressed_entry;
using testsupport::PakEntry;
using testsupport::ScratchDir;
using testsupport::stored_entry;
using testsupport::text;
using testsupport::utf16;
using Tree = testsupport::Tree;
using Outcome = testsupport::ProgramOutcome;

// The variable is read anew on each call, and only the exact word "windows" selects the Windows
// programs; unset or anything else means the Linux ones. Both the separator in expected messages
// and the choice of rows to skip hang on this one answer.
bool on_windows() { return testsupport::environment_value("TOLVANE_TARGET") == "windows"; }

// `text` with each "{/}" the separator of joined paths.
std::string spelt(const std::string& text) {
    // Copies the text one character at a time and swaps in the separator where "{/}" starts. The
    // step of 2 and the loop's own ++i together pass over the three characters: in "x{/}a" the
    // match is at 1, and the next character read is at 4. A lone "{" near the end is copied as it
    // is, since compare looks at no more than what is left.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "{/}") == 0) {
            out += on_windows() ? '\\' : '/';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One step of a row: a command with what it must say and its status, or what the user (or a
// cut) does to the scratch directory between commands.
struct Step {
    // Must hold at least one word in a step without an act, because run_step looks at the first
    // word without checking that there is one.
    std::vector<std::string> command;  // tolvane-pack's words; "tolvane" first runs the extractor
    int status = 0;
    std::string out, err;
    // When this is set the test calls it and goes on to the next step, so command, status, out and
    // err of the same step are not looked at.
    std::function<void(const std::string& scratch)> act;
    const char* in = "";  // where the command runs, below the scratch directory
};

// The defaults are expectations, not blanks: a step that names no output demands status 0 and
// nothing at all on either stream, because both are compared whole.
Step run(std::vector<std::string> command, int status = 0, std::string out = "", std::string err = "") {
    Step step;
    step.command = std::move(command);
    step.status = status;
    step.out = std::move(out);
    step.err = std::move(err);
    return step;
}

// Leaves command empty. That is fine because the test checks for act before it touches the
// command.
Step act(std::function<void(const std::string&)> what) {
    Step step;
    step.act = std::move(what);
    return step;
}

// tolvane itself, run in `in` (made first) on the archive one level up.
Step tolvane_in(const char* in, int status = 0, std::string err = "") {
    // "../game.pak" finds the archive only if `in` is a single folder directly below the scratch
    // directory. Standard output is expected to be empty; what tolvane says about skipped names is
    // awaited on standard error.
    Step step = run({"tolvane", "../game.pak"}, status, "", std::move(err));
    step.in = in;
    return step;
}

// Decides which rows are skipped for the programs under test. A row for the other system is still
// built and registered, and then shows up as skipped.
enum class Where { both, linux_only, windows_only };

using Entries = std::vector<std::pair<std::string, std::string>>;  // name (UTF-8), contents

// The rows fill this by position, so the order of the fields is part of every row. Fields from
// entries_after on have defaults and may be left off at the end, but a row that sets a later one
// has to spell out those before it, as the Linux rows do with two std::nullopt ahead of
// Where::linux_only.
struct Seam {
    // Becomes the last part of the test's name, so it has to be unique among the rows of all the
    // functions below and made of letters, digits and underscores, as googletest requires.
    const char* name;
    // Built into bytes by the test, which keeps a copy of them to compare with when entries_after
    // is nullopt.
    std::vector<PakEntry> archive;  // game.pak at the start
    std::vector<Step> steps;
    // game.pak at the end, entry by entry in table order; nullopt: the same bytes as at the start.
    std::optional<Entries> entries_after = std::nullopt;
    // The files below x/ at the end; nullopt: not looked at.
    std::optional<Tree> tree_after = std::nullopt;
    Where where = Where::both;
    // Compared as text with TOLVANE_ANSI_CODE_PAGE, so "1252" runs only when the variable says
    // exactly that. The empty string lets the row run whatever the variable holds.
    const char* code_page = "";  // Windows rows: the ANSI code page they are told for, or any
};

// googletest finds this by its name and argument type and uses it when it prints a parameter.
// Without it a Seam would be shown as a dump of its raw bytes.
void PrintTo(const Seam& s, std::ostream* os) { *os << s.name; }

// The entries of a well-formed archive as tolvane writes them: names and contents, inflated
// where the sizes say compressed and the stream inflates. Nothing for a damaged one.
std::vector<std::pair<std::u16string, std::string>> entries_of(const std::string& archive) {
    std::vector<std::pair<std::u16string, std::string>> entries;
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive.data());
    // Has to come before the trailer is located: with fewer bytes than a trailer the unsigned
    // subtraction below would wrap around and point outside the string.
    if (archive.size() < trailer_size) return entries;
    const ArchiveTrailer trailer = decode_trailer(bytes + archive.size() - trailer_size);
    // The trailer is checked against the archive's real size before table_size is used to step
    // backwards through the bytes. A damaged archive gives an empty list, which then differs from
    // the entries a row expects.
    if (check_trailer(trailer, archive.size()) != DirectoryStatus::ok) return entries;
    // The table lies directly in front of the trailer, so its start is found by counting back from
    // the end of the archive: first the trailer, then table_size bytes.
    const unsigned char* cursor = bytes + archive.size() - trailer_size - trailer.table_size;
    // The whole table is checked once here, with the count the loop uses, so the loop can walk
    // from record to record without tests of its own.
    if (check_table(cursor, trailer.table_size, trailer.entry_count) != DirectoryStatus::ok) return entries;
    for (std::uint32_t i = 0; i < trailer.entry_count; ++i) {
        const EntryRecord record = decode_record(cursor);
        // Records differ in length, so the next one is found by adding this one's own size; there
        // is no fixed stride to index by.
        cursor += record_size(record);
        std::string contents = archive.substr(record.data_offset, payload_length(record));
        if (is_compressed(record)) {
            std::string inflated(record.unpacked_size, '\0');
            // uncompress reads this as the room in the buffer and overwrites it with the number of
            // bytes it really produced, which is why the result is cut to size afterwards.
            uLongf size = inflated.size();
            const auto* source = reinterpret_cast<const Bytef*>(contents.data());
            // On failure contents keeps the stored bytes, the same rule the extractors follow. The
            // raw.bin entry below stores 24 bytes and claims 72: it does not inflate, so those 24
            // bytes are what gets compared.
            if (uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &size, source, contents.size()) == Z_OK)
                contents = inflated.substr(0, size);
        }
        // Entries are added in table order and duplicates are kept, so the comparison in the test
        // also notices a reordered or doubled entry.
        entries.emplace_back(decode_name(record), contents);
    }
    return entries;
}

// Runs one command in its folder and hands back status and both streams. The folder is made first
// because a tolvane step may name one that does not exist yet, such as x, and tolvane writes into
// the directory it runs in.
Outcome run_step(const Step& step, const std::string& scratch) {
    const std::string where = *step.in ? scratch + "/" + step.in : scratch;
    testsupport::make_dirs(where);
    // A first word other than "tolvane" means the whole list goes to tolvane-pack, starting with
    // its subcommand. For "tolvane" that word is only a marker and is dropped, so the extractor
    // gets just "../game.pak".
    if (step.command.front() != "tolvane") return testsupport::pack(step.command, where);
    const std::vector<std::string> args(step.command.begin() + 1, step.command.end());
    return testsupport::run_program(testsupport::tolvane_program(), args, where);
}

// Holds nothing of its own: each test makes its state locally, and the fixture is there to carry
// the row as its parameter.
class Seams : public ::testing::TestWithParam<Seam> {};

// Plays one row: builds game.pak in a new scratch directory, goes through the steps in order, then
// compares the archive and, if the row asks, the tree below x. The checks on a command are
// EXPECTs, so a wrong message does not stop the later steps, and the state at the end is still
// compared.
TEST_P(Seams, LoseNoWork) {
    const Seam& row = GetParam();
    // GTEST_SKIP returns from the test, so a row meant for the other system makes no scratch
    // directory and runs no program.
    if (row.where == Where::linux_only && on_windows()) GTEST_SKIP() << "a row of the Linux programs";
    if (row.where == Where::windows_only && !on_windows()) GTEST_SKIP() << "a row of the Windows programs";
    // Looks at the first character of code_page: an empty string starts with the terminating zero,
    // so the condition is false and the row runs in any code page.
    if (*row.code_page && testsupport::environment_value("TOLVANE_ANSI_CODE_PAGE") != row.code_page)
        GTEST_SKIP() << "a row of code page " << row.code_page;
    ScratchDir scratch;
    // The bytes as built are kept so that a row without entries_after can demand the very same
    // file at the end, not merely the same entries.
    const std::string start = testsupport::build_pak(row.archive);
    testsupport::write_file(scratch / "game.pak", start);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        // An act has no output to compare. An ASSERT that fails inside one leaves only its lambda;
        // the test notes the failure and carries on with the next step.
        if (step.act) {
            step.act(scratch.path());
            continue;
        }
        // Added to the report of a failure in the checks below and gone at the end of this pass of
        // the loop. The number counts from 1 and includes the acts: extract, act, create makes the
        // create "step 3".
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + ::testing::PrintToString(step.command));
        const Outcome r = run_step(step, scratch.path());
        EXPECT_EQ(r.exit_status, step.status);
        // The expected text goes through spelt, the program's output does not: a separator that
        // the programs print wrongly must show up as a difference.
        EXPECT_EQ(r.out, spelt(step.out));
        EXPECT_EQ(r.err, spelt(step.err));
    }
    const std::string end = testsupport::read_file(scratch / "game.pak");
    // Comparing with == inside EXPECT_TRUE keeps a failure down to one line; EXPECT_EQ would print
    // both archives, bytes and all.
    if (!row.entries_after) {
        EXPECT_TRUE(end == start) << "game.pak changed";
    } else {
        // Rows write names in UTF-8, while entries_of returns them in UTF-16 as decoded from the
        // records, so the expected names are converted before the lists are compared, order
        // included.
        std::vector<std::pair<std::u16string, std::string>> expected;
        for (const auto& [name, contents] : *row.entries_after) expected.emplace_back(utf16(name), contents);
        EXPECT_TRUE(entries_of(end) == expected) << "game.pak holds other entries than expected";
    }
    // Only the folder x is looked at. Rows that work in other folders, such as other or store,
    // have to prove their point through messages and entries.
    if (row.tree_after) {
        EXPECT_EQ(testsupport::snapshot(scratch / "x"), testsupport::with_directories(*row.tree_after));
    }
}

// The lengths here and in the next line turn up as numbers in expected messages ("8000 of 20000",
// "0 of 4000"), so changing one means changing those rows too.
const std::string script = text(20000, "script");
const std::string voice = text(4000, "ogg");

// The archive most rows start from: a compressed entry between two stored ones, and names with the
// backslash as separator. Its three entries are counted in many expected messages.
std::vector<PakEntry> game() {
    return {stored_entry("readme.txt", "read me"), compressed_entry("data\\script.txt", script),
            stored_entry("data\\voice.ogg", voice)};
}

// The same files as game(), with "/" between folders as a snapshot spells them. It copies script
// and voice while the program starts, so it has to stay below them: globals in one source file are
// set up in the order they are written.
const Tree game_tree = {{"readme.txt", "read me"}, {"data/script.txt", script}, {"data/voice.ogg", voice}};

// Cuts the file at `path` below the scratch directory to its first `size` bytes, as a killed
// extraction leaves it.
std::function<void(const std::string&)> cut(const std::string& path, std::size_t size) {
    // Path and size are captured by value because the act runs long after this function has
    // returned. A size of 0 leaves an empty file, and a size past the end leaves the contents as
    // they were.
    return [path, size](const std::string& scratch) {
        const std::string file = scratch + "/" + path;
        testsupport::write_file(file, testsupport::read_file(file).substr(0, size));
    };
}

std::function<void(const std::string&)> write(const std::string& path, const std::string& contents) {
    // Both strings are copied into the act, since the callers often pass temporaries that are gone
    // when the step runs. The path starts at the scratch directory, hence the "x/" in the rows.
    return [path, contents](const std::string& scratch) { testsupport::write_file(scratch + "/" + path, contents); };
}

std::function<void(const std::string&)> remove(const std::string& path) {
    // Only the file goes and its folder stays, even if it is now empty. Several rows rely on that:
    // after removing x/config/game.ini the folder config is still there, so update takes the file
    // for deleted and not for never extracted.
    return [path](const std::string& scratch) { ::unlink((scratch + "/" + path).c_str()); };
}

// Expects status 0 and no output, so it suits archives in which every entry can be written without
// remark. Rows with an entry that does not inflate or would land outside x spell out their own
// extract step.
const Step extract_all = run({"extract", "game.pak", "-C", "x"});

// The line update prints on standard output for a file it takes for cut off, newline included. The
// entry is passed with "{/}" between its folders, not with the archive's backslash, because both
// places in the message show the joined path: cut_line("data{/}voice.ogg", 1000, 4000) ends up as
// "kept data/voice.ogg: x/data/voice.ogg holds only the first 1000 of 4000 bytes" on Linux.
std::string cut_line(const std::string& entry, std::size_t held, std::size_t whole) {
    return "kept " + entry + ": x{/}" + entry + " holds only the first " + std::to_string(held) + " of " +
           std::to_string(whole) + " bytes, as an extraction that did not finish leaves it\n";
}

// The summary goes to standard error and comes with status 1, while the "kept" lines go to
// standard output. One file and several files are worded differently, hence the second constant
// below.
const std::string two_cut =
    "tolvane-pack: 2 files hold only the start of their entries, so they were not put in; --force puts such files "
    "in\n";
const std::string one_cut =
    "tolvane-pack: 1 file holds only the start of its entry, so it was not put in; --force puts such files in\n";

// A stream that does not inflate is written as its stored bytes.
PakEntry not_inflating(const std::string& name, const std::string& stored) {
    PakEntry entry = stored_entry(name, stored);
    // Three times the stored size makes the two sizes differ, which marks the entry as compressed
    // although its bytes are no zlib stream. `stored` must not be empty: then both sizes would be
    // 0 and the entry would count as stored.
    entry.unpacked_size = static_cast<std::uint32_t>(stored.size() * 3);
    return entry;
}

// Files shorter than their entries, as an interrupted extraction leaves them. Update must not take
// them for edits: it keeps the entry, says so and returns 1, yet still puts in the real edits it
// finds in the same run.
std::vector<Seam> cut_off_files() {
    const std::string cut_script = cut_line("data{/}script.txt", 8000, 20000);
    // A file of 0 bytes also counts as the start of its entry, so an emptied file is kept out of
    // the archive just like a half-written one.
    const std::string cut_voice = cut_line("data{/}voice.ogg", 0, 4000);
    // In the prefix row the lengths are chosen around 20000: short.txt has 19999 bytes and is
    // kept, changed.txt also has 19999 (19998 and a "!") but differs in its last byte and is
    // replaced, longer.txt has 20001 and is replaced. raw.bin is measured against its 24 stored
    // bytes, since those are what extraction wrote.
    return {
        {"AnExtractionCutShortIsNoEdit",
         game(),
         {extract_all, act(cut("x/data/script.txt", 8000)), act(cut("x/data/voice.ogg", 0)),
          run({"update", "game.pak", "x"}, 1, cut_script + cut_voice + "game.pak: no changes\n", two_cut),
          run({"update", "--dry-run", "game.pak", "x"}, 1, cut_script + cut_voice + "game.pak: no changes\n", two_cut),
          run({"test", "game.pak"}, 0, "game.pak: intact, 3 entries\n")}},
        {"AnExtractionByTolvaneCutShortIsNoEdit",
         game(),
         {tolvane_in("x"), act(cut("x/data/voice.ogg", 1000)),
          run({"update", "game.pak", "x"}, 1, cut_line("data{/}voice.ogg", 1000, 4000) + "game.pak: no changes\n",
              one_cut)},
         std::nullopt,
         Tree{{"readme.txt", "read me"}, {"data/script.txt", script}, {"data/voice.ogg", voice.substr(0, 1000)}}},
        {"ACutShortFileGoesInWithForce",
         game(),
         {extract_all, act(cut("x/data/script.txt", 8000)),
          run({"update", "--force", "game.pak", "x"}, 0,
              "replaced x{/}data{/}script.txt\ngame.pak: replaced 1, added 0, removed 0; 3 entries\n")},
         Entries{{"readme.txt", "read me"}, {"data\\script.txt", script.substr(0, 8000)}, {"data\\voice.ogg", voice}}},
        // Only a proper prefix is cut off: one byte short is; the whole, one byte more, or one
        // byte short with its last byte changed are the file's own bytes.
        {"OnlyAProperPrefixIsCutOff",
         {compressed_entry("short.txt", script), compressed_entry("whole.txt", script),
          compressed_entry("longer.txt", script), compressed_entry("changed.txt", script),
          stored_entry("stored.ogg", voice), not_inflating("raw.bin", "not a zlib stream at all")},
         {run({"extract", "game.pak", "-C", "x"}, 1, "",
              "tolvane-pack: raw.bin: its compressed data does not inflate; written as stored\n"),
          act(cut("x/short.txt", script.size() - 1)), act(write("x/longer.txt", script + "!")),
          act(write("x/changed.txt", script.substr(0, script.size() - 2) + "!")),
          act(cut("x/stored.ogg", voice.size() - 1)), act(cut("x/raw.bin", 10)),
          run({"update", "game.pak", "x"}, 1,
              cut_line("short.txt", 19999, 20000) + "replaced x{/}longer.txt\nreplaced x{/}changed.txt\n" +
                  cut_line("stored.ogg", 3999, 4000) + cut_line("raw.bin", 10, 24) +
                  "game.pak: replaced 2, added 0, removed 0; 6 entries\n",
              "tolvane-pack: 3 files hold only the start of their entries, so they were not put in; --force puts "
              "such files in\n")},
         Entries{{"short.txt", script},
                 {"whole.txt", script},
                 {"longer.txt", script + "!"},
                 {"changed.txt", script.substr(0, script.size() - 2) + "!"},
                 {"stored.ogg", voice},
                 {"raw.bin", "not a zlib stream at all"}}},
    };
}

// Two folders of a game that the user takes out to translate, and the three they leave in the
// archive: 3 of 8 entries.
std::vector<PakEntry> translated_game() {
    // Four folders of 2, 1, 3 and 2 entries. With the first two extracted, 5 of the 8 entries have
    // no file, which is over half; the rows show that entries under folders that are not there are
    // kept and do not set off the guard against large removals.
    return {stored_entry("シナリオ\\01.txt", "one"), stored_entry("シナリオ\\02.txt", "two"),
            stored_entry("config\\game.ini", "ini"), stored_entry("bg\\1.bmp", "b1"),
            stored_entry("bg\\2.bmp", "b2"),         stored_entry("bg\\3.bmp", "b3"),
            stored_entry("voice\\1.ogg", "v1"),      stored_entry("voice\\2.ogg", "v2")};
}

// Repeats translated_game() in the same order, as the comparison goes by table order. One row also
// erases an entry by its position, so config\game.ini has to stay third.
Entries translated_entries() {
    return {{"シナリオ\\01.txt", "one"}, {"シナリオ\\02.txt", "two"}, {"config\\game.ini", "ini"},
            {"bg\\1.bmp", "b1"},         {"bg\\2.bmp", "b2"},         {"bg\\3.bmp", "b3"},
            {"voice\\1.ogg", "v1"},      {"voice\\2.ogg", "v2"}};
}

const Step extract_two_folders = run({"extract", "game.pak", "-C", "x", "シナリオ", "config"});
// Five is the 3 entries of bg and the 2 of voice, the folders that extract_two_folders leaves out.
// The line goes to standard output and the command still returns 0.
const std::string five_unextracted = "5 entries under folders x does not have are kept; --force removes them\n";

// `count` files f00, f01, ... each holding its number, and nothing else.
std::vector<PakEntry> numbered(int count) {
    std::vector<PakEntry> entries;
    for (int i = 0; i < count; ++i) {
        // Padded to two digits so that names sort like their numbers up to 99. The contents are
        // the same two characters, which is where the "1 of 2 bytes" of the cut-off rows comes
        // from.
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        entries.push_back(stored_entry("f" + n, n));
    }
    return entries;
}

// The entries of numbered(count) without the first `removed`.
Entries numbered_after(int count, int removed) {
    // Keeps the numbers from `removed` on: numbered_after(4, 2) gives f02 and f03, and a `removed`
    // of 0 gives the whole archive, which the rows about other trees use as their base.
    Entries entries;
    for (int i = removed; i < count; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        entries.emplace_back("f" + n, n);
    }
    return entries;
}

// Removes x/f00 ... for the first `count` files, and says so as update does.
std::vector<Step> remove_first(int count, std::vector<Step> steps, std::string* said = nullptr) {
    for (int i = 0; i < count; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        // Inserts behind the first step, so `steps` must begin with the extraction that creates
        // the files. Each new step lands before the earlier ones: a count of 2 runs extract,
        // remove f01, remove f00, update. The order of the deletions does not matter to update.
        steps.insert(steps.begin() + 1, act(remove("x/f" + n)));
        if (said) *said += "removed x{/}f" + n + "\n";
    }
    return steps;
}

std::vector<Seam> partial_extractions() {
    std::string ten, eleven;
    for (int i = 0; i < 11; ++i)
        (i < 10 ? ten : eleven) += "removed x{/}f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    // Up to here eleven holds just the line for f10, the one the loop did not put into ten. Now it
    // has f00 to f10 in order.
    eleven = ten + eleven;
    // The two halves of the refusal, with the numbers put between them by the row: "3 of
    // game.pak's 5". It is the only output of that command, and the archive must stay byte for
    // byte the same.
    const std::string refusal_of = "tolvane-pack: --remove-missing would remove ";
    const std::string refusal_end =
        " entries, whose files are not in x; nothing written. Leave out --remove-missing to keep "
        "them, or add --force to remove them\n";
    // The sizes sit on the guard's boundary: 2 of 4 is half and goes through, 3 of 5 is more and
    // is refused unless --force is given. The listing rows use 22 entries for the same reason:
    // their 11 removals are exactly half, so the guard does not get in the way of what they test.
    std::vector<Seam> rows = {
        {"TwoFoldersExtractedThenRemoveMissing",
         translated_game(),
         {extract_two_folders,
          run({"update", "--remove-missing", "game.pak", "x"}, 0, five_unextracted + "game.pak: no changes\n"),
          run({"update", "--remove-missing", "--dry-run", "game.pak", "x"}, 0,
              five_unextracted + "game.pak: no changes\n")}},
        // Three folders of four: what the guard against removing most entries lets through.
        {"MostFoldersExtractedThenRemoveMissing",
         translated_game(),
         {run({"extract", "game.pak", "-C", "x", "シナリオ", "config", "bg"}),
          run({"update", "--remove-missing", "game.pak", "x"}, 0,
              "2 entries under folders x does not have are kept; --force removes them\ngame.pak: no changes\n")}},
        {"TwoFoldersExtractedThenRemoveMissingVerbose",
         translated_game(),
         {extract_two_folders, run({"update", "--remove-missing", "-v", "game.pak", "x"}, 0,
                                   "missing x{/}bg{/}1.bmp (its folder is missing too: its entry is kept)\n"
                                   "missing x{/}bg{/}2.bmp (its folder is missing too: its entry is kept)\n"
                                   "missing x{/}bg{/}3.bmp (its folder is missing too: its entry is kept)\n"
                                   "missing x{/}voice{/}1.ogg (its folder is missing too: its entry is kept)\n"
                                   "missing x{/}voice{/}2.ogg (its folder is missing too: its entry is kept)\n" +
                                       five_unextracted + "game.pak: no changes\n")}},
        // A file deleted from an extracted folder is the user's doing: it goes.
        {"AFileDeletedFromAnExtractedFolder",
         translated_game(),
         {extract_two_folders, act(remove("x/config/game.ini")),
          run({"update", "--remove-missing", "game.pak", "x"}, 0,
              "removed x{/}config{/}game.ini\n" + five_unextracted +
                  "game.pak: replaced 0, added 0, removed 1; 7 entries\n")},
         [] {
             Entries e = translated_entries();
             // Position 2 is config\game.ini, the file this row deletes. That leaves the 7 entries
             // the message speaks of.
             e.erase(e.begin() + 2);
             return e;
         }()},
        // An empty folder is a folder the user emptied.
        {"AFolderEmptiedByTheUser",
         translated_game(),
         {extract_two_folders, act(remove("x/config/game.ini")),
          act([](const std::string& s) { testsupport::make_dirs(s + "/x/voice"); }),
          run({"update", "--remove-missing", "game.pak", "x"}, 0,
              "removed x{/}config{/}game.ini\nremoved x{/}voice{/}1.ogg\nremoved x{/}voice{/}2.ogg\n"
              "3 entries under folders x does not have are kept; --force removes them\n"
              "game.pak: replaced 0, added 0, removed 3; 5 entries\n")},
         Entries{{"シナリオ\\01.txt", "one"},
                 {"シナリオ\\02.txt", "two"},
                 {"bg\\1.bmp", "b1"},
                 {"bg\\2.bmp", "b2"},
                 {"bg\\3.bmp", "b3"}}},
        {"TwoFoldersExtractedThenRemoveMissingWithForce",
         translated_game(),
         {extract_two_folders,
          run({"update", "--remove-missing", "--force", "game.pak", "x"}, 0,
              "removed x{/}bg{/}1.bmp\nremoved x{/}bg{/}2.bmp\nremoved x{/}bg{/}3.bmp\nremoved x{/}voice{/}1.ogg\n"
              "removed x{/}voice{/}2.ogg\ngame.pak: replaced 0, added 0, removed 5; 3 entries\n")},
         Entries{{"シナリオ\\01.txt", "one"}, {"シナリオ\\02.txt", "two"}, {"config\\game.ini", "ini"}}},
        // The guard against removing most entries, at its boundary: half may go, not more.
        {"RemoveMissingExactlyHalf", numbered(4),
         remove_first(2,
                      {extract_all,
                       run({"update", "--remove-missing", "game.pak", "x"}, 0,
                           "removed x{/}f00\nremoved x{/}f01\ngame.pak: replaced 0, added 0, removed 2; 2 entries\n")}),
         numbered_after(4, 2)},
        {"RemoveMissingHalfPlusOne", numbered(5),
         remove_first(3, {extract_all, run({"update", "--remove-missing", "game.pak", "x"}, 1, "",
                                           refusal_of + "3 of game.pak's 5" + refusal_end)})},
        {"RemoveMissingHalfPlusOneWithForce", numbered(5),
         remove_first(3, {extract_all, run({"update", "--remove-missing", "--force", "game.pak", "x"}, 0,
                                           "removed x{/}f00\nremoved x{/}f01\nremoved x{/}f02\ngame.pak: replaced 0, "
                                           "added 0, removed 3; 2 entries\n")}),
         numbered_after(5, 3)},
        // Ten removals are listed, eleven counted in one line.
        {"TenRemovalsAreListed", numbered(22),
         remove_first(10, {extract_all, run({"update", "--remove-missing", "game.pak", "x"}, 0,
                                            ten + "game.pak: replaced 0, added 0, removed 10; 12 entries\n")}),
         numbered_after(22, 10)},
        {"ElevenRemovalsAreCounted", numbered(22),
         remove_first(11, {extract_all, run({"update", "--remove-missing", "game.pak", "x"}, 0,
                                            "11 entries have no file in x and are removed; -v lists them\ngame.pak: "
                                            "replaced 0, added 0, removed 11; 11 entries\n")}),
         numbered_after(22, 11)},
        {"ElevenRemovalsVerbose", numbered(22),
         remove_first(11, {extract_all, run({"update", "--remove-missing", "-v", "game.pak", "x"}, 0,
                                            eleven + "game.pak: replaced 0, added 0, removed 11; 11 entries\n")}),
         numbered_after(22, 11)},
    };
    return rows;
}

// Each kind of kept file is listed up to ten and counted past them, as every other kind is.
std::vector<Seam> counted_kinds() {
    // Starts with the extraction and then adds one step for each of the files f00, f01 and so on,
    // as made by the callable from the file's path. The caller appends the update itself.
    const auto each = [](int count, const std::function<Step(const std::string&)>& step) {
        std::vector<Step> steps = {extract_all};
        for (int i = 0; i < count; ++i)
            steps.push_back(step("x/f" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
        return steps;
    };
    // The files hold two characters, such as "07", so one character is a proper prefix and the
    // file counts as cut off.
    const auto cut_to_one = [](const std::string& path) { return act(cut(path, 1)); };
    // "edited" is longer than the two characters of the entry and no prefix of it, so the file
    // counts as changed and not as cut off.
    const auto edit = [](const std::string& path) { return act(write(path, "edited")); };
    // Moves the archive's times an hour ahead, so that files edited a moment ago are surely older
    // than it. Without this the edits would be newer than the archive and would simply be put in.
    // The clock is read when the step runs, not when the row is built.
    const Step archive_made_later = act([](const std::string& s) {
        const timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (s + "/game.pak").c_str(), later, 0), 0);
    });
    std::string ten_cut;
    for (int i = 0; i < 10; ++i) ten_cut += cut_line("f0" + std::to_string(i), 1, 2);
    // Follows the number of files, so the rows for ten and for eleven share it: the summary on
    // standard error stays the same, whether the files are listed or counted on standard output.
    const std::string cut_summary =
        " hold only the start of their entries, so they were not put in; --force puts such "
        "files in\n";
    // The order of the steps counts: extract, edit eleven files, make the archive newer, and only
    // then update. The result is status 1 and an unchanged archive, with --older named as the way
    // to put the files in.
    std::vector<Step> eleven_older = each(11, edit);
    eleven_older.push_back(archive_made_later);
    eleven_older.push_back(run({"update", "game.pak", "x"}, 1,
                               "11 entries are kept: game.pak is newer than their changed files; -v lists them\n"
                               "game.pak: no changes\n",
                               "tolvane-pack: 11 files differ from their entries but are older than game.pak, so they "
                               "were not put in; --older puts such files in\n"));
    std::vector<Step> ten_cut_steps = each(10, cut_to_one);
    ten_cut_steps.push_back(run({"update", "game.pak", "x"}, 1, ten_cut + "game.pak: no changes\n",
                                "tolvane-pack: 10 files" + cut_summary));
    std::vector<Step> eleven_cut_steps = each(11, cut_to_one);
    eleven_cut_steps.push_back(run({"update", "game.pak", "x"}, 1,
                                   "11 entries are kept: their files hold only the first of their bytes, as an "
                                   "extraction that did not finish leaves them; -v lists them\ngame.pak: no changes\n",
                                   "tolvane-pack: 11 files" + cut_summary));
    return {
        {"TenCutOffFilesAreListed", numbered(22), ten_cut_steps},
        {"ElevenCutOffFilesAreCounted", numbered(22), eleven_cut_steps},
        {"ElevenOlderFilesAreCounted", numbered(22), eleven_older},
    };
}

// The guard against a directory that is mostly another tree, at its two boundaries: it holds
// fewer than half of the archive's files, and more files the archive does not hold.
std::vector<Seam> other_trees() {
    // Builds a folder `other` with the first `of_archive` files of numbered() and `others` files
    // the archive does not have. The names put a single "0" before the number, so `of_archive` may
    // be at most 10 to match the archive's names.
    const auto other = [](int of_archive, int others) {
        return act([of_archive, others](const std::string& s) {
            testsupport::make_dirs(s + "/other");
            for (int i = 0; i < of_archive; ++i)
                testsupport::write_file(s + "/other/f0" + std::to_string(i), "0" + std::to_string(i));
            for (int i = 0; i < others; ++i) testsupport::write_file(s + "/other/new" + std::to_string(i), "new");
        });
    };
    // Worded for the one refused case, other(1, 2) against four entries: 1 of 4 files held and 2
    // that are new.
    const std::string refused =
        "tolvane-pack: other holds only 1 of game.pak's 4 files, and 2 files game.pak does not hold; nothing written. "
        "Updating from it would add those 2 files: name the directory game.pak was extracted to, or add --force to "
        "update from other all the same\n";
    // Files that update adds come after the existing entries, so the expected lists are the four
    // old ones followed by the new names.
    Entries with_two = numbered_after(4, 0);
    with_two.insert(with_two.end(), {{"new0", "new"}, {"new1", "new"}});
    Entries with_one = numbered_after(4, 0);
    with_one.emplace_back("new0", "new");
    Entries with_three = numbered_after(4, 0);
    with_three.insert(with_three.end(), {{"new0", "new"}, {"new1", "new"}, {"new2", "new"}});
    // Each boundary is tried on its own. With 2 of 4 files held, three new ones pass, since half
    // is not fewer than half. With 1 held, one new file passes, since 1 is not more than 1. Only 1
    // held and 2 new meets both conditions and is refused, and --force lifts that.
    return {
        {"AnotherTreeHoldingHalfTheFiles",
         numbered(4),
         {other(2, 3), run({"update", "game.pak", "other"}, 0,
                           "missing other{/}f02 (its entry is kept)\nmissing other{/}f03 (its entry is kept)\n"
                           "added other{/}new0\nadded other{/}new1\nadded other{/}new2\n"
                           "game.pak: replaced 0, added 3, removed 0; 7 entries\n")},
         with_three},
        {"AnotherTreeHoldingFewerButNoMoreOthers",
         numbered(4),
         {other(1, 1), run({"update", "game.pak", "other"}, 0,
                           "missing other{/}f01 (its entry is kept)\nmissing other{/}f02 (its entry is kept)\n"
                           "missing other{/}f03 (its entry is kept)\nadded other{/}new0\n"
                           "game.pak: replaced 0, added 1, removed 0; 5 entries\n")},
         with_one},
        {"AnotherTreeHoldingFewerAndMoreOthers",
         numbered(4),
         {other(1, 2), run({"update", "game.pak", "other"}, 1, "", refused)}},
        {"AnotherTreeHoldingFewerAndMoreOthersWithForce",
         numbered(4),
         {other(1, 2), run({"update", "--force", "game.pak", "other"}, 0,
                           "missing other{/}f01 (its entry is kept)\nmissing other{/}f02 (its entry is kept)\n"
                           "missing other{/}f03 (its entry is kept)\nadded other{/}new0\nadded other{/}new1\n"
                           "game.pak: replaced 0, added 2, removed 0; 6 entries\n")},
         with_two},
    };
}

std::vector<Seam> creates_over_archives() {
    // Standard error of a create without --force onto an existing archive, with status 1. Two rows
    // share it, one with a good tree and one with a folder that does not exist.
    const std::string exists =
        "tolvane-pack: game.pak exists: update puts an edited tree back into it; --force replaces it\n";
    // The first two rows show the difference between the two ways back: update leaves script.txt
    // between readme.txt and voice.ogg under its backslash name, while create --force writes
    // data/script.txt, data/voice.ogg, readme.txt with the separator it was given.
    return {
        // The edited tree goes back in with update, entries in their places and names.
        {"CreateOverTheArchiveItCameFrom",
         game(),
         {extract_all, act(write("x/data/script.txt", "translated")), run({"create", "game.pak", "x"}, 1, "", exists),
          run({"update", "game.pak", "x"}, 0,
              "replaced x{/}data{/}script.txt\ngame.pak: replaced 1, added 0, removed 0; 3 entries\n")},
         Entries{{"readme.txt", "read me"}, {"data\\script.txt", "translated"}, {"data\\voice.ogg", voice}}},
        // A new archive in create's order and separators, only when asked for.
        {"CreateWithForceReplacesIt",
         game(),
         {extract_all, act(write("x/data/script.txt", "translated")),
          run({"create", "--force", "--separator", "/", "game.pak", "x"})},
         Entries{{"data/script.txt", "translated"}, {"data/voice.ogg", voice}, {"readme.txt", "read me"}}},
        // Refused before the tree is read: the tree's faults are not even met.
        {"CreateOverAnArchiveFromNoTree", game(), {run({"create", "game.pak", "nowhere"}, 1, "", exists)}},
        {"CreateIntoADirectory",
         game(),
         {extract_all, run({"create", "--force", "x", "x"}, 1, "",
                           "tolvane-pack: cannot write x: it is a directory; only a regular file is replaced\n")},
         std::nullopt,
         game_tree},
    };
}

// What the user reads between the steps: every line a script or a tired person can act on.
std::vector<Seam> messages() {
    std::vector<PakEntry> with_escape = game();
    // Added last, so it is entry 4 in update's message, which counts from 1. Extract returns 1
    // because it had to skip an entry; update returns 0, as a missing file for such an entry is no
    // change.
    with_escape.push_back(stored_entry("../up.txt", "up"));
    // Status 2 stands for a wrong command line and comes with the usage text, status 1 for a
    // command that was understood but could not do its work.
    return {
        {"ExtractNamesItsPathsBelowTheDirectory",
         with_escape,
         {run({"extract", "-v", "game.pak", "-C", "x"}, 1,
              "x{/}readme.txt\nx{/}data{/}script.txt\nx{/}data{/}voice.ogg\n",
              "tolvane-pack: Skipped ../up.txt: it would be written outside x\n"),
          run({"update", "game.pak", "x"}, 0,
              "kept entry 4 (../up.txt): tolvane skips it: it would be written outside the current directory\n"
              "game.pak: no changes\n")},
         std::nullopt,
         game_tree},
        {"AZipGivenForTheArchive",
         game(),
         {act([](const std::string& s) {
              // The zip is written beside game.pak under its own name, so the real archive can
              // still be extracted in the same row and must be unchanged at the end.
              testsupport::write_file(s + "/game.zip", testsupport::tiny_zip("a.txt", "a"));
          }),
          run({"extract", "game.zip", "-C", "x"}, 1, "",
              "tolvane-pack: game.zip: not a .pak archive: it is a zip archive\n"),
          extract_all,
          run({"update", "game.zip", "x"}, 1, "", "tolvane-pack: game.zip: not a .pak archive: it is a zip archive\n"),
          run({"test", "game.zip"}, 1, "", "tolvane-pack: game.zip: not a .pak archive: it is a zip archive\n")},
         std::nullopt,
         game_tree},
        {"UpdateWithAnOptionOfAnotherCommand",
         game(),
         {extract_all, run({"update", "-C", "x", "game.pak"}, 2, "",
                           "tolvane-pack: unknown option -C\n"
                           "usage: tolvane-pack update [--remove-missing] [--dry-run] [--force] [--older] [-v]\n"
                           "                           [--exclude PATTERN]... ARCHIVE DIR\n")}},
    };
}

// Names only Linux can give a file: every one update cannot pack is named in one run.
std::vector<Seam> linux_messages() {
    // Here expected messages use a plain "/" since these rows never run on Windows. A backslash is
    // an ordinary character in a Linux file name but separates folders in an entry name, so
    // a\b.txt would come back as a/b.txt. The byte FF is never valid in UTF-8. With both files
    // excluded the same tree shows no changes.
    return {
        {"EveryNameUpdateCannotPackAtOnce",
         game(),
         {extract_all, act(write("x/a\\b.txt", "a")), act(write("x/data/bad\xFF.txt", "b")),
          run({"update", "game.pak", "x"}, 1, "",
              "tolvane-pack: x/a\\b.txt: tolvane would write it as a/b.txt\n"
              "tolvane-pack: x/data/bad\\xFF.txt: the name is not valid in the character encoding of the current "
              "locale\n"
              "tolvane-pack: 2 files cannot be packed under their names; nothing was written. Rename them, or leave "
              "them out with --exclude\n"),
          run({"update", "--exclude", "*\\*", "--exclude", "bad*", "game.pak", "x"}, 0, "game.pak: no changes\n")},
         std::nullopt,
         std::nullopt,
         Where::linux_only},
        {"AnArchiveThatIsALink",
         game(),
         {act([](const std::string& s) {
              testsupport::make_dirs(s + "/store");
              // The archive has to be moved before the link is made, because symlink fails if its
              // name is already taken.
              ASSERT_EQ(::rename((s + "/game.pak").c_str(), (s + "/store/game.pak").c_str()), 0);
              // The target is relative to the folder of the link, and the message repeats it just
              // as written here. The test's last read of game.pak follows the link, so
              // entries_after sees what the update of store/game.pak wrote.
              ASSERT_EQ(::symlink("store/game.pak", (s + "/game.pak").c_str()), 0);
          }),
          extract_all, act(write("x/readme.txt", "edited")),
          run({"update", "game.pak", "x"}, 1, "",
              "tolvane-pack: cannot write game.pak: it is a symbolic link to store/game.pak; only a regular file is "
              "replaced\n"),
          run({"update", "store/game.pak", "x"}, 0,
              "replaced x/readme.txt\nstore/game.pak: replaced 1, added 0, removed 0; 3 entries\n")},
         Entries{{"readme.txt", "edited"}, {"data\\script.txt", script}, {"data\\voice.ogg", voice}},
         std::nullopt,
         Where::linux_only},
    };
}

// A line of list for a stored entry of `size` bytes.
std::string listed(unsigned size, const std::string& shown) {
    // The columns take 10 + 2 + 10 + 2 + 10 + 2 = 36 characters, even for the largest 32-bit
    // number, so 64 is enough. The name is appended afterwards as a string and may be of any
    // length, which the rows use to add the note on why tolvane.exe skips it.
    char head[64];
    std::snprintf(head, sizeof head, "%10u  %10u  %-10s  ", size, size, "stored");
    return head + shown + "\n";
}

// tolvane.exe and tolvane-pack.exe on one tree. tolvane.exe writes names in the ANSI code
// page: what best fit turns into a name Windows refuses it skips, what the code page lacks it
// spells with "+". Neither is the user's doing.
std::vector<Seam> windows_names() {
    // In code page 1252 best fit turns the first three names into *.txt, a:b.txt and con.txt,
    // which are skipped; the other four are plain ASCII and get written. Three missing files of
    // seven must not be taken for deletions, even with --remove-missing.
    const std::vector<PakEntry> fullwidth = {stored_entry("＊.txt", "star"),       stored_entry("a：b.txt", "colon"),
                                             stored_entry("ｃｏｎ.txt", "device"), stored_entry("plain.txt", "plain"),
                                             stored_entry("more.txt", "more"),     stored_entry("most.txt", "most"),
                                             stored_entry("last.txt", "last")};
    // Each line gives the entry's place in the table, counted from 1, its real name, the reason it
    // is skipped and, in brackets, the name it would have become.
    const std::string fullwidth_kept =
        "kept entry 1 (＊.txt): tolvane.exe skips it: it holds a character Windows does not allow (as *.txt)\n"
        "kept entry 2 (a：b.txt): tolvane.exe skips it: it would be written outside the current directory (as "
        "a:b.txt)\n"
        "kept entry 3 (ｃｏｎ.txt): tolvane.exe skips it: it is a name Windows reserves (as con.txt)\n";
    // The two code pages fail on different names. 1252 has the yen sign but no Japanese, so
    // データ\台本.txt becomes +++\++.txt, one "+" for each character. 932 has the Japanese, but there
    // the yen sign turns into a backslash and its entry is skipped.
    const std::vector<PakEntry> japanese = {stored_entry("データ\\台本.txt", "script"),
                                            stored_entry("readme.txt", "read me"), stored_entry("¥.txt", "yen")};
    const std::string respelt =
        "tolvane-pack: in this code page tolvane.exe would skip 1 name and write 1 name under another spelling (\"+\" "
        "for characters the code page lacks); tolvane-pack.exe extract writes every name as it is\n";
    // The rows name their code page because the same archive gives other messages in another one.
    // Where both extractors have filled x, the file with the "+" name is recognised as a second
    // spelling of an entry: it is neither added nor taken for an edit, and the edit in the
    // properly named file goes in.
    return {
        {"NamesTolvaneExeSkippedAreKept",
         fullwidth,
         {tolvane_in("x", 0,
                     "Skipped *.txt: it holds a character Windows does not allow\n"
                     "Skipped a:b.txt: it would be written outside the current directory\n"
                     "Skipped con.txt: it is a name Windows reserves\n"),
          run({"update", "--remove-missing", "game.pak", "x"}, 0, fullwidth_kept + "game.pak: no changes\n"),
          run({"update", "game.pak", "x"}, 0, fullwidth_kept + "game.pak: no changes\n"),
          run({"list", "game.pak"}, 0,
              "    stored    unpacked  method      name\n" +
                  listed(4, "＊.txt  (tolvane.exe skips it: it holds a character Windows does not allow)") +
                  listed(5, "a：b.txt  (tolvane.exe skips it: it would be written outside the current directory)") +
                  listed(6, "ｃｏｎ.txt  (tolvane.exe skips it: it is a name Windows reserves)") +
                  listed(5, "plain.txt") + listed(4, "more.txt") + listed(4, "most.txt") + listed(4, "last.txt")),
          run({"test", "game.pak"}, 0, "game.pak: intact, 7 entries\n",
              "tolvane-pack: in this code page tolvane.exe would skip 3 names; tolvane-pack.exe extract writes "
              "every name as it is\n")},
         std::nullopt,
         Tree{{"plain.txt", "plain"}, {"more.txt", "more"}, {"most.txt", "most"}, {"last.txt", "last"}},
         Where::windows_only,
         "1252"},
        {"TheYenSignTolvaneExeSkippedIsKept",
         japanese,
         {tolvane_in("x", 0, "Skipped \\.txt: it would be written outside the current directory\n"),
          run({"update", "--remove-missing", "game.pak", "x"}, 0,
              "kept entry 3 (¥.txt): tolvane.exe skips it: it would be written outside the current directory (as "
              "\\.txt)\ngame.pak: no changes\n")},
         std::nullopt,
         Tree{{"データ/台本.txt", "script"}, {"readme.txt", "read me"}},
         Where::windows_only,
         "932"},
        {"BothExtractorsIntoOneFolder",
         japanese,
         {tolvane_in("x"), run({"extract", "game.pak", "-C", "x"}),
          run({"update", "--remove-missing", "game.pak", "x"}, 0,
              "x\\+++\\++.txt is tolvane.exe's spelling of データ\\台本.txt\ngame.pak: no changes\n"),
          act(write("x/データ/台本.txt", "translated")),
          run({"update", "game.pak", "x"}, 0,
              "replaced x\\データ\\台本.txt\nx\\+++\\++.txt is tolvane.exe's spelling of データ\\台本.txt\n"
              "game.pak: replaced 1, added 0, removed 0; 3 entries\n")},
         Entries{{"データ\\台本.txt", "translated"}, {"readme.txt", "read me"}, {"¥.txt", "yen"}},
         Tree{{"データ/台本.txt", "translated"}, {"+++/++.txt", "script"}, {"readme.txt", "read me"}, {"¥.txt", "yen"}},
         Where::windows_only,
         "1252"},
        // test and create count in one line the names tolvane.exe would not write as they are.
        {"TestAndCreateCountTolvaneExesNames",
         japanese,
         {run({"test", "game.pak"}, 0, "game.pak: intact, 3 entries\n",
              "tolvane-pack: in this code page tolvane.exe would write 1 name under another spelling (\"+\" for "
              "characters the code page lacks); tolvane-pack.exe extract writes every name as it is\n"),
          extract_all, act(write("x/ｃｏｎ.txt", "device")),
          run({"create", "new.pak", "x"}, 0, "",
              "tolvane-pack: in this code page tolvane.exe would skip 1 name and write 1 name under another spelling "
              "(\"+\" for characters the code page lacks); tolvane-pack.exe extract writes every name as it is\n")},
         std::nullopt,
         std::nullopt,
         Where::windows_only,
         "1252"},
        {"TestCountsTheYenSign",
         japanese,
         {run({"test", "game.pak"}, 0, "game.pak: intact, 3 entries\n",
              "tolvane-pack: in this code page tolvane.exe would skip 1 name; tolvane-pack.exe extract writes every "
              "name as it is\n")},
         std::nullopt,
         std::nullopt,
         Where::windows_only,
         "932"},
    };
}

std::vector<Seam> seams() {
    std::vector<Seam> rows;
    // A new function with rows runs only if it is added to this list. All of them are called on
    // both systems, and the test itself skips what does not apply.
    for (std::vector<Seam> (*part)() : {cut_off_files, partial_extractions, counted_kinds, other_trees,
                                        creates_over_archives, messages, linux_messages, windows_names}) {
        std::vector<Seam> more = part();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

// The generator gives each test its row's name in place of a running number, as in
// Rows/Seams.LoseNoWork/TenRemovalsAreListed, so a single story can be picked with a filter and
// keeps its name when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Rows, Seams, ::testing::ValuesIn(seams()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

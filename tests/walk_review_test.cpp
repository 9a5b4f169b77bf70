// tolvane itself with memory running out at each allocation in turn, eight workers: a failure
// ends the run before any entry is written, with "out of memory", or leaves everything as it
// is with enough memory. Retiring an entry that says nothing costs no memory, and the program
// never lets the failure escape. tolvane-pack extract under the same prints each line once.
// The hook replaces operator new for this program alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "command.h"
#include "data.h"
#include "driver.h"
#include "pak_writer.h"
#include "scratch.h"

// tolvane-pack's own, in its main.cpp.
int usage_error(const std::string& problem) {
    std::fprintf(stderr, "usage: %s\n", problem.c_str());
    return 2;
}

namespace {

using testsupport::PakEntry;

// Names past the length a string holds without allocating.
std::string long_name(int i) {
    return "a_directory_named_at_length/" + std::to_string(i % 3) + "/entry_number_" + std::to_string(i) + ".txt";
}

std::string archive_of(PakEntry (*entry)(int)) {
    std::vector<PakEntry> entries;
    for (int i = 0; i < 24; ++i) entries.push_back(entry(i));
    return testsupport::build_pak(entries);
}

PakEntry stored(int i) { return testsupport::stored_entry(long_name(i), testsupport::text(3000, long_name(i))); }
PakEntry compressed(int i) { return testsupport::compressed_entry(long_name(i), testsupport::text(20000, long_name(i))); }
// An outside name, said as the entry retires, among the others.
PakEntry noted(int i) { return i == 10 ? testsupport::stored_entry("../" + long_name(i), "x") : stored(i); }
PakEntry not_inflating(int i) {
    PakEntry entry = compressed(i);
    for (std::size_t at = 2; at < entry.payload.size(); ++at) entry.payload[at] ^= 0x5a;
    return entry;
}

struct Row {
    const char* label;
    std::string archive;  // empty: there is none
    int status;
    std::string standard_error;
    std::size_t paths;  // in the tree the run leaves
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

std::vector<Row> rows() {
    std::string damaged = testsupport::build_pak({stored(0)});
    damaged[damaged.size() - 3] ^= 0x7f;
    return {
        {"stored", archive_of(stored), 0, "", 28},
        {"compressed", archive_of(compressed), 0, "", 28},
        {"written_as_stored", archive_of(not_inflating), 0, "", 28},
        {"noted", archive_of(noted), 0,
         "Skipped ../a_directory_named_at_length/1/entry_number_10.txt: it would be written outside the current directory\n",
         27},
        {"damaged", damaged, -1, "in.pak: damaged archive: its entry table is larger than the file\n", 0},
        {"missing", "", -1, "Could not open in.pak (No such file or directory)\n", 0},
    };
}

struct ProgramRun {
    int status;
    std::string standard_output;
    std::string standard_error;
    std::map<std::string, std::string> tree;
    int allocations;
};
constexpr int escaped = 1000;  // the failure left the program: it would end without a word

// Runs `program` on in.pak (holding `archive`, unless empty) in a fresh working directory with
// eight workers, the `nth` allocation failing.
ProgramRun run(const std::string& archive, int nth, int (*program)(int, char**), std::vector<std::string> arguments) {
    testsupport::ScratchDir scratch;
    testsupport::ScratchDir work;
    if (!archive.empty()) testsupport::write_file(work / "in.pak", archive);
    ProgramRun r;
    {
        testsupport::WorkingDirectory in(work.path());
        EXPECT_EQ(::setenv("TOLVANE_JOBS", "8", 1), 0);
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved[2] = {::dup(1), ::dup(2)};
        for (int fd : {1, 2}) {
            const std::string captured = scratch / std::to_string(fd);
            const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, fd);
            ::close(file);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        allocation_hook::fail_allocation(nth);
        try {
            r.status = program(static_cast<int>(arguments.size()), argv.data());
        } catch (const std::bad_alloc&) {
            r.status = escaped;
        }
        r.allocations = allocation_hook::allocations_made();
        allocation_hook::fail_allocation(0);
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {1, 2}) {
            ::dup2(saved[fd - 1], fd);
            ::close(saved[fd - 1]);
        }
        ::unsetenv("TOLVANE_JOBS");
    }
    r.standard_output = testsupport::read_file(scratch / "1");
    r.standard_error = testsupport::read_file(scratch / "2");
    r.tree = testsupport::snapshot(work.path());
    r.tree.erase("in.pak");
    return r;
}

class ProgramOutOfMemory : public ::testing::TestWithParam<Row> {};

TEST_P(ProgramOutOfMemory, EndsBeforeTheWalkOrChangesNothing) {
    const Row& row = GetParam();
    const ProgramRun whole = run(row.archive, 0, tolvane_main, {"tolvane", "in.pak"});
    ASSERT_EQ(whole.status, row.status);
    ASSERT_EQ(whole.standard_error, row.standard_error);
    ASSERT_EQ(whole.tree.size(), row.paths);
    for (int nth = 1; nth <= whole.allocations && !HasFailure(); ++nth) {
        const ProgramRun r = run(row.archive, nth, tolvane_main, {"tolvane", "in.pak"});
        if (r.status == whole.status && r.standard_error == whole.standard_error) {
            EXPECT_TRUE(r.tree == whole.tree) << "allocation " << nth << ": the tree differs";
            continue;
        }
        EXPECT_EQ(r.status, -1) << "allocation " << nth;
        EXPECT_EQ(r.standard_error, "in.pak: out of memory\n") << "allocation " << nth;
        EXPECT_TRUE(r.tree.empty()) << "allocation " << nth << ": the run ended with " << r.tree.size() << " paths written";
    }
}

// Listed, written as stored and said to be so: a failed allocation while the lines are put
// into words gives the outcome again, and no line comes out twice.
TEST(PackExtractOutOfMemory, EachLineOnce) {
    const std::string archive = archive_of(not_inflating);
    const std::vector<std::string> arguments{"tolvane-pack", "extract", "-v", "in.pak"};
    const ProgramRun whole = run(archive, 0, run_extract, arguments);
    ASSERT_EQ(whole.status, 1);
    ASSERT_EQ(whole.tree.size(), 28u);
    auto each_once = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        std::sort(lines.begin(), lines.end());
        return std::adjacent_find(lines.begin(), lines.end()) == lines.end();
    };
    ASSERT_TRUE(each_once(whole.standard_output) && each_once(whole.standard_error));
    for (int nth = 1; nth <= whole.allocations && !HasFailure(); ++nth) {
        const ProgramRun r = run(archive, nth, run_extract, arguments);
        EXPECT_TRUE(each_once(r.standard_output)) << "allocation " << nth << ":\n" << r.standard_output;
        EXPECT_TRUE(each_once(r.standard_error)) << "allocation " << nth << ":\n" << r.standard_error;
        if (r.status == whole.status && r.tree == whole.tree) {
            EXPECT_EQ(r.standard_output, whole.standard_output) << "allocation " << nth;
            EXPECT_EQ(r.standard_error, whole.standard_error) << "allocation " << nth;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramOutOfMemory, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

}  // namespace

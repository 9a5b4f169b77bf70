// tolvane itself with memory running out at each allocation in turn, eight workers: a failure
// ends the run before any entry is written, with "out of memory", or leaves everything as it
// is with enough memory. Retiring an entry that says nothing costs no memory, and the program
// never lets the failure escape. The hook replaces operator new for this program alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "data.h"
#include "driver.h"
#include "pak_writer.h"
#include "scratch.h"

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

class ProgramOutOfMemory : public ::testing::TestWithParam<Row> {};

TEST_P(ProgramOutOfMemory, EndsBeforeTheWalkOrChangesNothing) {
    const Row& row = GetParam();
    testsupport::ScratchDir scratch;
    const std::string captured = scratch / "stderr";
    ASSERT_EQ(::setenv("TOLVANE_JOBS", "8", 1), 0);
    constexpr int escaped = 1000;  // the failure left the program: it would end without a word

    struct Run {
        int status;
        std::string standard_error;
        std::map<std::string, std::string> tree;
        int allocations;
    };
    auto run = [&](int nth) {
        testsupport::ScratchDir work;
        if (!row.archive.empty()) testsupport::write_file(work / "in.pak", row.archive);
        Run r;
        {
            testsupport::WorkingDirectory in(work.path());
            std::fflush(stderr);
            const int saved = ::dup(2);
            const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 2);
            ::close(file);
            char program[] = "tolvane";
            char archive[] = "in.pak";
            char* argv[] = {program, archive, nullptr};
            allocation_hook::fail_allocation(nth);
            try {
                r.status = tolvane_main(2, argv);
            } catch (const std::bad_alloc&) {
                r.status = escaped;
            }
            r.allocations = allocation_hook::allocations_made();
            allocation_hook::fail_allocation(0);
            std::fflush(stderr);
            ::dup2(saved, 2);
            ::close(saved);
        }
        r.standard_error = testsupport::read_file(captured);
        r.tree = testsupport::snapshot(work.path());
        r.tree.erase("in.pak");
        return r;
    };
    const Run whole = run(0);
    ASSERT_EQ(whole.status, row.status);
    ASSERT_EQ(whole.standard_error, row.standard_error);
    ASSERT_EQ(whole.tree.size(), row.paths);
    for (int nth = 1; nth <= whole.allocations && !HasFailure(); ++nth) {
        const Run r = run(nth);
        if (r.status == whole.status && r.standard_error == whole.standard_error) {
            EXPECT_TRUE(r.tree == whole.tree) << "allocation " << nth << ": the tree differs";
            continue;
        }
        EXPECT_EQ(r.status, -1) << "allocation " << nth;
        EXPECT_EQ(r.standard_error, "in.pak: out of memory\n") << "allocation " << nth;
        EXPECT_TRUE(r.tree.empty()) << "allocation " << nth << ": the run ended with " << r.tree.size() << " paths written";
    }
    ::unsetenv("TOLVANE_JOBS");
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramOutOfMemory, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

}  // namespace

// The core returns and the program speaks: archives that bring out the messages a run of
// tolvane can give, each extracted in this process (where the core must print nothing, see
// in_process.h) and by the program. The outcomes in tolvane's words are what the program prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "data.h"
#include "in_process.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::PakEntry;
using testsupport::stored_entry;

struct Row {
    const char* name;
    std::string archive;
    // Empty where a row needs nothing beforehand, so it is tested before being called.
    std::function<void(const std::string& work)> prepare;
    int exit_status;             // the program's, as a process exits
    std::string standard_error;  // as the program prints it, written out once here
};

std::vector<Row> rows() {
    PakEntry too_long = stored_entry(std::string(5000, 'n'), "long");
    PakEntry far = stored_entry("far.txt", "far");
    // This offset lies about 2 GiB in, far past the end of an archive of ten tiny entries.
    far.data_offset = 0x7FFFFFF0u;
    PakEntry as_stored = testsupport::compressed_entry("stored.txt", "claims one byte too few", 1);
    // The text is 23 bytes long and the entry claims 22. The expected messages have no line for
    // stored.txt.
    as_stored.unpacked_size -= 1;
    // The order matters: real.txt must be written before alias.txt leads back to it, and ok.txt
    // must already be a file when ok.txt/under needs it as a directory. The overlong name is
    // second, which gives "entry 2 of 10".
    const std::string every = testsupport::build_pak({
        stored_entry("ok.txt", "ok"), too_long, stored_entry("../up.txt", "up"), far,
        stored_entry("real.txt", "first"), stored_entry("alias.txt", "second"), stored_entry("self.pak", "self"),
        as_stored, stored_entry("ok.txt/under", "x"), stored_entry("later.txt", "undone")});
    // Both links are made before the run, so alias.txt dangles until real.txt is extracted.
    const auto links = [](const std::string& work) {
        ASSERT_EQ(::symlink("real.txt", (work + "/alias.txt").c_str()), 0);
        ASSERT_EQ(::symlink(testsupport::ConfinedRun::archive_argument, (work + "/self.pak").c_str()), 0);
    };
    const std::string archive = testsupport::ConfinedRun::archive_argument;
    return {
        {"EveryEntryMessage", every, links, 255,
         "Skipped entry 2 of 10: its name needs 5000 bytes, more than 4095\n"
         "Skipped ../up.txt: it would be written outside the current directory\n"
         "Skipped far.txt: its data lies outside the archive\n"
         "Replaced real.txt with alias.txt: both names lead to the same file\n"
         "Skipped self.pak: it is the archive being read\n"
         "Could not open ok.txt/under (Not a directory)\n"},
        {"DamagedArchive", "short", {}, 255, archive + ": damaged archive: shorter than its 8-byte trailer\n"},
        {"EmptyArchive", testsupport::build_pak({}), {}, 0, ""},
    };
}

TEST(OutcomeText, TheCorePrintsNothingAndItsOutcomesReadAsTheProgramPrints) {
    for (const Row& row : rows()) {
        // A fresh run for each row, so files and links of one row cannot reach the next.
        testsupport::ConfinedRun confined;
        confined.put_archive(row.archive);
        if (row.prepare) row.prepare(confined.work());
        const testsupport::RunOutcome program = confined.run(
            testsupport::program_command(testsupport::tolvane_program(), {testsupport::ConfinedRun::archive_argument}),
            {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(program.exit_status, row.exit_status) << row.name;
        // The fixed text is compared with the program alone; the core is then held to what the
        // program printed.
        EXPECT_EQ(program.standard_error, row.standard_error) << row.name;
        for (unsigned jobs : {1u, 8u}) {
            const testsupport::RunOutcome core = in_process::extract(row.archive, jobs, row.prepare);
            EXPECT_EQ(core.standard_error, program.standard_error) << row.name << ", " << jobs << " jobs";
            // A process exits with the low eight bits only, so a core status of -1 becomes 255
            // before the comparison.
            EXPECT_EQ(core.exit_status & 0xFF, program.exit_status) << row.name << ", " << jobs << " jobs";
            EXPECT_EQ(core.work, program.work) << row.name << ", " << jobs << " jobs";
        }
    }
}

}  // namespace

// The Windows test scaffolding itself: scratch trees and child processes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scratch.h"

namespace {

TEST(Scaffolding, ScratchTreesAreSnapshotAndRemoved) {
    std::string kept;
    {
        // The inner block ends the lifetime of dir before the read below, which is expected to
        // throw.
        testsupport::ScratchDir dir;
        kept = dir.path();
        testsupport::make_dirs(dir / "a/b");
        // The explicit length keeps the NUL; without it the string would end after CR LF.
        testsupport::write_file(dir / "a/b/c.bin", std::string("\r\n\0\x1A", 4));
        EXPECT_EQ(testsupport::snapshot(dir.path()),
                  (std::map<std::string, std::string>{
                      {"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c.bin", std::string("\r\n\0\x1A", 4)}}));
    }
    EXPECT_THROW(testsupport::read_file(kept + "/a/b/c.bin"), std::runtime_error);
}

TEST(Scaffolding, ChildProcessesReportStatusAndStandardError) {
    testsupport::ScratchDir dir;
    // No space stands before ">", because echo would print it and the text would no longer be
    // "seen" and a newline.
    testsupport::ProcessResult r = testsupport::run_process(
        {"cmd", "/c", "echo %TOLVANE_SCAFFOLD%>&2&exit 3"}, dir.path(), {"TOLVANE_SCAFFOLD=seen"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.standard_error, "seen\n");  // read as text
}

}  // namespace

// tolvane-pack.exe under Wine, once per ANSI code page: -O gives the entries' bytes through a
// pipe untouched by any text mode, and patterns take names as Windows does, ignoring case and
// with "\" as a separator.
//
// TOLVANE_PROGRAM names tolvane.exe; tolvane-pack.exe lies beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confined.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::build_pak;
using testsupport::compressed_entry;
using testsupport::environment_value;
using testsupport::ScratchDir;
using testsupport::stored_entry;
using testsupport::with_directories;
using Outcome = testsupport::ProgramOutcome;
using Tree = testsupport::Tree;

using testsupport::pack_program;

// Standard error goes through from_text_stream here, so the expected messages in the tests can be
// written with plain "\n"; r.out is passed on as run_collecting_output gave it.
Outcome pack(const std::vector<std::string>& args, const std::string& directory) {
    Outcome r = testsupport::run_collecting_output(testsupport::program_command(pack_program(), args), directory);
    r.err = testsupport::from_text_stream(r.err);
    return r;
}

// The program's standard output is a pipe, read by cat into a file.
Outcome pack_through_pipe(const std::vector<std::string>& args, const std::string& directory) {
    // Holds the two files the shell script leaves behind, status and out; both are read back
    // before this function returns.
    ScratchDir capture;
    // With sh -c the first word after the script becomes $0 and the rest "$@", so the command runs
    // with its words intact and needs no quoting. The status goes to a file because a pipeline
    // reports the status of its last command, here cat. The braces keep the pipe open until the
    // status is written, so cat cannot finish before it.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "{ \"$0\" \"$@\"; echo $? >\"$CAPTURED/status\"; } | cat >\"$CAPTURED/out\""};
    for (const std::string& word : testsupport::program_command(pack_program(), args)) argv.push_back(word);
    testsupport::ProcessResult r = testsupport::run_process(argv, directory, {"CAPTURED=" + capture.path()});
    // Standard error is not part of the pipe, so it comes from run_process. std::stoi stops at the
    // newline echo adds, and throws when the status file holds no number.
    return {std::stoi(testsupport::read_file(capture / "status")), testsupport::read_file(capture / "out"),
            testsupport::from_text_stream(r.standard_error)};
}

class WindowsExtract : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so no test below has to check the
    // target itself.
    void SetUp() override {
        if (environment_value("TOLVANE_TARGET") != "windows")
            GTEST_SKIP() << "needs the Windows programs under Wine (TOLVANE_TARGET=windows)";
    }
};

TEST_F(WindowsExtract, ToStdoutGivesTheBytesThroughAPipe) {
    std::string binary;
    // The length 6 is given because the literal holds a NUL, at which the one-argument constructor
    // would stop. CR LF, a lone LF and 0x1A are bytes a text mode may change or take as an end of
    // file, and the counter makes each round differ, so a lost or shifted piece shows.
    for (int i = 0; binary.size() < 200000; ++i) binary += std::string("\r\n\x1A\n\0\xFF", 6) + std::to_string(i);
    testsupport::PakEntry bad = compressed_entry("bad.bin", std::string(900, 'x'));
    // XOR with a nonzero value always changes the byte, so the payload keeps its length but no
    // longer matches what was compressed. The second row below expects these damaged bytes
    // themselves in the output.
    bad.payload.back() = static_cast<char>(bad.payload.back() ^ 0x55);
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", build_pak({
        stored_entry("日本語\\raw.bin", binary.substr(0, 5000)),
        compressed_entry("Data\\packed.bin", binary),
        bad,
        stored_entry("..\\up.bin", "no"),
    }));
    struct Row {
        std::vector<std::string> patterns;
        std::string out;
        std::string err;
        int status;
    };
    for (const Row& row : std::vector<Row>{
             {{"日本語/*", "data"}, binary.substr(0, 5000) + binary, "", 0},
             {{},
              binary.substr(0, 5000) + binary + bad.payload,
              "tolvane-pack: bad.bin: its compressed data does not inflate; written as stored\n"
              "tolvane-pack: Skipped ..\\up.bin: it would be written outside the current directory\n",
              1},
         }) {
        std::vector<std::string> args = {"extract", "-O", "a.pak"};
        args.insert(args.end(), row.patterns.begin(), row.patterns.end());
        Outcome r = pack_through_pipe(args, scratch.path());
        EXPECT_EQ(r.exit_status, row.status);
        EXPECT_EQ(r.err, row.err);
        // Compared inside EXPECT_TRUE so that a failure prints two sizes rather than some 200000
        // bytes of binary data.
        EXPECT_TRUE(r.out == row.out) << r.out.size() << " bytes, not " << row.out.size();
    }
}

// Names only Windows refuses are told with -O in the words of an extraction to files.
TEST_F(WindowsExtract, ToStdoutSaysWhyAsExtractionDoes) {
    ScratchDir scratch;
    // One entry for each of three reasons to refuse a name, then ok.txt, which shows that a skip
    // does not end the run.
    testsupport::write_file(scratch / "a.pak", build_pak({stored_entry("CON.txt", "c"), stored_entry("a<b.txt", "l"),
                                                          stored_entry("dot.", "d"), stored_entry("ok.txt", "ok")}));
    Outcome streamed = pack_through_pipe({"extract", "-O", "a.pak"}, scratch.path());
    Outcome to_files = pack({"extract", "-C", "out", "a.pak"}, scratch.path());
    EXPECT_EQ(streamed.err,
              "tolvane-pack: Skipped CON.txt: it is a name Windows reserves\n"
              "tolvane-pack: Skipped a<b.txt: it holds a character Windows does not allow\n"
              "tolvane-pack: Skipped dot.: a component ends in a dot or space\n");
    // Both runs read the same archive, so any difference in wording or order between the two ways
    // of extracting fails here.
    EXPECT_EQ(streamed.err, to_files.err);
    EXPECT_EQ(streamed.exit_status, 1);
    EXPECT_EQ(to_files.exit_status, 1);
    EXPECT_EQ(streamed.out, "ok");
}

TEST_F(WindowsExtract, PatternsIgnoreCaseAndTakeBackslashes) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "o.pak", build_pak({stored_entry("Sub\\x.OGG", "ogg"), stored_entry("top.txt", "t")}));
    Outcome r = pack({"extract", "-C", "out", "o.pak", "sub"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The whole tree is compared, so top.txt, which "sub" does not match, must be absent, and the
    // directory must keep its stored spelling "Sub".
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), with_directories({{"Sub/x.OGG", "ogg"}}));

    testsupport::make_tree(scratch / "tree", {{"Thumbs.db", "t"}, {"Sub/x.OGG", "s"}, {"Sub/keep.txt", "k"}, {"a.txt", "a"}});
    // Each pattern differs in case from the file it is meant for, and the second, Sub\*.ogg once
    // the literal is read, also has to match across the separator. keep.txt lies in the same
    // directory and must stay.
    Outcome created = pack({"create", "--exclude", "thumbs.db", "--exclude", "Sub\\*.ogg",
                            "new.pak", "tree"},
                           scratch.path());
    EXPECT_EQ(created.exit_status, 0) << created.err;
    Outcome listed = pack({"list", "new.pak"}, scratch.path());
    EXPECT_EQ(listed.out.find("Thumbs.db"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("x.OGG"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("keep.txt"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
}

}  // namespace

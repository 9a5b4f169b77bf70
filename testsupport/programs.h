// programs.h - the programs under test run as black boxes from Linux, and the trees they
// read and leave.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

using Tree = std::map<std::string, std::string>;

// The value of an environment variable, or "" when it is not set.
std::string environment_value(const char* name);

// The programs under test: those TOLVANE_PROGRAM and TOLVANE_PACK_PROGRAM name (the Wine tests
// name the .exe files), else the ones this build made.
std::string tolvane_program();
std::string pack_program();

struct ProgramOutcome {
    int exit_status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// run_process, collecting standard output as well (through the shell).
ProgramOutcome run_collecting_output(const std::vector<std::string>& argv, const std::string& directory,
                                     const std::vector<std::string>& environment = {});

// Runs `program` with `args` in `directory`, after the words of TOLVANE_RUNNER when it is set,
// collecting both output streams. A native program runs in `locale`; a Windows one
// (TOLVANE_TARGET=windows) takes its code page from the environment the Wine test sets, and both
// streams are read as the text streams they are.
ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& directory, const std::string& locale = "C.UTF-8");

// run_program for tolvane-pack.
ProgramOutcome pack(const std::vector<std::string>& args, const std::string& directory,
                    const std::string& locale = "C.UTF-8");

// Runs `argv` in `directory` with a terminal for its standard streams (through script(1)) and
// returns what the terminal was sent, without control sequences, carriage returns or spaces
// (a console may draw a space as a cursor move).
std::string shown_in_terminal(const std::vector<std::string>& argv, const std::string& directory);

// `files` with every directory above them, as snapshot shows a tree.
Tree with_directories(const Tree& files);

// Writes `files` below `root`, making `root` and every directory they need.
void make_tree(const std::string& root, const Tree& files);

}  // namespace testsupport

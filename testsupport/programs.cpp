// programs.cpp - black-box runs with both output streams, and trees of files.
#include "programs.h"

#include <cstdlib>

#include "confined.h"
#include "scratch.h"

namespace testsupport {

// Runs programs and gathers what they print. pack goes through run_program, which picks the
// environment and calls run_collecting_output; that wraps the command in a shell, because
// run_process itself returns just standard error. shown_in_terminal takes the same path with
// script(1) in between. The tree helpers at the end prepare input files and the listing a test
// compares with a snapshot.
std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A variable that is set but empty counts as unset.
std::string tolvane_program() {
    const std::string given = environment_value("TOLVANE_PROGRAM");
    return given.empty() ? TOLVANE_BUILT_PROGRAM : given;
}

std::string pack_program() {
    const std::string given = environment_value("TOLVANE_PACK_PROGRAM");
    return given.empty() ? TOLVANE_BUILT_PACK_PROGRAM : given;
}

ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& directory, const std::string& locale) {
    const bool windows = environment_value("TOLVANE_TARGET") == "windows";
    std::vector<std::string> environment;
    if (!windows) environment.push_back("LC_ALL=" + locale);
    ProgramOutcome r = run_collecting_output(program_command(program, args), directory, environment);
    // On Windows both streams are text streams, their lines ending in CR LF.
    if (windows) {
        r.out = from_text_stream(r.out);
        r.err = from_text_stream(r.err);
    }
    return r;
}

ProgramOutcome pack(const std::vector<std::string>& args, const std::string& directory,
                    const std::string& locale) {
    return run_program(pack_program(), args, directory, locale);
}

ProgramOutcome run_collecting_output(const std::vector<std::string>& argv, const std::string& directory,
                                     const std::vector<std::string>& environment) {
    ScratchDir capture;
    // With sh -c, the first word after the script becomes $0 and the rest $@, so argv reaches the
    // program without being quoted again. exec replaces the shell, so the exit status or signal is
    // the program's own.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$CAPTURED_STDOUT\""};
    shell.insert(shell.end(), argv.begin(), argv.end());
    std::vector<std::string> variables = environment;
    // The path travels in a variable rather than in the script text, so its characters need no
    // escaping.
    variables.push_back("CAPTURED_STDOUT=" + capture / "out");
    ProcessResult r = run_process(shell, directory, variables);
    // The file is read while `capture` still exists. If the shell never got as far as creating it,
    // read_file throws.
    return {r.exit_status, read_file(capture / "out"), r.standard_error};
}

std::string shown_in_terminal(const std::vector<std::string>& argv, const std::string& directory) {
    std::string command;
    for (const std::string& argument : argv) {
        command += command.empty() ? "'" : " '";
        // The command is parsed by a shell again, so each argument is single-quoted and a quote
        // inside it closes, escapes and reopens: it's becomes 'it'\''s'.
        for (char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += '\'';
    }
    const std::string sent = run_collecting_output({"script", "-qec", command, "/dev/null"}, directory).out;
    std::string shown;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\x1B' && i + 1 < sent.size() && sent[i + 1] == '[') {
            // Skips ESC [ and then parameters up to the final byte, on which i is left for the
            // loop to step over: ESC [ 3 1 m adds nothing.
            i += 2;
            while (i < sent.size() && !(sent[i] >= '@' && sent[i] <= '~')) ++i;
        } else if (sent[i] == '\x1B' && i + 1 < sent.size() && sent[i + 1] == ']') {
            while (i < sent.size() && sent[i] != '\a') ++i;
        } else if (sent[i] == '\x1B') {
            // Any other escape is taken as two bytes, ESC and the one after it.
            ++i;
        } else if (sent[i] != '\r' && sent[i] != ' ') {
            // Expected text must be written without spaces too: "a b" comes back as "ab".
            shown += sent[i];
        }
    }
    return shown;
}

// For "a/b/c.txt" this adds "a" and "a/b". It loops over `files` and inserts into the copy.
Tree with_directories(const Tree& files) {
    Tree tree = files;
    for (const auto& entry : files)
        for (std::size_t i = entry.first.find('/'); i != std::string::npos; i = entry.first.find('/', i + 1))
            tree[entry.first.substr(0, i)] = "<dir>";
    return tree;
}

// Give it files alone: a "<dir>" entry from with_directories would be written as a file holding
// that text.
void make_tree(const std::string& root, const Tree& files) {
    make_dirs(root);
    for (const auto& [path, contents] : files) {
        if (std::size_t slash = path.rfind('/'); slash != std::string::npos) make_dirs(root + "/" + path.substr(0, slash));
        write_file(root + "/" + path, contents);
    }
}

}  // namespace testsupport

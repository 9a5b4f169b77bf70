// scratch.h - temporary directories, file trees and child processes for tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);

// Every file and directory below `root`, by relative path: a directory maps to "<dir>", a
// file to its contents, anything else to "<other>".
std::map<std::string, std::string> snapshot(const std::string& root);

struct ProcessResult {
    int exit_status = -1;  // 0-255, or 128 + signal number when killed by a signal
    std::string standard_error;
};

// `text` as a text stream is read on Windows: every CR LF becomes LF. A Windows program's
// standard error is such a stream.
std::string from_text_stream(const std::string& text);

// Runs `argv` (argv[0] is searched for on PATH) in `directory`, standard input and output
// closed, with `environment` ("NAME=value") added to this process's own, and collects its
// standard error (on Windows through from_text_stream).
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& directory,
                          const std::vector<std::string>& environment = {});

// Changes the working directory for the life of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path);
    ~WorkingDirectory();

private:
    std::string previous_;
};

}  // namespace testsupport

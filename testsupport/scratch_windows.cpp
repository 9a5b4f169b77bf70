// scratch_windows.cpp - test scaffolding on Windows, for the unit tests that run as Windows
// programs. Paths may mix "/" and "\"; snapshots spell relative paths with "/".
#include "scratch.h"

#include <windows.h>

#include <direct.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Provides the same scaffolding through the Windows API. for_each_entry lists a directory for both
// remove_tree and snapshot, and neither descends into reparse points. run_process joins the
// arguments into one quoted command line, builds a merged environment block, starts the child with
// a pipe as its standard error, and reads that pipe to its end before waiting for the exit code.
// Setup failures throw; errors while removing a tree are ignored.
template <typename Visit>
void for_each_entry(const std::string& directory, Visit visit) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..") visit(name, found.dwFileAttributes);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

bool is_plain_directory(DWORD attributes) {
    // Junctions and directory links carry both attributes; entering one would reach files outside
    // the tree.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void remove_tree(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (is_plain_directory(attributes)) {
        for_each_entry(path, [&](const std::string& name, DWORD) { remove_tree(path + "\\" + name); });
        RemoveDirectoryA(path.c_str());
    } else {
        // DeleteFile refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // A link to a directory cannot be deleted as a file; RemoveDirectory removes the link and
        // leaves its target.
        if (!DeleteFileA(path.c_str())) RemoveDirectoryA(path.c_str());
    }
}

// One argument as the C run-time's command-line parser reads it back.
std::string quoted(const std::string& argument) {
    // An empty argument needs quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special to the parser just before a quote, so they are held back until
        // the next character is known. Before a quote they are doubled and one more escapes it:
        // a\"b is written "a\\\"b". Before anything else they stay as they are.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

// The search starts at 1 because Windows keeps entries whose names begin with "=": "=C:=C:\work"
// has the name "=C:".
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

// This process's environment with `changes` ("NAME=value") put in, as a block for CreateProcess.
std::string environment_block(const std::vector<std::string>& changes) {
    std::vector<std::string> entries;
    if (char* strings = GetEnvironmentStringsA()) {
        // The block is a run of NUL-terminated strings ended by an empty one.
        for (const char* p = strings; *p; p += std::strlen(p) + 1) entries.push_back(p);
        FreeEnvironmentStringsA(strings);
    }
    for (const std::string& change : changes) {
        const std::string name = variable_name(change);
        // Names are compared without regard to case, as Windows does, so a change to PATH replaces
        // an entry spelled Path instead of adding a second one.
        for (auto it = entries.begin(); it != entries.end();)
            it = _stricmp(variable_name(*it).c_str(), name.c_str()) == 0 ? entries.erase(it) : it + 1;
        entries.push_back(change);
    }
    std::string block;
    // Each string gets its own NUL, and the one added on return closes the block.
    for (const std::string& e : entries) block += e + '\0';
    return block + '\0';
}

}  // namespace

ScratchDir::ScratchDir() {
    char temp[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPath failed");
    // Shared by all ScratchDir objects in the process, so each attempt tries a new name.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate = std::string(temp) + "tolvane-test-" + std::to_string(GetCurrentProcessId()) +
                                "-" + std::to_string(++counter);
        // _mkdir fails when the name exists, so a directory left by an earlier process with the
        // same id is passed over, not reused.
        if (_mkdir(candidate.c_str()) == 0) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory");
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

// Both separators end a prefix, so "a/b\c" tries "a", "a/b" and "a/b\c". Failures are ignored,
// since a prefix may exist already or be a bare drive such as "C:".
void make_dirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/' || path[i] == '\\') _mkdir(path.substr(0, i).c_str());
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        const std::string directory = relative.empty() ? root : root + "/" + relative;
        for_each_entry(directory, [&](const std::string& name, DWORD attributes) {
            std::string rel = relative.empty() ? name : relative + "/" + name;
            if (is_plain_directory(attributes)) {
                tree[rel] = "<dir>";
                // Both lambdas take part in the recursion: walk lists one directory, and the
                // visitor calls walk again for each plain directory in it.
                walk(rel);
            } else if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
                tree[rel] = "<other>";
            } else {
                tree[rel] = read_file(root + "/" + rel);
            }
        });
    };
    walk("");
    return tree;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& directory,
                          const std::vector<std::string>& environment) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    // Both ends were created inheritable; the read end is for this process alone.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_device = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    startup.hStdError = write_end;

    std::string command;
    // CreateProcess takes one string instead of an argument list, and may write to it, hence the
    // mutable buffer below.
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + quoted(a);
    std::string block = environment_block(environment);
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, &block[0],
                                  directory.c_str(), &startup, &process);
    // The child has its own copy by now. With this one left open, ReadFile would wait forever
    // after the child ended.
    CloseHandle(write_end);
    CloseHandle(null_device);
    if (!started) {
        CloseHandle(read_end);
        throw std::runtime_error("cannot start " + command);
    }

    ProcessResult result;
    char buffer[4096];
    DWORD got;
    // Once the last write end closes, ReadFile fails with a broken pipe, which is the normal end
    // of the loop.
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
        result.standard_error.append(buffer, got);
    // Converted after all reads, because a CR and its LF may arrive in different buffers.
    result.standard_error = from_text_stream(result.standard_error);
    CloseHandle(read_end);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // The low eight bits, as a POSIX parent would see them: exit(-1) gives 255.
    result.exit_status = static_cast<int>(code & 0xFF);
    return result;
}

WorkingDirectory::WorkingDirectory(const std::string& path) {
    char buffer[4096];
    if (!_getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
    previous_ = buffer;
    if (_chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed: " + path);
}

WorkingDirectory::~WorkingDirectory() {
    // Throwing from a destructor would end the program anyway, and carrying on would leave later
    // relative paths pointing to the wrong place.
    if (_chdir(previous_.c_str()) != 0) std::abort();
}

}  // namespace testsupport

// scratch_posix.cpp - test scaffolding on POSIX systems.
#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Gives tests temporary directories, tree listings, child processes and a change of working
// directory through POSIX calls. A ScratchDir owns its directory, and its destructor empties it
// with remove_tree. Errors during removal are ignored, while failures to set something up throw.
// run_process forks, points the child's standard streams elsewhere, and reads standard error to
// its end before collecting the exit status.
void remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link is unlinked and its target left alone.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away its own permissions; without them the directory could not be
        // listed or emptied.
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's, so the string
    // must be writable.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

// For "/tmp/a/b" this tries "/tmp", "/tmp/a" and "/tmp/a/b". Results are ignored because parents
// often exist already; a real failure shows when a file is written there.
void make_dirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0777);
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        DIR* dir = opendir((root + "/" + relative).c_str());
        if (!dir) return;
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string rel = relative.empty() ? name : relative + "/" + name;
            struct stat st;
            // A link is listed as "<other>" even when it points to a directory, so the walk cannot
            // loop through links.
            if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                tree[rel] = "<dir>";
                walk(rel);
            } else if (S_ISREG(st.st_mode)) {
                tree[rel] = read_file(root + "/" + rel);
            } else {
                tree[rel] = "<other>";
            }
        }
        closedir(dir);
    };
    walk("");
    return tree;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& directory,
                          const std::vector<std::string>& environment) {
    int pipe_fds[2];
    // Close-on-exec, so that a process started meanwhile by another thread does not keep the
    // write end open and hold this read back.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copy on descriptor 2 does not inherit close-on-exec, so it survives execvp.
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        // The program is given descriptors 0-2 only, whatever this process inherited.
        if (close_range(3, ~0u, 0) != 0) {
            const long most = sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) close(fd);
        }
        // 126 means the directory could not be entered, 127 below that the program could not be
        // started. _exit keeps the child from running the parent's exit handlers or flushing its
        // copied buffers.
        if (chdir(directory.c_str()) != 0) _exit(126);
        // putenv keeps the pointer instead of copying; the strings live until execvp replaces the
        // process.
        for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held its own write end, the read loop would never see end of file.
    close(pipe_fds[1]);
    ProcessResult result;
    char buffer[4096];
    ssize_t n;
    // Reading comes before waitpid: a child that filled the pipe would otherwise block while this
    // process waited for it.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.standard_error.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL, signal 9, gives 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

WorkingDirectory::WorkingDirectory(const std::string& path) {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
    previous_ = buffer;
    if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed: " + path);
}

WorkingDirectory::~WorkingDirectory() {
    // A destructor must not throw, and later tests would run in the wrong directory.
    if (chdir(previous_.c_str()) != 0) std::abort();
}

}  // namespace testsupport

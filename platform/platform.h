// platform.h - the operating-system services tolvane uses, behind one narrow interface.
//
// Everything that differs between Linux and Windows lives in the source files of one platform
// (posix.cpp with linux.cpp; windows.cpp with the windows_*.cpp beside it), chosen by the build. Callers see descriptors, byte counts and
// narrow strings in the encoding that file names use on this system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using FileHandle = int;
constexpr FileHandle invalid_file = -1;

// The narrow encoding of names in a process. Linux has one, the locale's, for both. On
// Windows `ansi` is the ANSI code page, in which tolvane converts entry names, and `utf8` is
// UTF-8, which spells every name exactly.
enum class NameEncoding { ansi, utf8 };

// Process start-up, before anything is opened: the null device on each of the standard
// descriptors that is closed (so that no file opened later becomes standard error), then the
// user's locale and the narrow encoding of names. A write beyond the file size limit then
// fails instead of ending the process.
void init_process(NameEncoding encoding = NameEncoding::ansi);

// Readies the conversion of names for narrow_from_utf16 and utf16_from_narrow. False when it
// cannot be had; last_error() tells why, and every name would then come out empty.
bool start_name_conversion();

// How many more files this process may have open at once, as its limit stands; at least 0.
// Where the system sets no limit that matters, a large number.
std::size_t spare_descriptors();

// Returns 0, or -1 on failure.
int close_file(FileHandle file);

// Owns one open file and closes it once: when it goes out of scope, or through close(), whose
// result tells whether everything written reached the file.
class File {
public:
    File() = default;
    explicit File(FileHandle handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.release()) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    FileHandle get() const { return handle_; }
    bool is_open() const { return handle_ != invalid_file; }

    // Hands the descriptor to the caller, who closes it.
    FileHandle release() {
        FileHandle handle = handle_;
        handle_ = invalid_file;
        return handle;
    }

    // 0 when the file was closed cleanly or was not open, -1 when the close failed.
    int close() { return is_open() ? close_file(release()) : 0; }

private:
    FileHandle handle_ = invalid_file;
};

// Read-only, binary. Returns invalid_file on failure; last_error() tells why.
FileHandle open_for_reading(const std::string& path);

// Write-only, created when missing, truncated when present, binary, readable and writable
// (not read-only). Returns invalid_file on failure; last_error() tells why.
FileHandle create_for_writing(const std::string& path);

// The file's size in bytes, or -1 on failure.
std::int64_t file_size(FileHandle file);

// Reads `size` bytes at absolute `offset`. Returns the number of bytes read, which is short
// only at the end of the file, or -1 on failure.
std::int64_t read_at(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size);

// Writes all `size` bytes. False on failure or when the device takes fewer bytes than given;
// last_error() then tells why.
bool write_all(FileHandle file, const void* data, std::size_t size);

enum class CopyStatus {
    ok,
    source_ended,  // the source file ended before `size` bytes were copied
    read_failed,   // reading the source failed; last_error() tells why
    write_failed,  // writing the target failed or came up short; last_error() tells why
};

// Copies `size` bytes of `source`, starting at absolute `offset`, to `target` at its current
// position, inside the kernel where the system can. Either way the outcome is the same as
// reading the bytes in pieces and writing each piece with write_all.
CopyStatus copy_range(FileHandle source, std::uint64_t offset, FileHandle target,
                      std::uint64_t size);

// The same through a buffer in user memory, with read_at and write_all: what copy_range falls
// back on, and all it does where the system has no copy of its own.
CopyStatus copy_through_buffer(FileHandle source, std::uint64_t offset, FileHandle target,
                               std::uint64_t size);

// Removes a file. False on failure.
bool remove_file(const std::string& path);

// A block of `size` bytes for one large buffer, contents unspecified, which the system may back
// with large pages; nullptr when there is no memory. Freed by free_pages with the same size.
// (Where large pages are not offered, malloc and free do.)
void* allocate_pages(std::size_t size);
void free_pages(void* block, std::size_t size);

// The processors this process may run on (its affinity, not the machine's count); at least 1.
unsigned usable_processors();

// Creates one directory. False when it could not be created, also when it already exists.
bool make_directory(const std::string& path);

int last_error();
std::string error_text(int error);
// True for an error that says the disk (or the user's share of it, or the file size limit)
// has no room for what was written.
bool is_out_of_space(int error);

// Whether this system's file systems take names that differ only in case for one name.
bool names_ignore_case();
// `name` as such a file system compares names: upper-cased, each character where it stood, so
// that the key of a prefix is a prefix of the key.
std::string case_key(const std::string& name);

// Converts `count` UTF-16 code units into the encoding of file names on this system. A
// character that encoding cannot represent, and an unpaired surrogate, becomes "+".
std::string narrow_from_utf16(const char16_t* units, std::size_t count);
// The same, setting `replaced` when some character became "+".
std::string narrow_from_utf16(const char16_t* units, std::size_t count, bool& replaced);

// The length in bytes (1 or more, at most `remaining`) of the narrow character that starts at
// `text`. A byte that does not begin a valid character counts as one character by itself.
std::size_t character_length(const char* text, std::size_t remaining);

// The byte that stands for a component separator ("/" or "\") when a path is handed to the
// file system: Linux knows only "/", Windows takes both as they are.
char native_separator(char separator);

// The separator this system spells its own paths with, for joining a directory and the names
// below it: "/" on Linux, "\" on Windows.
char preferred_separator();

// Why this file system would not store a path component under its own name: a device name
// Windows reserves, a character it does not allow (":" among them, which names a stream), or
// a dot or space at the end, which it drops. Always none on Linux.
enum class ComponentProblem { none, reserved_name, bad_character, trailing_dot_or_space };
ComponentProblem component_problem(std::string_view component);

// Windows' rule for one component in UTF-16, on any system: what component_problem says on
// Windows.
ComponentProblem windows_component_problem(std::u16string_view component);

inline bool unsafe_component(std::string_view component) {
    return component_problem(component) != ComponentProblem::none;
}

// The form under which this file system tells path components apart: two components name the
// same node of a directory exactly when their keys are equal. Windows compares names as NTFS
// does, ignoring case by ordinal upper-casing; Linux compares them byte for byte.
std::string component_key(std::string_view component);

// The name a program that converts names into the ANSI code page ("+" for what it cannot
// hold) gives these UTF-16 units, spelt in the narrow encoding of this process, when that is
// not the units' own spelling. False where no such second spelling exists: on Linux, and on
// Windows when names are converted into the ANSI code page anyway or it holds the name.
bool ansi_spelling(std::u16string_view units, std::string& spelling);

// Converts a narrow string in the encoding of file names on this system into UTF-16. False,
// with `out` unspecified, when `narrow` holds bytes that are not a valid character there.
bool utf16_from_narrow(std::string_view narrow, std::u16string& out);

// What tells files apart on this system: two handles or paths name the same file exactly
// when their identities are equal (device and file number).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && number == other.number; }
};

enum class NodeKind { regular, directory, symbolic_link, other };

struct DirectoryNode {
    std::string name;        // one component, neither "." nor ".."
    NodeKind kind;           // of the node itself: a symbolic link is not followed
    std::uint64_t size = 0;  // of a regular file, when it was listed
    // Of a regular file, where listing tells it without opening the file (Linux).
    FileIdentity identity = {};
    bool identified = false;
};

// The nodes directly inside `path`, in no particular order. False on failure; last_error()
// tells why.
bool list_directory(const std::string& path, std::vector<DirectoryNode>& nodes);

// True when something exists at `path`, a dangling symbolic link included.
bool path_exists(const std::string& path);

// True when `path` itself is a symbolic link (on Windows, also a junction; no other reparse
// point, such as a cloud file's placeholder, counts as one).
bool is_symbolic_link(const std::string& path);

// Like create_for_writing, but fails when something already exists at `path`.
FileHandle create_new_file(const std::string& path);

// Pushes the file's written bytes to the device. False on failure; last_error() tells why.
bool flush_to_disk(FileHandle file);

// Moves `from` to `to`, replacing a file at `to`. False on failure; last_error() tells why.
bool replace_file(const std::string& from, const std::string& to);

// While set, a signal that would end the process (an interrupt, a hang-up, a termination
// request, a quit, a broken pipe, an alarm, a user signal) removes this file before the
// process ends. An empty path clears it.
void remove_on_interrupt(const std::string& path);

// From now on a write to a pipe or socket whose reader has gone fails (EPIPE), to be reported
// like any failed write, instead of the signal ending the process before what it wrote is
// undone. Where there is no such signal, it does nothing.
void ignore_broken_pipes();

// True when standard error is a terminal, where progress may be shown.
bool is_terminal_stderr();
// True when standard output is a terminal (on Windows, a console).
bool is_terminal_stdout();
// Standard output, in binary mode.
FileHandle standard_output();

// How this system's file names compare: Windows ignores case, comparing names upper-cased
// unit by unit (ordinal), and takes "\" as a separator like "/"; Linux does neither.
struct NameRules {
    bool ignore_case = false;
    bool backslash_separates = false;
};
NameRules name_rules();
// `unit` upper-cased as names are compared where case is ignored; Linux leaves it as it is.
char16_t upper_case_unit(char16_t unit);

// The standard streams the programs speak on.
enum class TextStream { output, error };

// Writes `text`, narrow in the encoding of names with lines ending in "\n", to a standard
// stream. On Windows a console is written in UTF-16 (WriteConsoleW), so it shows every
// character whatever its code page; a redirected stream gets the narrow bytes as they are.
// Either way lines end in CR LF there, on both streams. False on failure.
bool write_text(TextStream stream, std::string_view text);

#if defined(__MINGW32__)
#define TOLVANE_PRINTF(format_index) __attribute__((format(gnu_printf, format_index, format_index + 1)))
#else
#define TOLVANE_PRINTF(format_index) __attribute__((format(printf, format_index, format_index + 1)))
#endif

// printf into write_text, on standard output and on standard error: how the programs print.
bool print_out(const char* format, ...) TOLVANE_PRINTF(1);
bool print_err(const char* format, ...) TOLVANE_PRINTF(1);

// The command line, in the narrow encoding of names.

// The program's arguments, argv[0] included, in the narrow encoding. Windows takes them from
// the wide command line; where the ANSI code page spells an argument only approximately
// (best fit, or "?"), open_for_reading and OutputDirectory::open still reach the file it named
// exactly under that spelling.
std::vector<std::string> program_arguments(int argc, char** argv);

// program_arguments as a main function's argc and argv, valid while the object lives.
class Arguments {
public:
    Arguments(int argc, char** argv) : arguments_(program_arguments(argc, argv)) {
        for (std::string& argument : arguments_) pointers_.push_back(&argument[0]);
        pointers_.push_back(nullptr);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    int count() const { return static_cast<int>(arguments_.size()); }
    char** values() { return pointers_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

// For the extraction walk: outputs opened without truncation, emptied, identified and undone.

// Write-only, created when missing, binary, but not truncated: what is there stays until
// truncate_file. Returns invalid_file on failure; last_error() tells why.
FileHandle open_for_writing(const std::string& path);

// Empties a file open for writing and moves its position to the start; a device or a pipe is
// left as it is, as truncation on opening leaves it. False on failure.
bool truncate_file(FileHandle file);

// Readies a file open for writing to have its contents replaced by `size` bytes written from
// its start: cut to `size` bytes when it is longer (never lengthened), its position moved to
// the start. Once the bytes are written it holds what emptying it and writing them gives,
// without the cost of giving all its blocks back first. A device or a pipe is left as it is,
// as by truncate_file. False on failure.
bool truncate_file_to(FileHandle file, std::uint64_t size);
// Cuts a file open for writing at its position, so that it holds what was written from its
// start; a device or a pipe is left as it is. False on failure.
bool truncate_at_position(FileHandle file);

// The identity of an open file. False on failure.
bool file_identity(FileHandle file, FileIdentity& identity);
// The identity of the file `path` names, symbolic links followed. False when there is none.
bool path_identity(const std::string& path, FileIdentity& identity);

// When the file's contents last changed, in nanoseconds from an epoch of the system's own:
// comparable only with another time this call gave. False on failure.
bool modification_time(FileHandle file, std::int64_t& time);

// Removes an empty directory. False on failure.
bool remove_directory(const std::string& path);

// The output directory of an extraction, held open: every output is opened, created,
// identified and removed relative to it, by names relative to it in native spelling, and the
// working directory of the process is never changed. With links not followed, no name below
// it passes through a symbolic link (on Windows also a junction), the last component
// included: such an open fails with ELOOP, and the open that writes is the open that checks.
class OutputDirectory {
public:
    OutputDirectory() = default;  // the working directory
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    // Creates `path` when missing and holds it open; "" keeps the working directory. Links in
    // `path` itself are followed. False on failure; last_error() tells why.
    bool open(const std::string& path);
    void follow_links(bool follow) { follow_links_ = follow; }

    // As create_new_file, open_for_writing (which never waits for a FIFO without a reader:
    // that fails with ENXIO), make_directory, remove_file and remove_directory.
    FileHandle create_new_file(const std::string& name) const;
    FileHandle open_for_writing(const std::string& name) const;
    bool make_directory(const std::string& name) const;
    bool remove_file(const std::string& name) const;
    bool remove_directory(const std::string& name) const;
    // What is at `name` itself, a last component that is a link not followed. False when
    // nothing is there or it cannot be reached.
    bool node_kind(const std::string& name, NodeKind& kind) const;
    // The identity of the file at `name`, reached as the opens reach it.
    bool identity(const std::string& name, FileIdentity& identity) const;
    // What is at `name` itself (a symbolic link, on Windows a reparse point, not followed),
    // links on its way followed: what a message about a link in the way, or a guess that a
    // creation afresh will succeed, needs; never a check before a write. False when nothing is
    // there or it cannot be reached; last_error() tells why (ENOENT: nothing there).
    bool node_at(const std::string& name, NodeKind& kind) const;
    bool is_symbolic_link(const std::string& name) const {
        NodeKind kind;
        return node_at(name, kind) && kind == NodeKind::symbolic_link;
    }
    // A temporary file, open for reading and writing, in the directory that holds `name`,
    // reached without following any link even when links are followed, so that it is always
    // below this directory and on the file system of `name`. It has no name: nothing can open
    // it or mistake it for an output, and it goes when it is closed, also when the process
    // ends. invalid_file where the system or the file system has no such files, or on
    // failure; last_error() tells why.
    FileHandle create_temporary_beside(const std::string& name) const;

private:
    std::intptr_t handle_ = -1;  // the held directory; -1 for the working directory
    std::string path_;           // where names are joined to a path (Windows)
    bool follow_links_ = true;
};

}  // namespace platform

// Packing a tree: walking it relative to directory descriptors, so that no path handed to
// the system grows with the depth of the tree, opening what the walk found without following
// links or blocking, and replacing an archive safely.
namespace platform {

// list_directory for the directory that `components` name below `root`, no link among
// them followed.
bool list_directory_below(const std::string& root, const std::vector<std::string>& components,
                          std::vector<DirectoryNode>& nodes);

// Opens the file that `components` name below `root` for reading, following no link on the
// way and not waiting for a FIFO or a device. When something other than a regular file is
// there, returns invalid_file with `kind` telling what (symbolic_link also for a link in
// place of a directory on the way); on failure, returns invalid_file with `kind` regular and
// last_error() telling why. What is opened is what was checked.
FileHandle open_regular_below(const std::string& root, const std::vector<std::string>& components,
                              NodeKind& kind);

// What is at `path` itself, a symbolic link not followed. False when nothing is there.
bool node_kind(const std::string& path, NodeKind& kind);

// Where the symbolic link at `path` leads: its text on POSIX systems, the full path of what it
// reaches on Windows. False when that cannot be read.
bool link_target(const std::string& path, std::string& target);

// Gives `to` the permission bits of `from`. False on failure; last_error() tells why.
bool copy_permissions(const std::string& from, const std::string& to);

// Cuts the file to `size` bytes and moves its position there. False on failure; last_error()
// tells why.
bool resize_file(FileHandle file, std::uint64_t size);

// Starts writing `size` bytes of the file from `offset` to the device without waiting, so
// that a later flush_to_disk has less left to do. Only advice: it may do nothing.
void start_writeback(FileHandle file, std::uint64_t offset, std::uint64_t size);

// True when this file system cannot hold a component of this many bytes (or, on Windows,
// UTF-16 units) in the working directory.
bool component_too_long(std::string_view component);

}  // namespace platform

// For tolvane-pack view: the secret of a run, and the user's browser.
namespace platform {

// Fills `buffer` with `size` bytes from the system's source of cryptographic randomness.
// False when it cannot be had.
bool random_bytes(void* buffer, std::size_t size);

// Asks the desktop to open `url` in the user's default browser, without waiting for it (on
// Linux xdg-open, whose output is discarded). False when that could not be asked.
bool open_in_browser(const std::string& url);

}  // namespace platform

// names.h - entry names: from UTF-16 to an OutputPath, the containment rule, and the
// directories an OutputPath needs.
//
// An OutputPath is a narrow string in the encoding file names use on this system, relative
// to the working directory, with components separated by "/" or "\" (mixed freely). The
// walk over it steps over whole characters of that encoding, so the second byte of a
// double-byte character is never taken for a separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "platform.h"

using OutputPath = std::string;

// The longest OutputPath, in bytes: it must fit a 4096-byte buffer with its terminator.
constexpr std::size_t output_path_limit = 4095;

// Converts the UTF-16LE code units at `source`: `byte_length` bytes of them (halved to a
// count of units), or, with -1, up to a zero code unit. A zero code unit ends the name.
// The result may be longer than output_path_limit; fits_output_path says whether it is usable.
OutputPath narrow_from_utf16(const void* source, std::int64_t byte_length);

// A name as the extractor converts it, and whether the path spells the whole name.
struct ConvertedName {
    OutputPath path;
    bool replaced = false;  // a character the encoding cannot represent became "+"
    bool cut = false;       // a zero code unit ended the name early
};

// Converts `units`, which end at the first zero unit among them.
ConvertedName convert_name(std::u16string_view units);
// Converts a record's name exactly as narrow_from_utf16 does.
ConvertedName convert_name(const EntryRecord& record);

inline bool fits_output_path(const OutputPath& path) { return path.size() <= output_path_limit; }

// `name` with control bytes (0x01 to 0x1F, 0x7F) spelt \xHH, so that printing it can neither
// break a line of output nor drive the terminal. Every other byte stays as it is.
std::string printable_name(std::string_view name);

// How a message names an entry: printable_name of its converted path, and after it, when that
// path does not spell the name exactly, the exact name in quotes: \xHH for a control
// character, \uXXXX for each UTF-16 unit this system's encoding cannot show, \\ and \" for
// a backslash and a quote.
std::string shown_entry_name(const EntryRecord& record);

// The byte positions of the separators in `path`, in order, found by the character walk.
std::vector<std::size_t> separator_positions(const OutputPath& path);

// Why writing `path` could reach outside the working directory or land under another name:
// it starts with a separator or a drive letter or has a ".." component (outside), or has a
// component this file system would not keep under its own name (the other three). The first
// component at fault decides.
enum class ContainmentBreak { none, outside, reserved_name, bad_character, trailing_dot_or_space };
ContainmentBreak containment_break(const OutputPath& path);

inline bool breaks_containment(const OutputPath& path) { return containment_break(path) != ContainmentBreak::none; }

// containment_break as Windows judges the name, on any system: of a UTF-16 name, cut at its
// first zero unit, as tolvane-pack.exe writes it.
ContainmentBreak windows_containment_break(std::u16string_view name);

// `path` as the file system takes it: every separator spelt the way this platform wants.
std::string native_path(const OutputPath& path);

// Creates every directory that `path` names before its last component, outermost first.
// Failures are ignored: a directory still missing shows when the file cannot be created.
void ensure_parent_directories(const OutputPath& path);

// ensure_parent_directories for one run of the extractor, which asks for each directory once.
// A second attempt could only repeat the first one's outcome while the run creates directories
// and files and removes nothing, and a directory that could not be made makes the file beneath
// it fail to open, which ends the run. Once the run has removed a file, forget() starts afresh.
class DirectoryCache {
public:
    // Creates them below `output`. `made`, when given, receives the directories this call
    // created, outermost first.
    void ensure_parent_directories(const OutputPath& path, const platform::OutputDirectory& output,
                                   std::vector<std::string>* made = nullptr);
    // The same for a path already in native spelling, with its separators' positions.
    void ensure_parent_directories(const std::string& native, const std::vector<std::size_t>& separators,
                                   const platform::OutputDirectory& output, std::vector<std::string>* made);

    // Forgets every directory asked for, after the run has removed something after all.
    void forget() {
        attempted_.clear();
        made_.clear();
    }
    // Whether `directory` (native, below the output) is one this cache created.
    bool made(const std::string& directory) const { return made_.count(directory) != 0; }

private:
    std::unordered_set<std::string> attempted_;
    std::unordered_set<std::string> made_;
};

// texts.h - every text tolvane-pack shows: its usage, its help, and the words of each result
// the cores return.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "create.h"
#include "extract_stdout.h"
#include "image_description.h"
#include "inspect.h"
#include "platform.h"
#include "update.h"

// The usage of every command, and the whole help, which begins with it.
std::string usage_text();
std::string help_text();
// One command's usage, and its help; those of every command for one that is not a command.
std::string command_usage(const std::string& command);
std::string command_help(const std::string& command);

// printf's formatting into a string.
std::string printed(const char* format, ...) TOLVANE_PRINTF(1);

using Values = std::vector<std::pair<const char*, std::string>>;

// Replaces each {key} of `text` by its value; the values themselves are not scanned, so a
// path holding braces is shown as it is.
std::string fill(const char* text, const Values& values);

// Why a walk of the tree left a node out. `writing`: the archive met is being written.
const char* skip_reason(SkipReason reason, bool writing);

// `path` as printable_name shows it, with each byte that is no character of the locale's
// encoding spelt \xHH too.
std::string shown_path(std::string_view path);

// Why a create, or the files' side of an update, failed.
std::string create_failure_text(const CreateResult& result);
// Every name a create or an update refused, a line each, and what was not done: whole lines.
std::string bad_names_text(const CreateResult& result);

// Why an archive cannot be read at all; empty when it can.
std::string archive_failure_text(const std::string& archive, const InspectResult& result);

// How list and test show each state: `word` is the JSON status, `mark` follows the path in
// the listing, `problem` follows "entry N (path): " in a test.
struct StateText {
    EntryState state;
    const char* word;
    const char* mark;
    const char* problem;
    bool failure;  // the test does not call the archive intact
};

const StateText& state_text(EntryState state);
// The values a state's texts are filled with.
Values entry_values(const EntryReport& e);
// What follows an entry's path in the listing: "" or "  (...)".
std::string list_mark(const EntryReport& e);
// How many names tolvane.exe would skip or spell otherwise, in one line; "" for none.
std::string ansi_fates_text(std::size_t skipped, std::size_t respelt);

// The reader's reason for a bitmap it would not give as the file holds it.
std::string image_problem(const ImageReport& image);
std::string image_json(const ImageReport& image);
// 640x480x24 for a bitmap, "?" for one the reader refuses, "-" for anything else.
std::string image_column(const ImageReport& image);

const char* action_word(UpdateAction action);
// Why update kept an entry that no file can stand for.
std::string why_unmatched(const UnmatchedEntry& e);
// A guard's refusal, a whole line; the numbers are those the update would have acted on.
std::string refusal_text(const UpdateOptions& options, const UpdateResult& r);

// How many changes of each action an update makes.
struct UpdateCounts {
    std::size_t of[static_cast<std::size_t>(UpdateAction::kept_cut_off) + 1] = {};
    std::size_t operator[](UpdateAction action) const { return of[static_cast<std::size_t>(action)]; }
    std::size_t replaced() const { return (*this)[UpdateAction::replaced]; }
    std::size_t added() const { return (*this)[UpdateAction::added]; }
    std::size_t removed() const { return (*this)[UpdateAction::removed]; }
};
UpdateCounts count_changes(const UpdateResult& result);

// The lines of an update, each ending in a newline.
std::string archive_ended_text(const std::string& archive);
std::string change_text(const UpdateOptions& options, const UpdateChange& change);
// The one line that counts the `count` changes of `action` not listed one by one.
std::string collapsed_text(const UpdateOptions& options, UpdateAction action, std::size_t count);
std::string unmatched_text(const UnmatchedEntry& e);
std::string unmatched_count_text(std::size_t count);
std::string ansi_copy_text(const AnsiCopy& copy);
std::string ansi_copy_count_text(std::size_t count);
std::string update_summary_text(const UpdateOptions& options, const UpdateResult& result, const UpdateCounts& c);
std::string older_text(const UpdateOptions& options, std::size_t older);
std::string cut_off_text(std::size_t cut_off);

// The listing: its head, and a line for each entry.
std::string json_listing_head(const std::string& archive, const ArchiveDirectory& directory);
const char* list_head_text(bool long_listing);
std::string list_row_text(const EntryReport& e, const ImageReport& image, bool long_listing);
std::string json_entry_text(const EntryReport& e, const ImageReport& image);

// "tolvane-pack: TEXT\n": a line of the program's own, not one of tolvane's.
std::string program_line(const std::string& text);
// A usage problem and the usage of `command` (of every command, for "").
std::string usage_error_text(const std::string& problem, const std::string& command);
// A node a walk of the tree left out. `writing`: the archive met is being written.
std::string skipped_node_text(const SkippedNode& node, bool writing);
std::string windows_skip_text(const WindowsSkip& skip);
std::string stdout_write_failure_text(int error);

// extract's lines beside tolvane's own (outcome_text.h), to files and with -O alike.
std::string written_as_stored_text(const OutputPath& path);
// Each line of `lines` after "tolvane-pack: ".
std::string with_program_name(const std::string& lines);
// tolvane's words for an entry's outcome, as extract says them: after the program's name, and
// with the output directory `-C` named (empty for the current one).
std::string extract_outcome_text(const EntryOutcome& outcome, const std::string& output_directory);
std::string unmatched_pattern_text(const std::string& pattern);
// The files --keep left as they were, each named once; empty for none. More than
// listed_one_by_one are counted in one line unless `verbose`.
std::string kept_files_text(const std::vector<std::string>& kept, bool verbose);
// What only a stream meets: a terminal, a refused write, an entry cut short on it.
std::string stream_stop_text(const StreamRun& run);

// extract_command.cpp - the program side of tolvane-pack extract: its options, the choice of
// entries, and the lines it adds to the extractor's own messages.
#include "command.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "directory.h"
#include "driver.h"
#include "entry_patterns.h"
#include "extract_stdout.h"
#include "inspect.h"
#include "names.h"
#include "outcome_text.h"
#include "platform.h"
#include "progress_line.h"
#include "source_tree.h"
#include "texts.h"

namespace {

struct ExtractCommand {
    std::string archive;
    std::vector<std::string> patterns;
    ExtractOptions options;
    bool verbose = false;
    bool to_stdout = false;
};

// Options may stand anywhere; "--" ends them. False with `problem` for a bad command line.
bool read_command(int argc, char** argv, ExtractCommand& command, std::string& problem) {
    const Syntax syntax{{{"-C", nullptr, true, "a directory", true}, {"--keep"}, {"-v"}, {"--to-stdout", "-O"},
                         {"--follow-links"}}};
    Arguments args;
    if (!parse(argc, argv, syntax, args, problem)) return false;
    command.options.follow_links = false;
    for (const auto& [name, value] : args.options) {
        if (name == "-C") command.options.output_directory = value;
        if (name == "--keep") command.options.keep_existing = true;
        if (name == "-v") command.verbose = true;
        if (name == "--to-stdout") command.to_stdout = true;
        if (name == "--follow-links") command.options.follow_links = true;
    }
    const std::vector<std::string>& operands = args.operands;
    if (operands.empty()) {
        problem = "extract takes an archive";
        return false;
    }
    command.archive = operands[0];
    command.patterns.assign(operands.begin() + 1, operands.end());
    if (command.to_stdout && (!command.options.output_directory.empty() || command.options.keep_existing)) {
        problem = std::string(command.options.keep_existing ? "--keep" : "-C") + " has no use with -O, which writes no files";
        return false;
    }
    return true;
}

// True when one of `patterns` chooses `record`, or when there are none; marks in `matched`
// each pattern that does.
bool chosen(const std::vector<EntryPattern>& patterns, const EntryRecord& record, std::vector<bool>* matched) {
    if (patterns.empty()) return true;
    std::u16string name = decode_name(record);
    name = name.substr(0, name.find(u'\0'));
    bool any = false;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!patterns[i].matches(name)) continue;
        any = true;
        if (!matched) break;
        (*matched)[i] = true;
    }
    return any;
}

// Makes the directories above `directory`, outermost first, so that the driver, which makes
// the last one, finds its parent. Only once the archive's directory reads: a damaged archive
// leaves nothing behind.
void make_parents(const std::string& archive, const std::string& directory) {
    {
        platform::File file(platform::open_for_reading(archive));
        ArchiveDirectory read;
        if (!file.is_open() || read_directory(file.get(), read) != DirectoryStatus::ok) return;
    }
    const bool backslash = platform::name_rules().backslash_separates;
    for (std::size_t i = 1; i < directory.size(); ++i) {
        if (directory[i] == '/' || (backslash && directory[i] == '\\')) platform::make_directory(directory.substr(0, i));
    }
}

// The bytes the chosen entries extract to, for the progress line; 0 when the archive's
// directory does not read, and the driver will say why.
std::uint64_t chosen_bytes(const std::string& archive, const std::vector<EntryPattern>& patterns) {
    platform::File file(platform::open_for_reading(archive));
    ArchiveDirectory directory;
    if (!file.is_open() || read_directory(file.get(), directory) != DirectoryStatus::ok) return 0;
    std::uint64_t total = 0;
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < directory.trailer.entry_count; ++index) {
        const EntryRecord record = cursor.next();
        if (chosen(patterns, record, nullptr)) total += extracted_size(record);
    }
    return total;
}

// Files --keep left as they were, each named once (two entries of one name leave one file
// alone), below the output directory.
void report_kept(const std::vector<OutputPath>& paths, const std::string& output_directory, bool verbose) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const OutputPath& path : paths)
        if (seen.insert(native_path(path)).second) kept.push_back(join(output_directory, native_path(path)));
    platform::print_err("%s", kept_files_text(kept, verbose).c_str());
}

// The operands after the archive as patterns, below the output directory. False with
// `problem` for one the locale cannot read.
bool compile_patterns(const ExtractCommand& command, std::vector<EntryPattern>& patterns, std::string& problem) {
    std::u16string root;
    if (!platform::utf16_from_narrow(command.options.output_directory, root)) root.clear();
    for (const std::string& pattern : command.patterns) {
        std::u16string units;
        if (!platform::utf16_from_narrow(pattern, units)) {
            problem = "the pattern " + printable_name(pattern) +
                      " is not valid in the character encoding of the current locale";
            return false;
        }
        patterns.emplace_back(std::move(units), root);
    }
    return true;
}

// Names each pattern no entry matched; true when there is one. A run that stopped early has
// not seen every entry, so the patterns are judged only after a whole walk.
bool report_unmatched_patterns(const ExtractCommand& command, const std::vector<bool>& matched, bool whole_walk) {
    bool unmatched = false;
    for (std::size_t i = 0; i < matched.size() && whole_walk; ++i) {
        if (matched[i]) continue;
        platform::print_err("%s", unmatched_pattern_text(command.patterns[i]).c_str());
        unmatched = true;
    }
    return unmatched;
}

using Select = std::function<bool(const EntryRecord&, const OutputPath&)>;

// Every entry when there are no patterns; else those a pattern matches, marked in `matched`.
Select selection(const std::vector<EntryPattern>& patterns, std::vector<bool>& matched) {
    if (patterns.empty()) return {};
    return [&](const EntryRecord& record, const OutputPath&) { return chosen(patterns, record, &matched); };
}

// The entries' outcomes in words, tolvane's first, then the program's own. To files, -v
// names each written file on standard output and a progress line counts the bytes; on a
// stream, -v names them on standard error.
class Telling {
public:
    Telling(bool verbose, bool to_stdout, const std::string& output_directory)
        : verbose_(verbose), to_stdout_(to_stdout), output_directory_(output_directory) {}

    void count_to(std::uint64_t total) { total_ = total; }
    void operator()(const EntryOutcome& outcome);
    // Whether a progress line is drawn, so that the bytes to come are worth counting.
    bool draws() const { return line_.enabled(); }
    void clear_line() { line_.clear(); }
    // Some entry was not written as it is: tolvane's losses, and also what it passes over in
    // silence (an entry outside the directory, one written as stored).
    bool lost() const { return lost_; }
    const std::vector<OutputPath>& kept() const { return kept_; }

private:
    void tell_written(const EntryOutcome& outcome, const std::string& stored, const std::string& listed);

    bool verbose_, to_stdout_;
    const std::string& output_directory_;
    ProgressLine line_;
    std::uint64_t done_ = 0, total_ = 0;
    bool lost_ = false;
    std::vector<OutputPath> kept_;
};

void Telling::operator()(const EntryOutcome& outcome) {
    const bool as_stored = outcome.verdict == EntryVerdict::written_as_stored;
    const bool wrote = as_stored || outcome.verdict == EntryVerdict::written;
    // Every line is put into words before any is printed: an outcome given again, after memory
    // ran out for it, is printed once.
    const std::string text = extract_outcome_text(outcome, output_directory_);
    const std::string stored = as_stored ? written_as_stored_text(outcome.path) : std::string();
    const std::string listed = !wrote || !verbose_ ? std::string()
                               : to_stdout_        ? printable_name(outcome.path)
                                                   : printable_name(join(output_directory_, native_path(outcome.path)));
    if (outcome.verdict == EntryVerdict::kept) kept_.push_back(outcome.path);
    // The progress line's cursor stands at its start for tolvane's words.
    if (!text.empty()) platform::print_err("%s", text.c_str());
    if (wrote) tell_written(outcome, stored, listed);
    if (outcome.renamed || outcome.replaced ||
        (outcome.verdict != EntryVerdict::written && outcome.verdict != EntryVerdict::kept))
        lost_ = true;
}

void Telling::tell_written(const EntryOutcome& outcome, const std::string& stored, const std::string& listed) {
    if (!stored.empty()) {
        line_.clear();
        platform::print_err("%s", stored.c_str());
    }
    if (!listed.empty() && to_stdout_) platform::print_err("%s\n", listed.c_str());
    if (to_stdout_) return;
    if (!listed.empty()) {
        line_.clear();
        platform::print_out("%s\n", listed.c_str());
    }
    done_ += extracted_size(outcome.record);
    line_.show_bytes("extracted", done_, total_);
}

// What ended a run, in tolvane's words after the program's name; with no memory to put it
// into words, that memory ran out.
void report_run_failure(const ExtractResult& result, const std::string& archive, const std::string& output_directory) {
    try {
        platform::print_err("%s", with_program_name(failure_text(result, archive, output_directory)).c_str());
    } catch (const std::bad_alloc&) {
        platform::print_err("tolvane-pack: %s: out of memory\n", archive.c_str());
    }
}

struct Ran {
    bool failed = false;
    bool whole_walk = false;  // every entry was seen, so a pattern that matched none matches none
};

Ran run_to_stdout(const ExtractCommand& command, const Select& select, Telling& telling) {
    const StreamRun run = extract_to_stdout(command.archive, select, std::ref(telling));
    report_run_failure(run.result, command.archive, "");
    platform::print_err("%s", stream_stop_text(run).c_str());
    return {run.result.status != exit_ok || telling.lost(), run.walked};
}

Ran run_to_files(ExtractCommand& command, const std::vector<EntryPattern>& patterns, const Select& select,
                 Telling& telling) {
    // As tolvane: an output that is a pipe whose reader goes away is a failed write.
    platform::ignore_broken_pipes();
    if (!command.options.output_directory.empty()) make_parents(command.archive, command.options.output_directory);
    command.options.select = select;
    // Names the system cannot hold are the user's to hear about; where it holds every name
    // (Windows, in UTF-8) the warning never comes.
    command.options.warn_replaced_names = true;
    command.options.told = std::ref(telling);
    if (telling.draws()) telling.count_to(chosen_bytes(command.archive, patterns));
    const ExtractResult result = extract_archive(command.archive, command.options);
    telling.clear_line();
    report_run_failure(result, command.archive, command.options.output_directory);
    return {result.status != exit_ok || telling.lost(), result.status != exit_fatal};
}

}  // namespace

// A file of another format is named for what it is, before anything is made; tolvane's walk
// would call it damaged, or find no entries in it. False after saying so.
bool of_this_format(const std::string& archive) {
    InspectResult r;
    try {
        platform::File file;
        ArchiveDirectory directory;
        r.status = open_archive(archive, file, directory, r.error, r.foreign);
    } catch (const std::bad_alloc&) {
        return true;  // the walk says so itself
    }
    return r.status != ArchiveStatus::not_a_pak || report_archive_failure(archive, r);
}

int run_extract(int argc, char** argv) {
    ExtractCommand command;
    std::string problem;
    if (!read_command(argc, argv, command, problem)) return usage_error(problem, "extract");
    std::vector<EntryPattern> patterns;
    if (!compile_patterns(command, patterns, problem)) return usage_error(problem, "extract");
    if (!of_this_format(command.archive)) return exit_failure;
    std::vector<bool> matched(patterns.size(), false);
    const Select select = selection(patterns, matched);
    Telling telling(command.verbose, command.to_stdout, command.options.output_directory);
    const Ran ran = command.to_stdout ? run_to_stdout(command, select, telling)
                                      : run_to_files(command, patterns, select, telling);
    const bool unmatched = report_unmatched_patterns(command, matched, ran.whole_walk);
    report_kept(telling.kept(), command.options.output_directory, command.verbose);
    return ran.failed || unmatched ? exit_failure : exit_ok;
}

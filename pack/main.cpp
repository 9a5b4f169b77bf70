// main.cpp - the tolvane-pack program: its options, its output and its exit statuses.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "create.h"
#include "deflate.h"
#include "inspect.h"
#include "json.h"
#include "command.h"
#include "platform.h"

namespace {

// Front end of tolvane-pack: run picks a handler from argv[1], and the handler passes the
// arguments from argv[2] on to parse, calls the packing or inspecting code and turns the outcome
// into text and an exit status. Listings, test findings and help go to standard output; usage
// errors, failures and progress go to standard error. Packing and inspecting report back through
// callbacks, which drive ProgressLine and print entries as they are visited. Failures come back as
// status values that the report functions put into words. The status travels back through run to
// main, which can still lower a success when standard output could not be written.
const char usage_text[] =
    "usage: tolvane-pack create [--level N] [--separator SEP] [--exclude PATTERN]...\n"
    "                           [--store PATTERN]... OUT.pak DIR\n"
    "       tolvane-pack update [--remove-missing] [--dry-run] ARCHIVE DIR\n"
    "       tolvane-pack list [--json] ARCHIVE\n"
    "       tolvane-pack test ARCHIVE\n"
    "       tolvane-pack --help\n";

// The text below spells the number out, so a changed default_level stops the build until both the
// text and this check are edited.
static_assert(default_level == 5, "the help text names the default level");
// Printed straight after usage_text, hence the empty first line that separates the two.
const char help_text[] =
    "\n"
    "Creates, lists and tests archives for tolvane.\n"
    "\n"
    "  create OUT.pak DIR  pack every regular file under DIR, in byte order of its path,\n"
    "                      named by its path relative to DIR\n"
    "    --level N         compression level, 0 (store) to 9, or to 12 where built with\n"
    "                      libdeflate (default 5)\n"
    "    --store PATTERN   store the files that match without trying to compress them\n"
    "                      (--store '*' stores every file)\n"
    "    --exclude PATTERN leave out the files and directories that match\n"
    "                      (repeatable; a PATTERN with '/' is matched against the path below\n"
    "                      DIR, one without against the last component; '*' and '?' stop at\n"
    "                      '/', '[...]' is a set)\n"
    "    --separator SEP   '\\' (default) or '/' between the components of a name\n"
    "  update ARCHIVE DIR  bring ARCHIVE in line with DIR, an extracted and edited copy:\n"
    "                      entries whose file changed get its bytes, files without an entry\n"
    "                      are added at the end, every other entry stays as it is\n"
    "    --remove-missing  drop the entries whose file is gone from DIR\n"
    "    --dry-run         list what would change and change nothing\n"
    "  list ARCHIVE        one line per entry: stored size, unpacked size, method, and the\n"
    "                      path tolvane writes it to, with entries it would not write marked\n"
    "    --json            the same as one JSON document\n"
    "  test ARCHIVE        read and inflate every entry without writing anything; exit\n"
    "                      status 1 when any entry would not be extracted as it is meant to\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for bad usage.\n";

}  // namespace

// Returns the exit status so that a caller can report and leave in one statement. Only the short
// usage is printed, not the longer help.
int usage_error(const std::string& problem) {
    std::fprintf(stderr, "tolvane-pack: %s\n%s", problem.c_str(), usage_text);
    return exit_usage;
}

// The qualification is needed: an unqualified call would find this function itself and recurse
// without end.
std::string error_text(int error) { return platform::error_text(error); }

namespace {

// A progress line on standard error, shown only on a terminal and only once the work has
// taken more than a moment.
class ProgressLine {
public:
    // The one-second delay counts from construction, so the object belongs directly before the
    // work it reports on. Whether standard error is a terminal is asked once, here.
    ProgressLine() : enabled_(platform::is_terminal_stderr()), start_(Clock::now()) {}
    // Erases the line when the scope is left by an exception too; after an explicit clear it does
    // nothing.
    ~ProgressLine() { clear(); }

    // May be called for every step of the work, since calls that come too early or too soon after
    // the last drawing return without output. A dropped text is not kept for later, so the last
    // state drawn can lag behind the real one.
    void show(const std::string& text) {
        if (!enabled_) return;
        Clock::time_point now = Clock::now();
        if (now - start_ < std::chrono::seconds(1)) return;
        // shown_ is tested first because last_ holds no real time before the first drawing. It
        // also means that the first call after clear() draws at once instead of waiting out the
        // 100 ms.
        if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::string line = "\r" + text;
        // A shorter text must cover the rest of the longer one before it: with 30 characters on
        // screen and 28 new ones, two spaces are added.
        if (text.size() < width_) line.append(width_ - text.size(), ' ');
        // The length without the padding is enough, as the padding has already blanked everything
        // beyond it.
        width_ = text.size();
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
    }

    // Overwrites the text with width_ spaces and leaves the cursor in the first column, so that
    // the next message starts on an empty line. If nothing was drawn nothing is written, which
    // keeps control characters out of a redirected standard error.
    void clear() {
        if (!shown_) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        std::fflush(stderr);
        shown_ = false;
        width_ = 0;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::size_t width_ = 0;
    // A steady clock, so setting the system time neither hides the line nor makes it flicker.
    // last_ has a meaning only while shown_ is true.
    Clock::time_point start_, last_;
};

}  // namespace

// Splits the arguments after the command into options and operands, which may be mixed, each list
// keeping its order. "create --level 9 --store=*.png out.pak dir" gives the options ("--level",
// "9") and ("--store", "*.png") and the operands "out.pak" and "dir". On false, `problem` is set
// and `out` may be partly filled, so callers must not use it. Values are not checked here; that is
// left to each command.
bool parse(int argc, char** argv, const std::vector<std::string>& flags,
           const std::vector<std::string>& with_value, Arguments& out, std::string& problem) {
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // A single dash does not start an option: "-" and "-x" are operands. After a bare "--"
        // everything is an operand, which is how a path beginning with two dashes is given.
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg, value;
        bool has_value = false;
        // Only the first "=" splits, so a value may contain more of them. has_value is kept apart
        // from the value because "--store=" gives an empty one and must not take the next argument
        // instead.
        if (std::size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        bool takes_value = false;
        // Names are compared whole; shortened options are not recognized.
        for (const std::string& v : with_value) takes_value = takes_value || v == name;
        bool is_flag = false;
        for (const std::string& f : flags) is_flag = is_flag || f == name;
        if (takes_value) {
            if (!has_value) {
                if (i + 1 >= argc) {
                    problem = name + " needs a value";
                    return false;
                }
                // The next argument is taken whatever it looks like, even when it begins with
                // "--", and advancing i keeps it from being read again as an option or operand.
                value = argv[++i];
            }
        } else if (!is_flag || has_value) {
            // Also reached by a known flag that was given a value: "--json=1" is refused under its
            // full text.
            problem = "unknown option " + arg;
            return false;
        }
        // Repeated options are all kept, in order. A command can therefore collect them, as
        // --exclude does, or let the last one win, as --level does. A flag is stored with an empty
        // value.
        out.options.emplace_back(name, value);
    }
    return true;
}

namespace {

// Worded to follow "skipped PATH: ". The switch has no default, so a compiler can warn when an
// enumerator is added without a text; the return after it serves values outside the enumeration.
const char* skip_reason(SkipReason reason) {
    switch (reason) {
        case SkipReason::symbolic_link: return "a symbolic link, which is not followed";
        case SkipReason::not_regular: return "not a regular file";
        case SkipReason::the_output: return "it is the archive being written";
    }
    return "";
}

}  // namespace

// Skipped nodes are notes, not failures: they do not change the exit status.
void report_skipped(const std::vector<SkippedNode>& skipped) {
    for (const SkippedNode& node : skipped)
        std::fprintf(stderr, "tolvane-pack: skipped %s: %s\n", printable_name(node.path).c_str(),
                     skip_reason(node.reason));
}

// Prints one message for a failed creation. The status decides which other fields are read:
// `error` for system failures, `size` for a file too large, `skip_reason` for an unsuitable
// output, and `name_status` with `name` for a bad name.
void report_create_failure(const CreateResult& r) {
    // `path` below points into this string, which therefore has to live until the function ends.
    const std::string shown = printable_name(r.path);
    const char* path = shown.c_str();
    switch (r.status) {
        case CreateStatus::ok:
            break;
        case CreateStatus::directory_unreadable:
            std::fprintf(stderr, "tolvane-pack: cannot read directory %s (%s)\n", path,
                         error_text(r.error).c_str());
            break;
        case CreateStatus::file_unreadable:
            std::fprintf(stderr, "tolvane-pack: cannot read %s (%s)\n", path, error_text(r.error).c_str());
            break;
        case CreateStatus::file_changed:
            std::fprintf(stderr, "tolvane-pack: %s changed size while it was read\n", path);
            break;
        case CreateStatus::file_replaced:
            std::fprintf(stderr, "tolvane-pack: %s changed while it was packed: it is no longer a regular file\n",
                         path);
            break;
        case CreateStatus::output_not_a_file:
            // Every reason other than a symbolic link is worded as "not a regular file".
            std::fprintf(stderr, "tolvane-pack: cannot write %s: it is %s; only a regular file is replaced\n",
                         path, r.skip_reason == SkipReason::symbolic_link ? "a symbolic link" : "not a regular file");
            break;
        case CreateStatus::bad_name:
            // The name was judged by tolvane's rules, so these messages tell what extraction would
            // do with the file, not what went wrong on disk.
            switch (r.name_status) {
                case NameStatus::ok:
                    break;
                case NameStatus::not_convertible:
                    std::fprintf(stderr,
                                 "tolvane-pack: %s: the name is not valid in the character encoding "
                                 "of the current locale\n", path);
                    break;
                case NameStatus::too_long:
                    std::fprintf(stderr,
                                 "tolvane-pack: %s: tolvane would skip it: its name needs %zu bytes, "
                                 "more than %zu\n", path, r.name.path.size(), output_path_limit);
                    break;
                case NameStatus::outside_directory:
                    std::fprintf(stderr,
                                 "tolvane-pack: %s: tolvane would skip it: it would be written outside "
                                 "the current directory\n", path);
                    break;
                case NameStatus::altered:
                    // Shows both names: the file's own, and the one it would have after
                    // extraction, brought into native form before printing.
                    std::fprintf(stderr, "tolvane-pack: %s: tolvane would write it as %s\n", path,
                                 printable_name(native_path(r.name.path)).c_str());
                    break;
            }
            break;
        case CreateStatus::file_too_large:
            std::fprintf(stderr,
                         "tolvane-pack: %s: %" PRIu64 " bytes, more than an entry can hold (%" PRIu64 ")\n",
                         path, r.size, field_limit);
            break;
        case CreateStatus::archive_too_large:
            std::fprintf(stderr,
                         "tolvane-pack: %s: the archive already holds 4 GiB; no entry's data can start "
                         "beyond that\n", path);
            break;
        case CreateStatus::table_too_large:
            std::fprintf(stderr, "tolvane-pack: %s: the entry table would reach 4 GiB\n", path);
            break;
        case CreateStatus::output_failed:
            std::fprintf(stderr, "tolvane-pack: cannot write %s (%s)\n", path, error_text(r.error).c_str());
            break;
        case CreateStatus::out_of_memory:
            std::fprintf(stderr, "tolvane-pack: %s: out of memory\n", path);
            break;
    }
}

namespace {

// All options and the operand count are checked before create_archive is called, so bad usage ends
// with status 2 before any packing starts.
int run_create(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {}, {"--level", "--separator", "--exclude", "--store"}, args, problem))
        return usage_error(problem);
    CreateOptions options;
    for (const auto& [name, value] : args.options) {
        if (name == "--store") {
            options.store.push_back(value);
        } else if (name == "--exclude") {
            options.exclude.push_back(value);
        } else if (name == "--level") {
            // The upper limit depends on how the program was built, so it is asked for here and
            // repeated in the error message rather than written as a constant.
            const int highest = highest_level();
            int level = -1;
            // At most two characters, all digits: std::stoi can then neither throw nor overflow.
            // "07" gives 7; an empty value, "-1", "+5" and "100" leave level at -1 and are refused
            // below.
            if (!value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos)
                level = std::stoi(value);
            if (level < 0 || level > highest)
                return usage_error("--level takes a number from 0 to " + std::to_string(highest) + ", not '" +
                                   value + "'");
            options.level = level;
        } else if (name == "--separator") {
            // The whole value is compared, so an empty or longer one is refused.
            if (value == "/") options.separator = u'/';
            else if (value == "\\") options.separator = u'\\';
            else return usage_error("--separator takes '/' or '\\', not '" + value + "'");
        }
    }
    if (args.operands.size() != 2) return usage_error("create takes an output archive and a directory");
    options.output = args.operands[0];
    options.directory = args.operands[1];

    ProgressLine line;
    CreateResult result = create_archive(options, [&](const CreateProgress& p) {
        line.show("tolvane-pack: " + std::to_string(p.files_done) + " of " +
                  std::to_string(p.file_count) + " files");
    });
    // The progress text must be gone before the reports below, which go to the same terminal line
    // otherwise.
    line.clear();
    // Reported before the status is looked at, so skipped files are named after a failed run as
    // well.
    report_skipped(result.skipped);
    if (result.status != CreateStatus::ok) {
        report_create_failure(result);
        return exit_failure;
    }
    return exit_ok;
}

}  // namespace

// True only for an archive that could be read, so callers can report and leave with one test. It
// concerns the archive as a whole; problems of single entries are worded by list_mark and
// test_problem.
bool report_archive_failure(const std::string& archive, const InspectResult& r) {
    const char* path = archive.c_str();
    switch (r.status) {
        case ArchiveStatus::ok:
            return true;
        case ArchiveStatus::open_failed:
            std::fprintf(stderr, "tolvane-pack: cannot open %s (%s)\n", path, error_text(r.error).c_str());
            break;
        case ArchiveStatus::read_failed:
            std::fprintf(stderr, "tolvane-pack: cannot read %s (%s)\n", path, error_text(r.error).c_str());
            break;
        case ArchiveStatus::too_short:
            std::fprintf(stderr, "tolvane-pack: %s: damaged archive: shorter than its 8-byte trailer\n", path);
            break;
        case ArchiveStatus::table_too_large:
            std::fprintf(stderr, "tolvane-pack: %s: damaged archive: its entry table is larger than the file\n",
                         path);
            break;
        case ArchiveStatus::records_overrun:
            std::fprintf(stderr,
                         "tolvane-pack: %s: damaged archive: its entries run past the end of the entry table\n",
                         path);
            break;
        case ArchiveStatus::out_of_memory:
            std::fprintf(stderr, "tolvane-pack: %s: out of memory\n", path);
            break;
    }
    return false;
}

namespace {

// These words are the "status" values of the JSON listing, so changing one changes the output
// format for whoever reads it.
const char* state_name(EntryState state) {
    switch (state) {
        case EntryState::ok: return "ok";
        case EntryState::name_too_long: return "name_too_long";
        case EntryState::outside_directory: return "outside_directory";
        case EntryState::payload_outside: return "payload_outside";
        case EntryState::read_failed: return "read_failed";
        case EntryState::bad_stream: return "bad_stream";
        case EntryState::not_a_file_name: return "not_a_file_name";
        case EntryState::component_too_long: return "component_too_long";
        case EntryState::path_conflict: return "path_conflict";
        case EntryState::duplicate: return "duplicate";
        case EntryState::name_replaced: return "name_replaced";
        case EntryState::name_cut: return "name_cut";
    }
    return "";
}

// The remark that follows a path in the plain listing. It brings its own two leading spaces, so an
// entry that is ok adds nothing to its line.
std::string list_mark(const EntryReport& e) {
    // Entries count from 0 inside the program and from 1 in all output: other == 0 is shown as
    // entry 1. The number means something only for path_conflict and duplicate, the states that
    // use it below.
    const std::string other = std::to_string(e.other + 1);
    switch (e.state) {
        case EntryState::ok: return "";
        case EntryState::name_too_long:
            return "  (skipped: name of " + std::to_string(e.path.size()) + " bytes, too long)";
        case EntryState::outside_directory: return "  (skipped: outside the current directory)";
        case EntryState::payload_outside: return "  (skipped: data outside the archive)";
        case EntryState::read_failed: return "  (skipped: data unreadable)";
        case EntryState::bad_stream: return "  (damaged: does not inflate)";
        case EntryState::not_a_file_name: return "  (fails: not a file name; extraction stops)";
        case EntryState::component_too_long:
            return "  (fails: a component is longer than this file system takes; extraction stops)";
        case EntryState::path_conflict:
            return "  (fails: file and directory clash with entry " + other + "; extraction stops)";
        case EntryState::duplicate: return "  (replaces entry " + other + ")";
        case EntryState::name_replaced: return "  (renamed: characters this locale lacks became +)";
        case EntryState::name_cut: return "  (renamed: a zero character cuts the name short)";
    }
    return "";
}

// Marked entries do not affect the exit status; a listing fails only when the archive cannot be
// read or memory runs out. To have entry problems reflected in the status, use the test command.
int run_list(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {"--json"}, {}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 1) return usage_error("list takes one archive");
    // --json is the only option parse lets through here, so the presence of any option means JSON.
    const bool json = !args.options.empty();
    const std::string& archive = args.operands[0];

    // Nothing is printed until the directory has been read and checked; then every entry is
    // printed as it comes, so memory holds the table and no more.
    InspectResult result;
    // Covers opening, inspecting and the strings built for each entry, all of which may throw
    // std::bad_alloc. `result` is declared outside so that the handler can use it.
    try {
        platform::File file;
        ArchiveDirectory directory;
        result.status = open_archive(archive, file, directory, result.error);
        if (!report_archive_failure(archive, result)) return exit_failure;
        if (json) {
            // Leaves the document and its "entries" array open; the visits fill the array and the
            // print after them closes both.
            std::printf("{\"archive\": %s, \"file_size\": %" PRIu64 ", \"entry_count\": %u, \"entries\": [",
                        json_string_narrow(archive).c_str(), directory.file_size, directory.trailer.entry_count);
        } else {
            std::printf("%10s  %10s  %-10s  %s\n", "stored", "unpacked", "method", "name");
        }
        // The name bytes in the record are valid only during the visit, so each line is built and
        // printed inside the callback and nothing of the entry is kept.
        inspect_directory(file.get(), directory, InspectMode::list, [&](const EntryReport& e) {
            const EntryRecord& r = e.record;
            if (!json) {
                // The "stored" column shows payload_length, not the raw stored_size field; the
                // JSON form gives both.
                std::printf("%10u  %10u  %-10s  %s%s\n", payload_length(r), r.unpacked_size,
                            is_compressed(r) ? "compressed" : "stored", printable_name(e.path).c_str(),
                            list_mark(e).c_str());
                return;
            }
            // The separator goes before an entry, not after it, so no comma is left at the end.
            // This relies on visits in table order: index 0 opens the array and each later entry
            // supplies the comma after its predecessor.
            std::string line = e.index == 0 ? "\n    " : ",\n    ";
            // "name" is decoded from the archive's own record, while "path" and "path_hex" come
            // from the converted name that extraction would use; the two can differ.
            line += "{\"index\": " + std::to_string(e.index + 1) +
                    ", \"data_offset\": " + std::to_string(r.data_offset) +
                    ", \"stored_size\": " + std::to_string(r.stored_size) +
                    ", \"unpacked_size\": " + std::to_string(r.unpacked_size) +
                    ", \"payload_length\": " + std::to_string(payload_length(r)) +
                    ", \"compressed\": " + (is_compressed(r) ? "true" : "false") +
                    ", \"name\": " + json_string(decode_name(r)) +
                    ", \"path\": " + json_string_narrow(e.path) +
                    ", \"path_hex\": \"" + hex_bytes(e.path) + "\"" +
                    ", \"status\": \"" + state_name(e.state) + "\"";
            // Left out for other states, where the default 0 would wrongly point to entry 1.
            if (e.state == EntryState::duplicate || e.state == EntryState::path_conflict)
                line += ", \"other\": " + std::to_string(e.other + 1);
            line += "}";
            std::fputs(line.c_str(), stdout);
        });
        // An archive without entries closes as "[]" on one line; otherwise the bracket goes on a
        // line of its own.
        if (json) std::printf("%s]}\n", directory.trailer.entry_count ? "\n" : "");
    } catch (const std::bad_alloc&) {
        // Part of the listing may already be printed by now, so the exit status is what tells a
        // reader that it is incomplete.
        result.status = ArchiveStatus::out_of_memory;
        report_archive_failure(archive, result);
        return exit_failure;
    }
    return exit_ok;
}

// The text that follows "entry N (name): " in a test's output: the problem, then what tolvane does
// about it.
std::string test_problem(const EntryReport& e) {
    const std::string other = std::to_string(e.other + 1);
    switch (e.state) {
        case EntryState::ok: return "";
        case EntryState::name_too_long:
            return "its name needs " + std::to_string(e.path.size()) + " bytes, more than " +
                   std::to_string(output_path_limit) + "; tolvane skips it";
        case EntryState::outside_directory:
            return "it would be written outside the current directory; tolvane skips it";
        case EntryState::payload_outside: return "its data lies outside the archive; tolvane skips it";
        case EntryState::read_failed:
            // An error number of 0 means that no system call failed but the archive ended before
            // the payload did.
            return "could not read its data (" +
                   (e.error ? error_text(e.error) : std::string("the archive ended early")) +
                   "); tolvane skips it";
        case EntryState::bad_stream:
            return "its compressed data does not inflate; tolvane writes the stored bytes instead";
        case EntryState::not_a_file_name: return "not a file name; tolvane stops here";
        case EntryState::component_too_long:
            return "a component of its name is longer than this file system takes; tolvane stops here";
        case EntryState::path_conflict:
            return "a file and a directory of entry " + other + " share a path; tolvane stops here";
        case EntryState::duplicate: return "has the same path as entry " + other + ", which it replaces";
        case EntryState::name_replaced:
            return "characters of its name that this locale's encoding lacks became \"+\"; tolvane "
                   "writes it under this name";
        case EntryState::name_cut: return "a zero character cuts its name short; tolvane writes it under this name";
    }
    return "";
}

// Findings about entries go to standard output, failures of the whole archive to standard error.
// Unlike a listing, a single entry that is not ok makes the exit status 1.
int run_test(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {}, {}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 1) return usage_error("test takes one archive");
    const std::string& archive = args.operands[0];

    ProgressLine line;
    InspectResult result = inspect_archive(
        archive, InspectMode::test,
        [&](const EntryReport& e) {
            if (e.state == EntryState::ok) return;
            // Standard output and standard error may share a terminal, so the progress text is
            // erased before a finding is printed. The next progress call draws it again.
            line.clear();
            // A name that is too long is described by its length instead of being printed in full.
            std::string name = e.state == EntryState::name_too_long
                                   ? "a name of " + std::to_string(e.path.size()) + " bytes"
                                   : printable_name(e.path);
            std::printf("entry %u (%s): %s\n", e.index + 1, name.c_str(), test_problem(e).c_str());
            // Shows each finding as soon as it is made, and before later progress text, even when
            // standard output is buffered.
            std::fflush(stdout);
        },
        [&](const InspectProgress& p) {
            line.show("tolvane-pack: " + std::to_string(p.entries_done) + " of " +
                      std::to_string(p.entry_count) + " entries");
        });
    line.clear();
    // Must come before the count is judged: an archive that could not be opened has no counted
    // problems and would otherwise be called intact.
    if (!report_archive_failure(archive, result)) return exit_failure;
    // Every state but ok counts, so a duplicate or a replaced name fails the test although tolvane
    // would still write the entry.
    if (result.problems == 0) {
        std::printf("%s: intact, %u %s\n", archive.c_str(), result.entry_count,
                    result.entry_count == 1 ? "entry" : "entries");
        return exit_ok;
    }
    std::printf("%s: %u of %u entries would not be extracted as they are meant to\n", archive.c_str(),
                result.problems, result.entry_count);
    return exit_failure;
}

// Requests for help are answered before the command's name is checked, so even an unknown command
// followed by --help prints the help and succeeds.
int run(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s%s", usage_text, help_text);
        return exit_ok;
    }
    // Looks at the raw arguments, before parse knows which of them are option values: "--exclude
    // --help" prints the help too. The search ends at "--", so an operand may still be called
    // "--help".
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s%s", usage_text, help_text);
            return exit_ok;
        }
    }
    if (command == "create") return run_create(argc, argv);
    if (command == "list") return run_list(argc, argv);
    if (command == "test") return run_test(argc, argv);
    if (command == "update") return run_update(argc, argv);
    return usage_error("unknown command '" + command + "'");
}

}  // namespace

// Standard output is flushed here and not left to program exit, where a failed write would go
// unnoticed. The error flag is tested as well, because an earlier write may have failed although
// the last flush succeeds.
int main(int argc, char** argv) {
    platform::init_process();
    int status = run(argc, argv);
    // A listing cut short by a full disk or a closed pipe must not end as a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tolvane-pack: cannot write standard output (%s)\n",
                     error_text(platform::last_error()).c_str());
        // Bad usage keeps its status 2; a success becomes 1, and a failure stays 1.
        if (status != exit_usage) status = exit_failure;
    }
    return status;
}

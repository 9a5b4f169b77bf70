// main.cpp - the tolvane-pack program: its options, its output and its exit statuses.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "command.h"
#include "create.h"
#include "deflate.h"
#include "image_description.h"
#include "inspect.h"
#include "json.h"
#include "progress_line.h"
#include "platform.h"
#include "version.h"

namespace {

const char usage_text[] =
    "usage: tolvane-pack create [--level N] [--separator SEP] [--exclude PATTERN]...\n"
    "                           [--store PATTERN]... OUT.pak DIR\n"
    "       tolvane-pack update [--remove-missing] [--dry-run] [--force] [--older] [-v]\n"
    "                           [--exclude PATTERN]... ARCHIVE DIR\n"
    "       tolvane-pack list [--json | -l] ARCHIVE\n"
    "       tolvane-pack test [--windows] ARCHIVE\n"
    "       tolvane-pack extract [-C DIR] [--keep] [-v] [--follow-links] [-O] ARCHIVE [PATTERN...]\n"
    "       tolvane-pack --help | --version\n";

static_assert(default_level == 5, "the help text names the default level");
const char help_text[] =
    "\n"
    "Creates, updates, lists, tests and extracts archives for tolvane.\n"
    "\n"
    "  create OUT.pak DIR  pack every regular file under DIR, in byte order of its path,\n"
    "                      named by its path relative to DIR\n"
    "    --level N         compression level, 0 (store) to 9, or to 12 where built with\n"
    "                      libdeflate (default 5)\n"
    "    --store PATTERN   store the files that match without trying to compress them\n"
    "                      (--store '*' stores every file)\n"
    "    --exclude PATTERN leave out the files and directories that match\n"
    "                      (repeatable; a PATTERN with '/' is matched against the path below\n"
    "                      DIR, one without against the last component; here '*' and '?'\n"
    "                      stop at '/', '[...]' is a set)\n"
    "    --separator SEP   '\\' (default) or '/' between the components of a name\n"
    "  update ARCHIVE DIR  bring ARCHIVE in line with DIR, an extracted and edited copy:\n"
    "                      entries whose file changed get its bytes, files without an entry\n"
    "                      are added at the end, every other entry stays as it is\n"
    "    --remove-missing  drop the entries whose file is gone from DIR (refused when\n"
    "                      that is more than half of them, unless --force)\n"
    "    --dry-run         list what would change and change nothing\n"
    "    --force           update even from a DIR that holds none of ARCHIVE's files, or\n"
    "                      remove most of its entries\n"
    "    --older           put in changed files older than ARCHIVE, which are kept out\n"
    "                      otherwise\n"
    "    --exclude PATTERN leave out the files that match, as create does; their entries\n"
    "                      stay as they are\n"
    "    -v                list every entry that has no file in DIR or no file can stand\n"
    "                      for (more than ten are otherwise counted)\n"
    "  list ARCHIVE        one line per entry: stored size, unpacked size, method, and the\n"
    "                      path tolvane writes it to, with entries it would not write marked\n"
    "    --json            the same as one JSON document, with \"image\" for each BMP entry\n"
    "    -l, --long        also an image column: 640x480x24 for a BMP entry\n"
    "  test ARCHIVE        read and inflate every entry without writing anything; exit\n"
    "                      status 1 when any entry would not be extracted as it is meant to\n"
    "    --windows         judge names as tolvane-pack.exe extracts them on Windows too:\n"
    "                      names Windows would not keep are skipped, letter case is ignored\n"
    "  extract ARCHIVE     write the entries under the current directory, by the same rules\n"
    "                      as tolvane; with PATTERNs only the entries they match, where *\n"
    "                      is any run of characters, separators included, ? one character\n"
    "                      but a separator, [...] a set, and a directory's name takes\n"
    "                      everything below it; an entry that does not inflate is written\n"
    "                      as stored, with a warning\n"
    "    -C DIR            write under DIR instead, created when missing\n"
    "    --keep            leave files that already exist as they are, and name them\n"
    "                      (more than ten are counted; -v names them all)\n"
    "    -v                print the path of each file written\n"
    "    --follow-links    write through symbolic links already in the way (by default\n"
    "                      such an entry is skipped)\n"
    "    -O, --to-stdout   write the entries' bytes to standard output, in table order\n"
    "\n"
    "A run of more than a second shows its progress on standard error when that is a\n"
    "terminal: files for create, bytes and the time left for update, test, extract.\n"
    "\n"
    "Exit status: 0 on success (extract: every chosen entry written as it is), 1 on\n"
    "failure (extract: some entry skipped or written as stored), 2 for bad usage.\n";

}  // namespace

int usage_error(const std::string& problem) {
    platform::print_err("tolvane-pack: %s\n%s", problem.c_str(), usage_text);
    return exit_usage;
}

std::string error_text(int error) { return platform::error_text(error); }

namespace {

const char* skip_reason(SkipReason reason, bool writing) {
    switch (reason) {
        case SkipReason::symbolic_link: return "a symbolic link, which is not followed";
        case SkipReason::not_regular: return "not a regular file";
        case SkipReason::the_output: return writing ? "it is the archive being written" : "it is the archive";
        case SkipReason::temporary: return "it is a temporary file of the archive, left by a run cut short";
    }
    return "";
}

using Values = std::vector<std::pair<const char*, std::string>>;

// Replaces each {key} of `text` by its value; the values themselves are not scanned, so a
// path holding braces is shown as it is.
std::string fill(const char* text, const Values& values) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        const char* close = *c == '{' ? std::strchr(c, '}') : nullptr;
        const std::string key = close ? std::string(c + 1, close) : std::string();
        const std::string* value = nullptr;
        for (const auto& [name, given] : values)
            if (close && key == name) value = &given;
        if (value) {
            out += *value;
            c = close;
        } else {
            out.push_back(*c);
        }
    }
    return out;
}

struct CreateText {
    CreateStatus status;
    NameStatus name;  // read only for bad_name
    const char* text;
};

constexpr CreateText create_texts[] = {
    {CreateStatus::directory_unreadable, NameStatus::ok, "cannot read directory {path} ({error})"},
    {CreateStatus::file_unreadable, NameStatus::ok, "cannot read {path} ({error})"},
    {CreateStatus::file_changed, NameStatus::ok, "{path} changed size while it was read"},
    {CreateStatus::file_replaced, NameStatus::ok,
     "{path} changed while it was packed: it is no longer a regular file"},
    {CreateStatus::output_not_a_file, NameStatus::ok,
     "cannot write {path}: it is {kind}; only a regular file is replaced"},
    {CreateStatus::bad_name, NameStatus::not_convertible,
     "{path}: the name is not valid in the character encoding of the current locale"},
    {CreateStatus::bad_name, NameStatus::too_long,
     "{path}: tolvane would skip it: its name needs {bytes} bytes, more than {limit}"},
    {CreateStatus::bad_name, NameStatus::outside_directory,
     "{path}: tolvane would skip it: it would be written outside the current directory"},
    {CreateStatus::bad_name, NameStatus::altered, "{path}: tolvane would write it as {native}"},
    {CreateStatus::file_too_large, NameStatus::ok,
     "{path}: {size} bytes, more than an entry can hold ({field_limit})"},
    {CreateStatus::archive_too_large, NameStatus::ok,
     "{path}: the archive already holds 4 GiB; no entry's data can start beyond that"},
    {CreateStatus::table_too_large, NameStatus::ok, "{path}: the entry table would reach 4 GiB"},
    {CreateStatus::output_failed, NameStatus::ok, "cannot write {path} ({error})"},
    {CreateStatus::out_of_memory, NameStatus::ok, "{path}: out of memory"},
};

}  // namespace

void report_skipped(const std::vector<SkippedNode>& skipped, bool writing) {
    for (const SkippedNode& node : skipped)
        platform::print_err("tolvane-pack: skipped %s: %s\n", printable_name(node.path).c_str(),
                     skip_reason(node.reason, writing));
}

void report_windows_skips(const std::vector<WindowsSkip>& skips) {
    for (const WindowsSkip& skip : skips)
        std::fprintf(stderr, "tolvane-pack: Windows will skip %s: %s\n", printable_name(skip.path).c_str(),
                     containment_reason(skip.reason).c_str());
}

void report_create_failure(const CreateResult& r) {
    for (const CreateText& row : create_texts) {
        if (row.status != r.status || (r.status == CreateStatus::bad_name && row.name != r.name_status))
            continue;
        const Values values = {{"path", printable_name(r.path)},
                               {"error", error_text(r.error)},
                               {"bytes", std::to_string(r.name.path.size())},
                               {"limit", std::to_string(output_path_limit)},
                               {"native", printable_name(native_path(r.name.path))},
                               {"size", std::to_string(r.size)},
                               {"field_limit", std::to_string(field_limit)},
                               {"kind", r.skip_reason == SkipReason::symbolic_link ? "a symbolic link"
                                                                                   : "not a regular file"}};
        platform::print_err("tolvane-pack: %s\n", fill(row.text, values).c_str());
        return;
    }
}

namespace {

int run_create(int argc, char** argv) {
    Arguments args;
    std::string problem;
    const Syntax syntax{{{"--level", nullptr, true}, {"--separator", nullptr, true}, {"--exclude", nullptr, true},
                         {"--store", nullptr, true}}};
    if (!parse(argc, argv, syntax, args, problem)) return usage_error(problem);
    CreateOptions options;
    for (const auto& [name, value] : args.options) {
        if (name == "--store") {
            options.store.push_back(value);
        } else if (name == "--exclude") {
            options.exclude.push_back(value);
        } else if (name == "--level") {
            const int highest = highest_level();
            int level = -1;
            if (!value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos)
                level = std::stoi(value);
            if (level < 0 || level > highest)
                return usage_error("--level takes a number from 0 to " + std::to_string(highest) + ", not '" +
                                   value + "'");
            options.level = level;
        } else if (name == "--separator") {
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
    line.clear();
    report_skipped(result.skipped);
    if (result.status != CreateStatus::ok) {
        report_create_failure(result);
        return exit_failure;
    }
    report_windows_skips(result.windows_skips);
    return exit_ok;
}

struct ArchiveText {
    ArchiveStatus status;
    const char* text;
};

constexpr ArchiveText archive_texts[] = {
    {ArchiveStatus::open_failed, "cannot open {archive} ({error})"},
    {ArchiveStatus::read_failed, "cannot read {archive} ({error})"},
    {ArchiveStatus::too_short, "{archive}: damaged archive: {damage}"},
    {ArchiveStatus::table_too_large, "{archive}: damaged archive: {damage}"},
    {ArchiveStatus::records_overrun, "{archive}: damaged archive: {damage}"},
    {ArchiveStatus::out_of_memory, "{archive}: out of memory"},
};

}  // namespace

bool report_archive_failure(const std::string& archive, const InspectResult& r) {
    for (const ArchiveText& row : archive_texts) {
        if (row.status != r.status) continue;
        // tolvane's own words for a damaged directory.
        const DirectoryStatus damage = r.status == ArchiveStatus::too_short         ? DirectoryStatus::too_short
                                       : r.status == ArchiveStatus::table_too_large ? DirectoryStatus::table_too_large
                                                                                    : DirectoryStatus::records_overrun;
        const std::string text = fill(
            row.text, {{"archive", archive}, {"error", error_text(r.error)}, {"damage", damage_text(damage)}});
        platform::print_err("tolvane-pack: %s\n", text.c_str());
        return false;
    }
    return true;
}

namespace {

// How list and test show each state: `word` is the JSON status, `mark` follows the path in
// the listing, `problem` follows "entry N (path): " in a test.
struct StateText {
    EntryState state;
    const char* word;
    const char* mark;
    const char* problem;
    bool failure;  // the test does not call the archive intact
};

constexpr StateText state_texts[] = {
    {EntryState::ok, "ok", "", "", false},
    {EntryState::name_too_long, "name_too_long", "skipped: name of {bytes} bytes, too long",
     "{reason}; tolvane skips it", true},
    {EntryState::outside_directory, "outside_directory", "skipped: outside the current directory",
     "{reason}; tolvane skips it", true},
    {EntryState::payload_outside, "payload_outside", "skipped: data outside the archive",
     "{reason}; tolvane skips it", true},
    {EntryState::read_failed, "read_failed", "skipped: data unreadable",
     "could not read its data ({error}); tolvane skips it", true},
    {EntryState::bad_stream, "bad_stream", "damaged: does not inflate",
     "its compressed data does not inflate; tolvane writes the stored bytes instead", true},
    {EntryState::not_a_file_name, "not_a_file_name", "fails: not a file name; extraction stops",
     "{reason}; tolvane stops here", true},
    {EntryState::component_too_long, "component_too_long",
     "fails: a component is longer than this file system takes; extraction stops",
     "{reason}; tolvane stops here", true},
    {EntryState::path_conflict, "path_conflict",
     "fails: file and directory clash with entry {other}; extraction stops",
     "a file and a directory of entry {other} share a path; tolvane stops here", true},
    {EntryState::duplicate, "duplicate", "replaces entry {other}",
     "has the same path as entry {other}, which it replaces", true},
    {EntryState::name_replaced, "name_replaced", "renamed: characters this locale lacks became +",
     "characters of its name that this locale's encoding lacks became \"+\"; tolvane writes it "
     "under this name", true},
    {EntryState::name_cut, "name_cut", "renamed: a zero character cuts the name short",
     "a zero character cuts its name short; tolvane writes it under this name", true},
};

const StateText& state_text(EntryState state) {
    for (const StateText& row : state_texts)
        if (row.state == state) return row;
    return state_texts[0];
}

// Why the entry is not written: under Windows' rules, the reason Windows has.
std::string reason_of(const EntryReport& e) {
    if (e.state == EntryState::outside_directory && e.on_windows != ContainmentBreak::none)
        return containment_reason(e.on_windows);
    return verdict_reason(verdict_of(e.state), e.path);
}

Values entry_values(const EntryReport& e) {
    return {{"reason", reason_of(e)},
            {"bytes", std::to_string(e.path.size())},
            {"limit", std::to_string(output_path_limit)},
            {"other", std::to_string(e.other + 1)},
            {"error", e.error ? error_text(e.error) : std::string("the archive ended early")}};
}

std::string list_mark(const EntryReport& e) {
    const StateText& row = state_text(e.state);
    // A name Windows would not keep is not outside the directory: say what it is.
    if (e.state == EntryState::outside_directory && containment_break(e.path) != ContainmentBreak::outside)
        return "  (skipped: " + reason_of(e) + ")";
    return *row.mark ? "  (" + fill(row.mark, entry_values(e)) + ")" : "";
}

const char* compression_name(std::uint32_t compression) {
    switch (compression) {
        case 1: return "RLE8";
        case 2: return "RLE4";
        case 3: return "bit fields";
        case 4: return "JPEG";
        case 5: return "PNG";
    }
    return nullptr;
}

// The reader's reason for a bitmap it would not give as the file holds it.
std::string image_problem(const ImageReport& image) {
    const bmp::BitmapDescription& d = image.description;
    switch (image.status) {
        case bmp::DescribeStatus::ok: return "";
        case bmp::DescribeStatus::too_short: return "not a bitmap file (shorter than its 54 header bytes)";
        case bmp::DescribeStatus::too_large: return "unsupported bitmap size";
        case bmp::DescribeStatus::pixels_missing: return "truncated bitmap (the file ends inside its pixel data)";
        case bmp::DescribeStatus::unsupported_depth:
            return "unsupported color depth (" + std::to_string(d.bit_count) + "-bit)";
        case bmp::DescribeStatus::compressed: {
            const char* name = compression_name(d.compression);
            return std::string("compressed pixel data (") +
                   (name ? name : "compression " + std::to_string(d.compression)) + "), which the reader does not decode";
        }
    }
    return "";
}

std::string image_json(const ImageReport& image) {
    if (image.status != bmp::DescribeStatus::ok)
        return "{\"error\": " + json_string_narrow(image_problem(image)) + "}";
    const bmp::BitmapDescription& d = image.description;
    return "{\"width\": " + std::to_string(d.width) + ", \"height\": " + std::to_string(d.height) +
           ", \"bits_per_pixel\": " + std::to_string(d.bit_count) +
           ", \"palette_count\": " + std::to_string(d.palette_count) + "}";
}

// 640x480x24 for a bitmap, "?" for one the reader refuses, "-" for anything else.
std::string image_column(const ImageReport& image) {
    if (!image.bitmap) return "-";
    if (image.status != bmp::DescribeStatus::ok) return "?";
    const bmp::BitmapDescription& d = image.description;
    return std::to_string(d.width) + "x" + std::to_string(d.height) + "x" + std::to_string(d.bit_count);
}

int run_list(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--json"}, {"--long", "-l"}}}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 1) return usage_error("list takes one archive");
    const bool json = args.has("--json"), long_listing = args.has("--long");
    if (json && long_listing) return usage_error("list takes --json or -l, not both");
    const std::string& archive = args.operands[0];

    // Nothing is printed until the directory has been read and checked; then every entry is
    // printed as it comes, so memory holds the table and no more.
    InspectResult result;
    try {
        platform::File file;
        ArchiveDirectory directory;
        result.status = open_archive(archive, file, directory, result.error);
        if (!report_archive_failure(archive, result)) return exit_failure;
        if (json) {
            platform::print_out("{\"archive\": %s, \"file_size\": %" PRIu64 ", \"entry_count\": %u, \"entries\": [",
                        json_string_narrow(archive).c_str(), directory.file_size, directory.trailer.entry_count);
        } else if (long_listing) {
            platform::print_out("%10s  %10s  %-10s  %-14s  %s\n", "stored", "unpacked", "method", "image", "name");
        } else {
            platform::print_out("%10s  %10s  %-10s  %s\n", "stored", "unpacked", "method", "name");
        }
        ImageDescriber describer;
        inspect_directory(file.get(), directory, InspectMode::list, [&](const EntryReport& e) {
            const EntryRecord& r = e.record;
            ImageReport image;
            if (json || long_listing) image = describer.describe(file.get(), directory.file_size, r);
            if (long_listing) {
                const std::string problem = image.bitmap ? image_problem(image) : "";
                platform::print_out("%10u  %10u  %-10s  %-14s  %s%s%s\n", payload_length(r), r.unpacked_size,
                            is_compressed(r) ? "compressed" : "stored", image_column(image).c_str(),
                            printable_name(native_path(e.path)).c_str(), list_mark(e).c_str(),
                            problem.empty() ? "" : ("  (image: " + problem + ")").c_str());
                return;
            }
            if (!json) {
                platform::print_out("%10u  %10u  %-10s  %s%s\n", payload_length(r), r.unpacked_size,
                            is_compressed(r) ? "compressed" : "stored",
                            printable_name(native_path(e.path)).c_str(), list_mark(e).c_str());
                return;
            }
            std::string line = e.index == 0 ? "\n    " : ",\n    ";
            line += "{\"index\": " + std::to_string(e.index + 1) +
                    ", \"data_offset\": " + std::to_string(r.data_offset) +
                    ", \"stored_size\": " + std::to_string(r.stored_size) +
                    ", \"unpacked_size\": " + std::to_string(r.unpacked_size) +
                    ", \"payload_length\": " + std::to_string(payload_length(r)) +
                    ", \"compressed\": " + (is_compressed(r) ? "true" : "false") +
                    ", \"name\": " + json_string(decode_name(r)) +
                    ", \"path\": " + json_string_narrow(native_path(e.path)) +
                    ", \"path_hex\": \"" + hex_bytes(native_path(e.path)) + "\"" +
                    ", \"status\": \"" + state_text(e.state).word + "\"";
            if (e.state == EntryState::duplicate || e.state == EntryState::path_conflict)
                line += ", \"other\": " + std::to_string(e.other + 1);
            if (image.bitmap) line += ", \"image\": " + image_json(image);
            line += "}";
            platform::print_out("%s", line.c_str());
        });
        if (json) platform::print_out("%s]}\n", directory.trailer.entry_count ? "\n" : "");
    } catch (const std::bad_alloc&) {
        result.status = ArchiveStatus::out_of_memory;
        report_archive_failure(archive, result);
        return exit_failure;
    }
    return exit_ok;
}

int run_test(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--windows"}}}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 1) return usage_error("test takes one archive");
    const std::string& archive = args.operands[0];
    const NameRules rules = args.options.empty() ? NameRules::this_system : NameRules::windows_too;

    ProgressLine line;
    std::uint32_t failures = 0;
    InspectResult result = inspect_archive(
        archive, InspectMode::test,
        [&](const EntryReport& e) {
            const StateText& row = state_text(e.state);
            if (e.on_windows != ContainmentBreak::none && rules == NameRules::this_system) {
                line.clear();
                std::fflush(stdout);
                report_windows_skips({{"entry " + std::to_string(e.index + 1) + " (" + e.path + ")", e.on_windows}});
            }
            if (!row.failure) return;
            ++failures;
            line.clear();
            std::string name = e.state == EntryState::name_too_long
                                   ? "a name of " + std::to_string(e.path.size()) + " bytes"
                                   : printable_name(e.path);
            platform::print_out("entry %u (%s): %s\n", e.index + 1, name.c_str(),
                        fill(row.problem, entry_values(e)).c_str());
            std::fflush(stdout);
        },
        [&](const InspectProgress& p) {
            line.show_bytes("tested", p.bytes_done, p.bytes_total);
        },
        rules);
    line.clear();
    if (!report_archive_failure(archive, result)) return exit_failure;
    if (failures == 0) {
        platform::print_out("%s: intact, %u %s\n", archive.c_str(), result.entry_count,
                    result.entry_count == 1 ? "entry" : "entries");
        return exit_ok;
    }
    platform::print_out("%s: %u of %u entries would not be extracted as they are meant to\n", archive.c_str(),
                failures, result.entry_count);
    return exit_failure;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        platform::print_out("%s%s", usage_text, help_text);
        return exit_ok;
    }
    if (command == "--version") {
        // Which levels a build takes depends on the library it compresses with.
        platform::print_out("tolvane-pack %s\ncompression: %s, levels 0 to %d\n", TOLVANE_VERSION, whole_compressor(),
                    highest_level());
        return exit_ok;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) {
            platform::print_out("%s%s", usage_text, help_text);
            return exit_ok;
        }
    }
    if (command == "create") return run_create(argc, argv);
    if (command == "list") return run_list(argc, argv);
    if (command == "test") return run_test(argc, argv);
    if (command == "update") return run_update(argc, argv);
    if (command == "extract") return run_extract(argc, argv);
    return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    platform::init_process(platform::NameEncoding::utf8);
    platform::Arguments arguments(argc, argv);
    int status = run(arguments.count(), arguments.values());
    // A listing cut short by a full disk or a closed pipe must not end as a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        platform::print_err("tolvane-pack: cannot write standard output (%s)\n",
                     error_text(platform::last_error()).c_str());
        if (status != exit_usage) status = exit_failure;
    }
    return status;
}

// texts.cpp - every text tolvane-pack shows: its usage, its help, and the words of each result
// the cores return. The commands print them; nothing here prints.
#include "texts.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "deflate.h"
#include "json.h"
#include "outcome_text.h"
#include "platform.h"

namespace {

// Each command's usage, after "tolvane-pack " (a second line indented under the first), and
// its paragraph of the help.
struct CommandText {
    // Compared whole with the command asked for, so an abbreviation finds no row.
    const char* name;
    // Ends in a newline of its own, because usage_text and command_usage add none after it.
    const char* usage;
    const char* help;
};

// The help gives the default as a digit inside a string literal, which the compiler cannot tie to
// the constant. A new default_level stops the build here until "(default 5)" and this check are
// changed together.
static_assert(default_level == 5, "the help text names the default level");
// The order of the rows is the order in which usage_text and help_text print the commands. A
// second usage line is indented by 27 columns, 20 for "usage: tolvane-pack " and 7 for "create "
// or "update ", so that its options stand under those of the first line.
constexpr CommandText command_texts[] = {
    {"create",
     "create [--level N] [--separator SEP] [--exclude PATTERN]...\n"
     "                           [--store PATTERN]... [--force] OUT.pak DIR\n",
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
     "    --force           replace OUT.pak when it exists (create refuses it otherwise:\n"
     "                      update puts an edited tree back into an archive)\n"},
    {"update",
     "update [--remove-missing] [--dry-run] [--force] [--older] [-v]\n"
     "                           [--exclude PATTERN]... ARCHIVE DIR\n",
     "  update ARCHIVE DIR  bring ARCHIVE in line with DIR, an extracted and edited copy:\n"
     "                      entries whose file changed get its bytes, files without an entry\n"
     "                      are added at the end, every other entry stays as it is\n"
     "    --remove-missing  drop the entries whose file is gone from DIR (refused when\n"
     "                      that is more than half of them, unless --force); entries\n"
     "                      whose folder is gone too were never extracted, and stay\n"
     "    --dry-run         list what would change and change nothing\n"
     "    --force           update even from a DIR that holds none or few of ARCHIVE's files,\n"
     "                      remove most of its entries or those under missing folders, and\n"
     "                      put in files that hold only the start of their entry\n"
     "    --older           put in changed files older than ARCHIVE, which are kept out\n"
     "                      otherwise\n"
     "    --exclude PATTERN leave out the files that match, as create does; their entries\n"
     "                      stay as they are\n"
     "    -v                list every entry that has no file in DIR or no file can stand\n"
     "                      for, and every other change (more than ten of a kind but\n"
     "                      replacements and additions are otherwise counted)\n"},
    {"list", "list [--json | -l] ARCHIVE\n",
     "  list ARCHIVE        one line per entry: stored size, unpacked size, method, and the\n"
     "                      path tolvane writes it to, with entries it would not write marked\n"
     "    --json            the same as one JSON document, with \"image\" for each BMP entry\n"
     "    -l, --long        also an image column: 640x480x24 for a BMP entry\n"},
    {"test", "test [--windows] ARCHIVE\n",
     "  test ARCHIVE        read and inflate every entry without writing anything; exit\n"
     "                      status 1 when any entry would not be extracted as it is meant to\n"
     "    --windows         judge names as tolvane-pack.exe extracts them on Windows too:\n"
     "                      names Windows would not keep are skipped, letter case is ignored\n"},
    {"extract", "extract [-C DIR] [--keep] [-v] [--follow-links] [-O] ARCHIVE [PATTERN...]\n",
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
     "    -O, --to-stdout   write the entries' bytes to standard output, in table order\n"},
    {"view", "view [--port N] [--no-browser] ARCHIVE\n",
     "  view ARCHIVE        browse the archive in a web page served on this computer alone,\n"
     "                      until Ctrl-C\n"
     "    --port N          serve on port N (by default one that is free)\n"
     "    --no-browser      print the page's address without opening a browser\n"},
};

// Starts with an empty line, so that it stands apart from the paragraph before it, whether that is
// the last of all commands or the one of a single command.
const char help_closing[] =
    "\n"
    "A run of more than a second shows its progress on standard error when that is a\n"
    "terminal: bytes and the time left for create, update, test and extract.\n"
    "\n"
    "Exit status: 0 on success (extract: every chosen entry written as it is), 1 on\n"
    "failure (extract: some entry skipped or written as stored), 2 for bad usage.\n";

// Compares the text, not the pointers, since one side is a std::string. The pointer returned leads
// into the static table and stays valid for the whole run.
const CommandText* command_text(const std::string& command) {
    for (const CommandText& row : command_texts)
        if (command == row.name) return &row;
    // An unknown command is not an error here: command_usage and command_help take the null as a
    // sign to give the text for all commands instead.
    return nullptr;
}

}  // namespace

// The first row gets "usage:" and the later ones seven spaces in its place, so the program's name
// stands in the same column on every line. An empty text is what marks the first row.
std::string usage_text() {
    std::string text;
    for (const CommandText& row : command_texts)
        text += (text.empty() ? "usage: tolvane-pack " : "       tolvane-pack ") + std::string(row.usage);
    // These two forms belong to no single command and so have no row in the table.
    return text + "       tolvane-pack --help | --version\n"
                  "       tolvane-pack COMMAND --help\n";
}

// Usage lines of all commands first, then one sentence on the program, then the paragraphs in
// table order, then what holds for every command.
std::string help_text() {
    std::string text = usage_text() + "\nCreates, updates, lists, tests and extracts archives for tolvane.\n\n";
    for (const CommandText& row : command_texts) text += row.help;
    return text + help_closing;
}

// A name that has no row gets the usage of all commands, so usage_error_text can pass on whatever
// command it was given without checking it first.
std::string command_usage(const std::string& command) {
    const CommandText* row = command_text(command);
    return row ? "usage: tolvane-pack " + std::string(row->usage) : usage_text();
}

// Built from command_usage, so that the usage shown by COMMAND --help is the one shown after a
// usage error. A name without a row gets the whole help.
std::string command_help(const std::string& command) {
    const CommandText* row = command_text(command);
    return row ? command_usage(command) + "\n" + row->help + help_closing : help_text();
}

// Formats as printf does, into a string of exactly the length needed. It formats twice, first to
// measure and then to write, so no text is cut off by a fixed buffer. The compiler may not check
// the arguments against the format, so each must have exactly the type its conversion asks for,
// and strings must be passed as c_str().
std::string printed(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up args, which may not be read a second time; the writing pass needs
    // this copy, made before the first pass starts.
    va_copy(again, args);
    // With no buffer and size 0 nothing is written, and the result is the length without the
    // terminating zero, or a negative number when the formatting fails.
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A failed measurement gives an empty string; without the test the negative number would turn
    // into a huge size.
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The size passed counts one more than the string's length, since vsnprintf also writes a
    // terminating zero. That zero lands on the string's own terminator, so for a length of 4 five
    // bytes are written and the string still has four.
    if (size > 0) std::vsnprintf(&out[0], out.size() + 1, format, again);
    va_end(again);
    return out;
}

// The phrases follow a colon in skipped_node_text, so they start in lower case and have no full
// stop. `writing` changes only the words for the archive itself: a command that reads the archive
// is not writing it.
const char* skip_reason(SkipReason reason, bool writing) {
    switch (reason) {
        case SkipReason::symbolic_link: return "a symbolic link, which is not followed";
        case SkipReason::not_regular: return "not a regular file";
        case SkipReason::the_output: return writing ? "it is the archive being written" : "it is the archive";
        case SkipReason::temporary: return "it is a temporary file of the archive, left by a run cut short";
    }
    // Reached only by a value that no case above names. There is no default case, so that a
    // compiler that warns about unhandled enumerators can point to a newly added reason.
    return "";
}

// Puts the value for KEY in the place of each {KEY} in `text`, going over the text once. Values
// are appended without being looked at again, so a file whose name holds "{error}" keeps it in the
// message. Braces around a key that is not in `values` are copied as they are.
std::string fill(const char* text, const Values& values) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        // The nearest closing brace ends the key. Without one, close stays null and the brace is
        // an ordinary character.
        const char* close = *c == '{' ? std::strchr(c, '}') : nullptr;
        const std::string key = close ? std::string(c + 1, close) : std::string();
        // Null means that no key fits, which is kept apart from a key whose value is an empty
        // string: that one is replaced by nothing.
        const std::string* value = nullptr;
        for (const auto& [name, given] : values)
            if (close && key == name) value = &given;
        if (value) {
            out += *value;
            // The loop's own ++c then steps over the closing brace.
            c = close;
        } else {
            // Only this one character is copied, so the search goes on right after an opening
            // brace that began no key. In "{a{path}" the first brace gives the key "a{path", which
            // is unknown, and is copied with the "a"; then {path} is found and replaced.
            out.push_back(*c);
        }
    }
    return out;
}

namespace {

// One message of a failed create. The status alone chooses the row, except for bad_name, which has
// a row for each thing that can be wrong with a name.
struct CreateText {
    CreateStatus status;
    NameStatus name;  // read only for bad_name
    // The {KEY} places may use only the keys that create_failure_text puts into its values; fill
    // would show any other with its braces.
    const char* text;
};

// The first row that fits is used. For the rows other than bad_name the name status is a filler
// and is not compared. A status without a row gives an empty text, and report_create_failure then
// prints nothing.
constexpr CreateText create_texts[] = {
    {CreateStatus::directory_unreadable, NameStatus::ok, "cannot read directory {path} ({error})"},
    {CreateStatus::file_unreadable, NameStatus::ok, "cannot read {path} ({error})"},
    {CreateStatus::file_changed, NameStatus::ok, "{path} changed size while it was read"},
    {CreateStatus::file_replaced, NameStatus::ok,
     "{path} changed while it was packed: it is no longer a regular file"},
    {CreateStatus::output_not_a_file, NameStatus::ok,
     "cannot write {path}: it is {kind}; only a regular file is replaced"},
    {CreateStatus::output_exists, NameStatus::ok,
     "{path} exists: update puts an edited tree back into it; --force replaces it"},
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

namespace {

// What stands where an archive was to be written.
std::string output_kind_text(const CreateResult& r) {
    // The phrases bring their own article because they stand after "it is" in the row for
    // output_not_a_file.
    switch (r.output_kind) {
        case platform::NodeKind::symbolic_link:
            // The target is named only when it is known; an empty one would leave the sentence
            // ending in "to".
            return r.link_target.empty() ? "a symbolic link" : "a symbolic link to " + printable_name(r.link_target);
        case platform::NodeKind::directory: return "a directory";
        case platform::NodeKind::regular:
        case platform::NodeKind::other: break;
    }
    return "not a regular file";
}

}  // namespace

// Makes a path printable even when some of its bytes are no character in the current locale, which
// is the case that the not_convertible row reports. It goes through the path one character at a
// time, so a single bad byte is spelled out and the characters around it stay readable.
std::string shown_path(std::string_view path) {
    std::string out;
    // Only receives the result of the trial conversion below; its contents are not used.
    std::u16string units;
    for (std::size_t i = 0; i < path.size();) {
        // The loop moves on by this length, so it must be at least 1 or the loop would not end.
        const std::size_t length = platform::character_length(path.data() + i, path.size() - i);
        const auto byte = static_cast<unsigned char>(path[i]);
        // The conversion is tried only for a single byte of 0x80 or more. ASCII needs no trial,
        // and in a single-byte code page such a byte can be a proper letter, which then converts
        // and is shown as itself. A byte 0xE9 that does not convert becomes the four characters
        // \xE9.
        if (length == 1 && byte >= 0x80 && !platform::utf16_from_narrow(path.substr(i, 1), units))
            out += printed("\\x%02X", byte);
        else
            out += printable_name(path.substr(i, length));
        i += length;
    }
    return out;
}

// Finds the row for the result's status and fills in its places. The text has neither the
// program's name nor a newline; the callers add both with program_line.
std::string create_failure_text(const CreateResult& r) {
    for (const CreateText& row : create_texts) {
        // The name status is compared only for bad_name, since the other rows hold a filler there.
        if (row.status != r.status || (r.status == CreateStatus::bad_name && row.name != r.name_status))
            continue;
        // All the values are made for whichever row was found, including those that mean nothing
        // for its status, such as the error of a name that is too long. That does no harm, because
        // fill takes only those the row's text asks for.
        const Values values = {{"path", shown_path(r.path)},
                               {"error", platform::error_text(r.error)},
                               {"bytes", std::to_string(r.name.path.size())},
                               {"limit", std::to_string(output_path_limit)},
                               {"native", printable_name(native_path(r.name.path))},
                               {"size", std::to_string(r.size)},
                               {"field_limit", std::to_string(field_limit)},
                               {"kind", output_kind_text(r)}};
        return fill(row.text, values);
    }
    return "";
}

namespace {

// One message for an archive that could not be read as one, chosen by the status alone.
struct ArchiveText {
    ArchiveStatus status;
    const char* text;
};

// The three kinds of damage share one sentence and differ in what {damage} puts into it. A status
// without a row gives an empty text, which report_archive_failure takes for success, so a new
// failure status needs a row here.
constexpr ArchiveText archive_texts[] = {
    {ArchiveStatus::open_failed, "cannot open {archive} ({error})"},
    {ArchiveStatus::read_failed, "cannot read {archive} ({error})"},
    {ArchiveStatus::too_short, "{archive}: damaged archive: {damage}"},
    {ArchiveStatus::table_too_large, "{archive}: damaged archive: {damage}"},
    {ArchiveStatus::records_overrun, "{archive}: damaged archive: {damage}"},
    {ArchiveStatus::not_a_pak, "{archive}: not a .pak archive: {format}"},
    {ArchiveStatus::out_of_memory, "{archive}: out of memory"},
};

// What the file is instead. A zip's end and a tar's header are whole-file marks; the others
// are only known to start the file.
const char* format_text(ForeignFormat format) {
    // The phrases complete the sentence "not a .pak archive:" in the row for not_a_pak.
    switch (format) {
        case ForeignFormat::none: break;
        case ForeignFormat::zip: return "it is a zip archive";
        case ForeignFormat::tar: return "it is a tar archive";
        case ForeignFormat::seven_zip: return "it starts as a 7z archive";
        case ForeignFormat::rar: return "it starts as a rar archive";
        case ForeignFormat::gzip: return "it starts as a gzip file";
        case ForeignFormat::bzip2: return "it starts as a bzip2 file";
        case ForeignFormat::xz: return "it starts as an xz file";
    }
    return "";
}

}  // namespace

// One line for each bad name, each with the program's name in front, and then a line with their
// number and what to do. For three names it ends in "3 files cannot be packed under their names;
// nothing was written. Rename them, or leave them out with --exclude".
std::string bad_names_text(const CreateResult& r) {
    std::string text;
    for (const BadName& bad : r.bad_names) {
        // create_failure_text reads a whole result, so each name is put into a copy of it. The
        // copy keeps the status, which must be bad_name for the name status to choose the row.
        CreateResult one = r;
        one.path = bad.path;
        one.name = bad.name;
        // Must be set along with the name: the row is chosen by this field, not by the status
        // inside the name.
        one.name_status = bad.name.status;
        text += program_line(create_failure_text(one));
    }
    // Chooses singular or plural words for the closing line; it is another variable than the
    // copied result in the loop.
    const bool one = r.bad_names.size() == 1;
    return text + printed("tolvane-pack: %zu %s; nothing was written. Rename %s, or leave %s out with --exclude\n",
                          r.bad_names.size(),
                          one ? "file cannot be packed under its name" : "files cannot be packed under their names",
                          one ? "it" : "them", one ? "it" : "them");
}

// Works as create_failure_text does, with one value set for all rows. The archive's name goes in
// as the caller gave it.
std::string archive_failure_text(const std::string& archive, const InspectResult& r) {
    for (const ArchiveText& row : archive_texts) {
        if (row.status != r.status) continue;
        // tolvane's own words for a damaged directory.
        const DirectoryStatus damage = r.status == ArchiveStatus::too_short         ? DirectoryStatus::too_short
                                       : r.status == ArchiveStatus::table_too_large ? DirectoryStatus::table_too_large
                                                                                    : DirectoryStatus::records_overrun;
        // The damage is worked out for every status, and any status that is not one of the first
        // two named gets the words for records_overrun. For open_failed that is meaningless but
        // unseen, since its row has no {damage}.
        return fill(row.text, {{"archive", archive},
                               {"error", platform::error_text(r.error)},
                               {"damage", damage_text(damage)},
                               {"format", format_text(r.foreign)}});
    }
    return "";
}

namespace {

// Each row holds a state's word for the JSON listing, its mark for the plain listing, a longer
// sentence with places for entry_values, and a flag that is false for ok alone. The words are the
// "status" values of the JSON output, so changing one changes what programs reading it see. The
// row for ok must stay first, because state_text falls back to it.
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

}  // namespace

// The reference leads into the static table, so callers may keep it.
const StateText& state_text(EntryState state) {
    for (const StateText& row : state_texts)
        if (row.state == state) return row;
    // A state without a row is treated as ok, so a new EntryState needs its own row to be told
    // apart in the listings.
    return state_texts[0];
}

namespace {

// Why the entry is not written: under Windows' rules, the reason Windows has.
std::string reason_of(const EntryReport& e) {
    // The state outside_directory also covers names that Windows would not keep, which on_windows
    // tells apart. When it is none, the general reason for the state applies.
    if (e.state == EntryState::outside_directory && e.on_windows != ContainmentBreak::none)
        return containment_reason(e.on_windows);
    return verdict_reason(verdict_of(e.state), e.path);
}

}  // namespace

// The values for the places in a StateText's strings. Entries are counted from 0 inside the
// program and from 1 in what it shows, so an `other` of 2 reads "entry 3". An error of 0 means
// that no system call failed and the data simply stopped. {other} and {error} are filled in for
// every state but have a meaning only where the state's text uses them.
Values entry_values(const EntryReport& e) {
    return {{"reason", reason_of(e)},
            {"bytes", std::to_string(e.path.size())},
            {"limit", std::to_string(output_path_limit)},
            {"other", std::to_string(e.other + 1)},
            {"error", e.error ? platform::error_text(e.error) : std::string("the archive ended early")}};
}

// What follows the name in a listing row: nothing for an ordinary entry, otherwise one or two
// remarks in parentheses, each with two spaces before it. A duplicate whose `other` is 0 gets "
// (replaces entry 1)". The remark about tolvane.exe is added separately, so it can stand after the
// state's mark or alone.
std::string list_mark(const EntryReport& e) {
    const StateText& row = state_text(e.state);
    std::string mark;
    // A name Windows would not keep is not outside the directory: say what it is.
    if (e.state == EntryState::outside_directory && containment_break(e.path) != ContainmentBreak::outside)
        mark = "  (skipped: " + reason_of(e) + ")";
    else if (*row.mark)
        mark = "  (" + fill(row.mark, entry_values(e)) + ")";
    // A name the code page spells otherwise is the rule there, not news; one it skips is.
    if (e.ansi.kind == AnsiFate::skipped)
        mark += "  (tolvane.exe skips it: " + verdict_reason(e.ansi.verdict, e.ansi.spelling) + ")";
    return mark;
}

// Sums up in one line how many names the code page affects, and gives nothing when there are none.
// With 2 skipped and 1 respelt it says "would skip 2 names and write 1 name under another
// spelling"; a count of zero leaves its half out.
std::string ansi_fates_text(std::size_t skipped, std::size_t respelt) {
    if (skipped + respelt == 0) return "";
    // Still being empty when the second half is added tells that no names are skipped, and so that
    // no "and" is needed.
    std::string told;
    if (skipped > 0) told = "skip " + std::to_string(skipped) + (skipped == 1 ? " name" : " names");
    if (respelt > 0)
        told += (told.empty() ? "write " : " and write ") + std::to_string(respelt) +
                (respelt == 1 ? " name" : " names") +
                " under another spelling (\"+\" for characters the code page lacks)";
    return program_line("in this code page tolvane.exe would " + told + "; tolvane-pack.exe extract writes every "
                        "name as it is");
}

namespace {

// Names for the numbers that a bitmap's information header uses for its compression.
const char* compression_name(std::uint32_t compression) {
    switch (compression) {
        case 1: return "RLE8";
        case 2: return "RLE4";
        case 3: return "bit fields";
        case 4: return "JPEG";
        case 5: return "PNG";
    }
    // The caller then shows the number itself, so a value of 6 reads "compression 6".
    return nullptr;
}

}  // namespace

namespace {

// A bitmap whose header the reader reads as it is, but whose pixels it gives none of: its
// dimensions are the file's.
bool dimensions_hold(const ImageReport& image) {
    // These are the images that have a problem and a usable size at once. image_json gives both
    // for them, and image_column shows the size where other problems get a "?". A fault rules this
    // out, because the header is then not read as it was written.
    return image.fault == ImageFault::none && (image.status == bmp::DescribeStatus::unsupported_depth ||
                                               image.status == bmp::DescribeStatus::compressed);
}

// Width, height and bits per pixel, as in 640x480x24.
std::string dimensions(const bmp::BitmapDescription& d) {
    return std::to_string(d.width) + "x" + std::to_string(d.height) + "x" + std::to_string(d.bit_count);
}

}  // namespace

// Says why the reader cannot show the image properly, or gives an empty string when it can; the
// callers test for that. A fault is looked at before the status, so an image with a fault is
// reported even when its status is ok.
std::string image_problem(const ImageReport& image) {
    const bmp::BitmapDescription& d = image.description;
    // Used by both faults; a header_size of 12 gives "a 12-byte information header, which the
    // reader reads as one of 40 bytes".
    const std::string header = std::to_string(image.header_size) + "-byte information header";
    switch (image.fault) {
        case ImageFault::none: break;
        case ImageFault::short_header: return "a " + header + ", which the reader reads as one of 40 bytes";
        // Byte 54 is where the palette begins after a 14-byte file header and a 40-byte
        // information header. After one of 124 bytes it begins at 14 + 124 = 138 instead.
        case ImageFault::palette_elsewhere:
            return "its palette follows a " + header + ", and the reader takes it from byte 54";
    }
    switch (image.status) {
        case bmp::DescribeStatus::ok: return "";
        case bmp::DescribeStatus::too_short: return "not a bitmap file (shorter than its 54 header bytes)";
        case bmp::DescribeStatus::too_large: return "unsupported bitmap size";
        case bmp::DescribeStatus::pixels_missing: return "truncated bitmap (the file ends inside its pixel data)";
        case bmp::DescribeStatus::unsupported_depth:
            return "unsupported color depth (" + std::to_string(d.bit_count) + "-bit)";
        case bmp::DescribeStatus::compressed: {
            // Null for a number without a name, which is then shown as a number.
            const char* name = compression_name(d.compression);
            return std::string("compressed pixel data (") +
                   (name ? name : "compression " + std::to_string(d.compression)) + "), which the reader does not decode";
        }
    }
    return "";
}

// Gives one of three objects: size and error, error alone, or size and palette count. A reader of
// the JSON can therefore take a missing "error" to mean that the image is fine.
std::string image_json(const ImageReport& image) {
    const bmp::BitmapDescription& d = image.description;
    const std::string size = "\"width\": " + std::to_string(d.width) + ", \"height\": " + std::to_string(d.height) +
                             ", \"bits_per_pixel\": " + std::to_string(d.bit_count);
    const std::string problem = image_problem(image);
    // Must come before the general test for a problem: these images have one too, and would lose
    // their size there.
    if (dimensions_hold(image)) return "{" + size + ", \"error\": " + json_string_narrow(problem) + "}";
    // For the remaining problems the size is left out, as the header's numbers may not be the
    // file's.
    if (!problem.empty()) return "{\"error\": " + json_string_narrow(problem) + "}";
    return "{" + size + ", \"palette_count\": " + std::to_string(d.palette_count) + "}";
}

// A "-" stands for an entry that is no bitmap and a "?" for a bitmap whose size cannot be relied
// on; list_row_text gives the reason for the latter at the end of the row.
std::string image_column(const ImageReport& image) {
    if (!image.bitmap) return "-";
    if (dimensions_hold(image)) return dimensions(image.description);
    return image_problem(image).empty() ? dimensions(image.description) : "?";
}

// Several actions share a word, since the user sees the same result: both kinds of missing file
// leave their entry alone, and both "kept" actions leave a file out. change_text adds what sets
// them apart.
const char* action_word(UpdateAction action) {
    switch (action) {
        case UpdateAction::replaced: return "replaced";
        case UpdateAction::added: return "added";
        case UpdateAction::removed: return "removed";
        case UpdateAction::missing:
        case UpdateAction::kept_unextracted: return "missing";
        case UpdateAction::kept_older:
        case UpdateAction::kept_cut_off: return "kept";
    }
    return "";
}

// Gives the first reason that applies, from the most particular to the general state. The order
// matters because an entry can meet several of these conditions, and the state is looked at only
// when none of the special ones holds.
std::string why_unmatched(const UnmatchedEntry& e) {
    if (e.the_archive) return "it is the archive";
    // Any verdict other than written means that tolvane.exe passes the entry over. The spelling is
    // added because it is the name judged there, and it can differ from the entry's own.
    if (e.ansi_skip != Verdict::written)
        return "tolvane.exe skips it: " + verdict_reason(e.ansi_skip, e.ansi_spelling) + " (as " +
               printable_name(e.ansi_spelling) + ")";
    // Counted from 1, as the listings number the entries.
    const std::string other = std::to_string(e.other + 1);
    if (e.same_file) return "its path reaches the same file as entry " + other + "'s";
    switch (e.state) {
        // An ok entry has no reason of its own and ends in the empty text below.
        case EntryState::ok: break;
        case EntryState::name_too_long:
        case EntryState::outside_directory:
        case EntryState::payload_outside: return "tolvane skips it: " + verdict_reason(verdict_of(e.state), e.path);
        case EntryState::read_failed: return "its data is unreadable";
        case EntryState::bad_stream: return "its compressed data does not inflate";
        case EntryState::not_a_file_name:
        case EntryState::component_too_long: return "tolvane stops here: " + verdict_reason(verdict_of(e.state), e.path);
        case EntryState::path_conflict: return "a file and a directory of entry " + other + " share a path";
        case EntryState::duplicate: return "entry " + other + " has the same path";
        case EntryState::name_replaced: return "characters this locale's encoding lacks became \"+\"";
        case EntryState::name_cut: return "a zero character cuts its name short";
    }
    return "";
}

// Explains why an update was refused and what --force would do, or gives an empty text when it was
// not refused. Names are passed to printed as arguments and never as part of a format, so a
// percent sign in a path does no harm.
std::string refusal_text(const UpdateOptions& options, const UpdateResult& r) {
    const std::string archive = printable_name(options.archive), dir = printable_name(options.directory);
    // Joins a number with the right form of its noun, as in "1 entry" and "3 entries".
    const auto n = [](std::size_t count, const char* one, const char* many) {
        return std::to_string(count) + " " + (count == 1 ? one : many);
    };
    // The refusals offer --force, which also drops the entries whose folder is gone.
    const std::size_t forced_removals = r.removing + r.unextracted;
    switch (r.refusal) {
        case UpdateRefusal::none: break;
        case UpdateRefusal::no_file_of_archive: {
            // Lists only what would really happen: with 2 files to add and 5 entries to remove it
            // reads "add its 2 files and remove 5 entries", and a zero count drops its part.
            std::string would = r.adding > 0 ? "add its " + n(r.adding, "file", "files") : "";
            if (forced_removals > 0)
                would += (would.empty() ? "remove " : " and remove ") + n(forced_removals, "entry", "entries");
            // Both counts were zero, for example for an empty directory; the sentence still needs
            // a verb.
            if (would.empty()) would = "change nothing";
            return printed(
                         "tolvane-pack: %s holds none of %s's files; nothing written. Updating from it would %s: "
                         "name the directory %s was extracted to, or add --force to update from %s all the same\n",
                         dir.c_str(), archive.c_str(), would.c_str(), archive.c_str(), dir.c_str());
        }
        case UpdateRefusal::few_files_of_archive: {
            // The number of files to add is named here without a test for zero, as the sentence
            // has already spoken of them.
            std::string would = "add those " + n(r.adding, "file", "files");
            if (forced_removals > 0) would += " and remove " + n(forced_removals, "entry", "entries");
            // The arguments follow the sentence: files found out of those that could be matched,
            // then the files unknown to the archive. With 2 of 40 found and 3 unknown it reads
            // "holds only 2 of ARCHIVE's 40 files, and 3 files ARCHIVE does not hold".
            return printed("tolvane-pack: %s holds only %zu of %s's %zu files, and %s %s does not hold; nothing "
                           "written. Updating from it would %s: name the directory %s was extracted to, or add "
                           "--force to update from %s all the same\n",
                           dir.c_str(), r.found, archive.c_str(), r.matchable, n(r.adding, "file", "files").c_str(),
                           archive.c_str(), would.c_str(), archive.c_str(), dir.c_str());
        }
        case UpdateRefusal::removes_most:
            // The count takes in the entries under missing folders, because adding --force, as the
            // text offers, removes those too.
            return printed(
                         "tolvane-pack: --remove-missing would remove %zu of %s's %u entries, whose files are not "
                         "in %s; nothing written. Leave out --remove-missing to keep them, or add --force to "
                         "remove them\n",
                         forced_removals, archive.c_str(), r.old_entry_count, dir.c_str());
        case UpdateRefusal::would_stop: {
            const std::string file = printable_name(r.clash_path);
            // The index counts from 0 and the text from 1; the path is added so that the entry can
            // be recognised without a listing.
            const std::string entry = "entry " + std::to_string(r.clash_entry.index + 1) + " (" +
                                      printable_name(r.clash_entry.path) + ")";
            // When the entry's own file is gone, dropping the entry resolves the clash, so
            // --remove-missing is offered. Otherwise both are wanted and only the new file can
            // give way.
            const std::string choice =
                r.clash_entry_missing
                    ? "With --remove-missing " + entry + ", whose file is gone, is removed and " + file + " added"
                    : "Rename " + file + " or leave it out with --exclude";
            return printed(
                         "tolvane-pack: adding %s would make tolvane stop: a file and a directory of %s share a "
                         "path; nothing written. %s\n",
                         file.c_str(), entry.c_str(), choice.c_str());
        }
    }
    return "";
}

// Uses the action's number as the index, so the array needs a slot for each UpdateAction, and a
// new action needs the array to grow with it.
UpdateCounts count_changes(const UpdateResult& result) {
    UpdateCounts counts;
    for (const UpdateChange& change : result.changes) ++counts.of[static_cast<std::size_t>(change.action)];
    return counts;
}

// For an archive that was shorter than expected; there is no system error to name, so the reason
// is fixed.
std::string archive_ended_text(const std::string& archive) {
    return printed("tolvane-pack: cannot read %s (the archive ended early)\n", printable_name(archive).c_str());
}

// One line for one change. `path` is the file's side and `entry` the archive's, shown with the
// separators of this system; the two kept cases name both, because it is the entry that stays and
// the file that is passed over.
std::string change_text(const UpdateOptions& options, const UpdateChange& change) {
    const std::string path = printable_name(change.path), entry = printable_name(native_path(change.entry));
    switch (change.action) {
        case UpdateAction::kept_older:
            return printed("kept %s: %s is newer than %s\n", entry.c_str(), printable_name(options.archive).c_str(),
                           path.c_str());
        case UpdateAction::kept_cut_off:
            // The casts give %llu exactly the type it asks for, whichever integer type the two
            // sizes have. With 4096 and 10000 the line reads "holds only the first 4096 of 10000
            // bytes".
            return printed("kept %s: %s holds only the first %llu of %llu bytes, as an extraction that did not "
                           "finish leaves it\n",
                           entry.c_str(), path.c_str(), static_cast<unsigned long long>(change.held),
                           static_cast<unsigned long long>(change.whole));
        case UpdateAction::missing: return "missing " + path + " (its entry is kept)\n";
        case UpdateAction::kept_unextracted:
            return "missing " + path + " (its folder is missing too: its entry is kept)\n";
        case UpdateAction::replaced:
        case UpdateAction::added:
        case UpdateAction::removed: break;
    }
    // The plain cases need no explanation, so the word and the path are enough: "added" and the
    // file's path.
    return std::string(action_word(change.action)) + " " + path + "\n";
}

// One line in place of many for actions with too many entries to list. Replacements and additions
// give an empty text, since they are listed one by one whatever their number.
std::string collapsed_text(const UpdateOptions& options, UpdateAction action, std::size_t count) {
    const std::string dir = printable_name(options.directory), archive = printable_name(options.archive);
    // Used only for kept_unextracted, which has wording for a single entry; the other lines are
    // plural throughout and suit only counts above one.
    const bool one = count == 1;
    switch (action) {
        case UpdateAction::replaced:
        case UpdateAction::added: break;
        case UpdateAction::removed:
            return printed("%zu entries have no file in %s and are removed; -v lists them\n", count, dir.c_str());
        case UpdateAction::missing:
            return printed("%zu entries have no file in %s and are kept; -v lists them\n", count, dir.c_str());
        case UpdateAction::kept_unextracted:
            // Offers --force rather than -v, because that is what removes these entries. For one
            // entry it reads "1 entry under a folder DIR does not have is kept; --force removes
            // it".
            return printed("%zu %s %s does not have %s kept; --force removes %s\n", count,
                           one ? "entry under a folder" : "entries under folders", dir.c_str(), one ? "is" : "are",
                           one ? "it" : "them");
        case UpdateAction::kept_older:
            return printed("%zu entries are kept: %s is newer than their changed files; -v lists them\n", count,
                           archive.c_str());
        case UpdateAction::kept_cut_off:
            return printed("%zu entries are kept: their files hold only the first of their bytes, as an extraction "
                           "that did not finish leaves them; -v lists them\n",
                           count);
    }
    return "";
}

// For an entry that no file in the directory can stand for; the reason comes from why_unmatched.
std::string unmatched_text(const UnmatchedEntry& e) {
    return printed("kept entry %u (%s): %s\n", e.index + 1, printable_name(e.path).c_str(), why_unmatched(e).c_str());
}

// Names the file first and then the entry it is a copy of, so that the user can see which of the
// two spellings was left out.
std::string ansi_copy_text(const AnsiCopy& copy) {
    return printable_name(copy.path) + " is tolvane.exe's spelling of " + printable_name(native_path(copy.entry)) +
           "\n";
}

// The counted form of ansi_copy_text, worded for more than one file.
std::string ansi_copy_count_text(std::size_t count) {
    return printed("%zu files are tolvane.exe's spellings of entries whose own files are there, and are left out; "
                   "-v lists them\n",
                   count);
}

// The counted form of unmatched_text, also plural only.
std::string unmatched_count_text(std::size_t count) {
    return printed("%zu entries no file can stand for are kept as they are; -v lists them\n", count);
}

// The last line of an update. Only replaced, added and removed entries count as changes, so a run
// that did nothing but keep entries says "no changes".
std::string update_summary_text(const UpdateOptions& options, const UpdateResult& result, const UpdateCounts& c) {
    const std::string archive = printable_name(options.archive);
    // Tested before dry_run, so a dry run that finds nothing to do says the same as a real one.
    if (c.replaced() + c.added() + c.removed() == 0) return printed("%s: no changes\n", archive.c_str());
    if (options.dry_run)
        return printed("%s: would replace %zu, add %zu, remove %zu; nothing written\n", archive.c_str(), c.replaced(),
                       c.added(), c.removed());
    // The entry count is given only here, where the archive was really written.
    return printed("%s: replaced %zu, added %zu, removed %zu; %u entries\n", archive.c_str(), c.replaced(), c.added(),
                   c.removed(), result.entry_count);
}

// Tells how many files were passed over as cut short, and the option that puts them in. The verb
// and the pronoun follow the count: "1 file holds only the start of its entry, so it was not put
// in".
std::string cut_off_text(std::size_t cut_off) {
    const bool one = cut_off == 1;
    return printed("tolvane-pack: %zu %s, so %s not put in; --force puts such files in\n", cut_off,
                   one ? "file holds only the start of its entry" : "files hold only the start of their entries",
                   one ? "it was" : "they were");
}

// Like cut_off_text, but for files passed over because of their age, which another option lets in.
std::string older_text(const UpdateOptions& options, std::size_t older) {
    return printed("tolvane-pack: %zu %s older than %s, so %s not put in; --older puts such files in\n", older,
                   older == 1 ? "file differs from its entry but is" : "files differ from their entries but are",
                   printable_name(options.archive).c_str(), older == 1 ? "it was" : "they were");
}

// Opens the document and its "entries" array and leaves both open: json_entry_text supplies the
// elements, and the caller has to close the array and the object after the last one. PRIu64 is the
// right conversion for a 64-bit number on each platform, where a fixed %lu or %llu would not be.
std::string json_listing_head(const std::string& archive, const ArchiveDirectory& directory) {
    return printed("{\"archive\": %s, \"file_size\": %" PRIu64 ", \"entry_count\": %u, \"entries\": [",
                   json_string_narrow(archive).c_str(), directory.file_size, directory.trailer.entry_count);
}

// The headings match the widths in list_row_text: two number columns of 10, a method column of 10
// and, in the long listing, an image column of 14, with two spaces between them. A width changed
// there has to be changed here as well.
const char* list_head_text(bool long_listing) {
    return long_listing ? "    stored    unpacked  method      image           name\n"
                        : "    stored    unpacked  method      name\n";
}

// Shows the payload's length as the stored size, while json_entry_text gives both that and the
// record's own stored_size field. The name comes near the end, since its length varies and would
// push later columns out of line.
std::string list_row_text(const EntryReport& e, const ImageReport& image, bool long_listing) {
    const EntryRecord& r = e.record;
    const char* method = is_compressed(r) ? "compressed" : "stored";
    const std::string path = printable_name(native_path(e.path));
    if (!long_listing)
        return printed("%10u  %10u  %-10s  %s%s\n", payload_length(r), r.unpacked_size, method, path.c_str(),
                       list_mark(e).c_str());
    // An entry that is no bitmap has no image problem to tell, so its description is not looked
    // at.
    const std::string problem = image.bitmap ? image_problem(image) : "";
    // The problem is added even when the image column shows a size, as it does for a compressed
    // bitmap. The string built for the last argument lives until the whole call is finished, so
    // its c_str() is still valid while printed reads it.
    return printed("%10u  %10u  %-10s  %-14s  %s%s%s\n", payload_length(r), r.unpacked_size, method,
                   image_column(image).c_str(), path.c_str(), list_mark(e).c_str(),
                   problem.empty() ? "" : ("  (image: " + problem + ")").c_str());
}

// One element of the array that json_listing_head opened. The path is given twice: as text, and in
// path_hex as its exact bytes, which a reader can use when the text cannot carry them.
std::string json_entry_text(const EntryReport& e, const ImageReport& image) {
    const EntryRecord& r = e.record;
    // Index 0 brings no comma and each later one puts it in front, so the entries must be printed
    // in order and starting from the first.
    std::string line = e.index == 0 ? "\n    " : ",\n    ";
    // The index is given from 1, so that it agrees with "other" and with the numbers in the
    // messages.
    line += "{\"index\": " + std::to_string(e.index + 1) + ", \"data_offset\": " + std::to_string(r.data_offset) +
            ", \"stored_size\": " + std::to_string(r.stored_size) +
            ", \"unpacked_size\": " + std::to_string(r.unpacked_size) +
            ", \"payload_length\": " + std::to_string(payload_length(r)) +
            ", \"compressed\": " + (is_compressed(r) ? "true" : "false") +
            ", \"name\": " + json_string(decode_name(r)) +
            ", \"path\": " + json_string_narrow(native_path(e.path)) + ", \"path_hex\": \"" +
            hex_bytes(native_path(e.path)) + "\"" + ", \"status\": \"" + state_text(e.state).word + "\"";
    // Only these two states refer to a second entry; for the others the number would say nothing.
    if (e.state == EntryState::duplicate || e.state == EntryState::path_conflict)
        line += ", \"other\": " + std::to_string(e.other + 1);
    // An entry that is no bitmap has no "image" key at all, rather than one with an error.
    if (image.bitmap) line += ", \"image\": " + image_json(image);
    return line + "}";
}

// Expects a single line without a newline; for text of several lines with_program_name puts the
// name before each.
std::string program_line(const std::string& text) { return "tolvane-pack: " + text + "\n"; }

// Only the first line carries the program's name as a message; the usage follows as it is, with
// its own newline.
std::string usage_error_text(const std::string& problem, const std::string& command) {
    return program_line(problem) + command_usage(command);
}

// Used for files and directories passed over, which is a notice and not a failure.
std::string skipped_node_text(const SkippedNode& node, bool writing) {
    return program_line("skipped " + printable_name(node.path) + ": " + skip_reason(node.reason, writing));
}

// A notice given in advance: the archive still gets the name, and the text says what Windows will
// do with it.
std::string windows_skip_text(const WindowsSkip& skip) {
    return program_line("Windows will skip " + printable_name(skip.path) + ": " + containment_reason(skip.reason));
}

// Standard output has no path to name, so only the system's reason is added.
std::string stdout_write_failure_text(int error) {
    return program_line("cannot write standard output (" + platform::error_text(error) + ")");
}

// Says that the file was written after all, but holds the compressed bytes instead of the
// contents.
std::string written_as_stored_text(const OutputPath& path) {
    return program_line(printable_name(path) + ": its compressed data does not inflate; written as stored");
}

// Puts the program's name before every line of a text, also before an empty one. An empty text
// stays empty.
std::string with_program_name(const std::string& lines) {
    std::string out;
    for (std::size_t start = 0; start < lines.size();) {
        // Without a further newline find gives npos, and the minimum turns that into the end of
        // the text, so an unfinished last line is taken too and gets its newline.
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        out += "tolvane-pack: " + lines.substr(start, end - start) + "\n";
        // Steps over the newline. For "a\nb" the start goes 0, 2, 4 and the loop ends after two
        // lines; a text that ends in a newline stops exactly at its size and gives no extra line.
        start = end + 1;
    }
    return out;
}

// The general wording serves for all outcomes but one: an entry whose path really leaves a
// directory given by the user. Without such a directory, or when the name is refused only by
// Windows' rules, the general wording is right as well.
std::string extract_outcome_text(const EntryOutcome& outcome, const std::string& output_directory) {
    if (outcome.verdict != EntryVerdict::outside_directory || output_directory.empty() ||
        containment_break(outcome.path) != ContainmentBreak::outside)
        return with_program_name(outcome_text(outcome));
    // The directory the entry would leave is the one the user named.
    EntryOutcome told = outcome;
    // Changed in the copy alone, so that outcome_text does not report the skip in its own words;
    // the line added below does so with the directory's name.
    told.verdict = EntryVerdict::written;
    return with_program_name(outcome_text(told) + "Skipped " + printable_name(outcome.path) +
                             ": it would be written outside " + printable_name(output_directory) + "\n");
}

// The pattern is shown through printable_name, as paths are.
std::string unmatched_pattern_text(const std::string& pattern) {
    return program_line("no entry matches " + printable_name(pattern));
}

// Lists the existing files that were left alone, or only counts them when there are more than
// listed_one_by_one and -v was not given. Without any such files the text is empty.
std::string kept_files_text(const std::vector<std::string>& kept, bool verbose) {
    if (kept.empty()) return "";
    if (!verbose && kept.size() > listed_one_by_one)
        return printed("tolvane-pack: left %zu existing files as they were; -v lists them\n", kept.size());
    // Each name brings the newline before it, so the list follows the colon directly and the
    // format's own newline ends the last name.
    std::string names;
    for (const std::string& path : kept) names += "\n  " + printable_name(path);
    return printed("tolvane-pack: left %zu existing %s as %s:%s\n", kept.size(), kept.size() == 1 ? "file" : "files",
                   kept.size() == 1 ? "it was" : "they were", names.c_str());
}

// Says why writing entries to standard output stopped, with an empty text when it ran to the end.
std::string stream_stop_text(const StreamRun& run) {
    switch (run.stop) {
        case StreamStop::none: break;
        case StreamStop::terminal:
            // The run's total is an upper limit, hence "up to".
            return printed("tolvane-pack: standard output is a terminal: up to %llu bytes would be written to it; "
                           "redirect it to a file or a pipe\n",
                           static_cast<unsigned long long>(run.total));
        case StreamStop::write_failed: return stdout_write_failure_text(run.error);
        case StreamStop::partly_written:
            // Bytes already sent to standard output cannot be taken back, so the message warns
            // that what is there is incomplete.
            return program_line(printable_name(run.path) + ": could not read its data (" + read_error_text(run.error) +
                                "); standard output holds part of it");
    }
    return "";
}

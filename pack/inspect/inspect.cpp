// inspect.cpp - the extractor's walk, with every write replaced by a check.
#include "inspect.h"

#include <algorithm>
#include <cwctype>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "directory.h"
#include "entry_stream.h"
#include "platform.h"
#include "utf16.h"

namespace {

// Opens an archive, reads its directory and judges the entries in table order, handing a report on
// each to the caller's visitor. inspect_archive goes through walk and open_archive to
// inspect_directory, which holds the loop. There a record is judged on its own, then in test mode
// its payload is read, and last its path is set against those of earlier entries. The PathRegistry
// carries those paths from entry to entry, so the outcome depends on table order. A later step
// runs only while the ones before it found nothing wrong, so the first problem found is normally
// the one reported.
ArchiveStatus directory_status(platform::FileHandle archive, ArchiveDirectory& directory, int& error) {
    switch (read_directory(archive, directory)) {
        case DirectoryStatus::ok: return ArchiveStatus::ok;
        case DirectoryStatus::read_failed: error = directory.error; return ArchiveStatus::read_failed;
        case DirectoryStatus::too_short: return ArchiveStatus::too_short;
        case DirectoryStatus::table_too_large: return ArchiveStatus::table_too_large;
        case DirectoryStatus::records_overrun: return ArchiveStatus::records_overrun;
    }
    return ArchiveStatus::ok;
}

}  // namespace

ArchiveStatus open_archive(const std::string& path, platform::File& archive, ArchiveDirectory& directory,
                           int& error, ForeignFormat& foreign) {
    foreign = ForeignFormat::none;
    archive = platform::File(platform::open_for_reading(path));
    if (!archive.is_open()) {
        error = platform::last_error();
        return ArchiveStatus::open_failed;
    }
    const ArchiveStatus status = directory_status(archive.get(), directory, error);
    // A read failure is left out on purpose: it says nothing about the format, so its status and
    // error go back unchanged.
    const bool damaged = status == ArchiveStatus::too_short || status == ArchiveStatus::table_too_large ||
                         status == ArchiveStatus::records_overrun;
    const bool empty = status == ArchiveStatus::ok && directory.trailer.entry_count == 0 &&
                       directory.file_size > trailer_size;
    if (!damaged && !empty) return status;
    const std::int64_t size = platform::file_size(archive.get());
    if (size >= 0) foreign = foreign_format_of(archive.get(), static_cast<std::uint64_t>(size));
    // With no foreign marks the first status stands, so a file with zero entries and extra bytes
    // still comes back as ok.
    return foreign == ForeignFormat::none ? status : ArchiveStatus::not_a_pak;
}

namespace {

// A component as Windows tells names apart, foretold on another system: upper-cased one
// character for one, as the C library upper-cases them (NTFS's own table differs from it in a
// few characters at most).
std::string windows_component_key(const std::string& part) {
    std::u16string units;
    // A component that does not convert keeps its key as it is, so its letter case still counts.
    if (!platform::utf16_from_narrow(part, units)) return part;
    // A surrogate is half a character and has no upper case of its own. Characters written as
    // pairs therefore compare without folding case.
    for (char16_t& unit : units)
        if (!is_surrogate(unit)) unit = static_cast<char16_t>(std::towupper(unit));
    return platform::narrow_from_utf16(units.data(), units.size());
}

}  // namespace

// Two paths reach the same node exactly when their keys are equal.
std::vector<std::string> PathRegistry::keys_of(const std::vector<std::string>& parts) const {
    std::vector<std::string> keys;
    keys.reserve(parts.size());
    // The Windows key is built on top of this system's key, so names that are one file here stay
    // one under windows_too.
    for (const std::string& part : parts)
        keys.push_back(rules_ == NameRules::windows_too ? windows_component_key(platform::component_key(part))
                                                        : platform::component_key(part));
    return keys;
}

// Looks up each leading directory of the path among the files, then the whole path among
// directories and files. After entry 0 added "a/b", directories_ holds "a" and files_ holds "a/b":
// "a/b/c" conflicts because "a/b" is a file, "a" conflicts because it is a directory, and "a/b" is
// a duplicate, each with other = 0. The path needs at least one component, since back() is taken.
void PathRegistry::check(const std::vector<std::string>& path, EntryState& state, std::uint32_t& other) const {
    const std::vector<std::string> parts = keys_of(path);
    std::string key;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        key += parts[i];
        if (auto f = files_.find(key); f != files_.end()) {
            state = EntryState::path_conflict;
            other = f->second;
            return;
        }
        key += '/';
    }
    key += parts.back();
    if (auto d = directories_.find(key); d != directories_.end()) {
        state = EntryState::path_conflict;
        other = d->second;
    } else if (auto f = files_.find(key); f != files_.end()) {
        state = EntryState::duplicate;
        other = f->second;
    }
}

void PathRegistry::add(const std::vector<std::string>& path, std::uint32_t index) {
    const std::vector<std::string> parts = keys_of(path);
    std::string key;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        key += parts[i];
        // emplace keeps the index already there, so a conflict names the first entry that needed
        // the directory.
        directories_.emplace(key, index);
        key += '/';
    }
    // Assignment replaces the index, so a duplicate names the latest holder of the path: if
    // entries 2, 5 and 9 share one, 9 reports 5.
    files_[key + parts.back()] = index;
}

namespace {

// The result built here is returned only when opening fails; otherwise inspect_directory fills a
// new one. The archive stays open until the last visit is over.
InspectResult walk(const std::string& archive_path, InspectMode mode,
                   const std::function<void(const EntryReport&)>& visit,
                   const std::function<void(const InspectProgress&)>& progress, NameRules rules) {
    platform::File archive;
    ArchiveDirectory directory;
    InspectResult result;
    result.status = open_archive(archive_path, archive, directory, result.error, result.foreign);
    result.file_size = directory.file_size;
    if (result.status != ArchiveStatus::ok) return result;
    return inspect_directory(archive.get(), directory, mode, visit, progress, rules);
}

}  // namespace

namespace {

EntryState state_of(Verdict verdict) {
    switch (verdict) {
        case Verdict::written: break;
        case Verdict::name_too_long: return EntryState::name_too_long;
        case Verdict::outside_directory: return EntryState::outside_directory;
        case Verdict::payload_outside: return EntryState::payload_outside;
        case Verdict::not_a_file_name: return EntryState::not_a_file_name;
        case Verdict::component_too_long: return EntryState::component_too_long;
    }
    return EntryState::ok;
}

}  // namespace

// Inverts state_of by trying each refusing verdict, which keeps the pairing in one place. A state
// such as duplicate matches none and gives written. A new Verdict has to join this list as well as
// the switch, or its state would come back as written.
Verdict verdict_of(EntryState state) {
    for (Verdict verdict : {Verdict::name_too_long, Verdict::outside_directory, Verdict::payload_outside,
                            Verdict::not_a_file_name, Verdict::component_too_long})
        if (state_of(verdict) == state) return verdict;
    return Verdict::written;
}

namespace {

// Reads and inflates the entry as tolvane would, keeping none of its bytes; `advanced` hears
// of each piece.
void test_entry(platform::FileHandle file, EntryStream& stream, EntryReport& report, bool& inflate_failed,
                const std::function<void(std::size_t)>& advanced) {
    const StreamResult read = stream.run(
        file, report.record,
        [&](const unsigned char*, std::size_t size) {
            advanced(size);
            return true;
        },
        [] {});
    if (read.status != StreamStatus::ok) {
        report.state = EntryState::read_failed;
        report.error = read.error;
    }
    // A stored entry never sets this. After a failed read the flag has no effect, because place is
    // not called once the state is read_failed.
    inflate_failed = is_compressed(report.record) && !read.inflated;
}

}  // namespace

namespace {

// The entry as tolvane judges it on its own, before its path meets the earlier ones'.
Verdict judge(EntryReport& report, const ConvertedName& converted, std::uint64_t file_size, NameRules rules) {
    report.path = converted.path;
    Verdict verdict = judge_entry(report.record, converted, file_size);
    // The Windows fields are filled only for an entry this system would write, so the override
    // below can replace no verdict but written.
    if (verdict == Verdict::written) {
        const std::u16string name = decode_name(report.record);
        report.on_windows = windows_containment_break(name);
        report.ansi = ansi_fate(report.record, name, file_size);
    }
    if (report.on_windows != ContainmentBreak::none && rules == NameRules::windows_too)
        verdict = Verdict::outside_directory;
    report.state = state_of(verdict);
    return verdict;
}

// An entry tolvane would write, against the paths the earlier ones wrote; then what becomes of
// its bytes and its name.
void place(PathRegistry& registry, EntryReport& report, const ConvertedName& converted, bool inflate_failed) {
    bool names_a_file = false;
    const std::vector<std::string> parts = resolved_components(report.path, names_a_file);
    // The check has to come before add, or the entry would meet its own path and count as a
    // duplicate.
    registry.check(parts, report.state, report.other);
    if (stops_extraction(report.state)) return;
    registry.add(parts, report.index);
    // A failed inflation outranks duplicate, though other still names the earlier entry. A cut or
    // replaced name is reported only when the path is new, and cut wins when both apply.
    if (inflate_failed) report.state = EntryState::bad_stream;
    else if (report.state == EntryState::ok && converted.cut) report.state = EntryState::name_cut;
    else if (report.state == EntryState::ok && converted.replaced) report.state = EntryState::name_replaced;
}

}  // namespace

InspectResult inspect_directory(platform::FileHandle file, const ArchiveDirectory& directory,
                                InspectMode mode, const std::function<void(const EntryReport&)>& visit,
                                const std::function<void(const InspectProgress&)>& progress, NameRules rules) {
    InspectResult result;
    result.file_size = directory.file_size;
    const ArchiveTrailer trailer = directory.trailer;
    result.entry_count = trailer.entry_count;

    InspectProgress done{0, trailer.entry_count, 0, 0};
    // The total takes an extra pass over the table with its own cursor, made only when testing
    // with a listener.
    if (progress && mode == InspectMode::test) {
        RecordCursor sizes(directory);
        for (std::uint32_t index = 0; index < trailer.entry_count; ++index) done.bytes_total += extracted_size(sizes.next());
    }
    EntryStream stream;
    PathRegistry registry(rules);
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < trailer.entry_count; ++index) {
        done.entries_done = index;
        if (progress) progress(done);
        EntryReport report;
        report.index = index;
        report.record = cursor.next();
        const ConvertedName converted = convert_name(report.record);
        const Verdict verdict = judge(report, converted, directory.file_size, rules);

        bool inflate_failed = false;
        const std::uint64_t entry_start = done.bytes_done;
        if (verdict == Verdict::written && mode == InspectMode::test) {
            test_entry(file, stream, report, inflate_failed, [&](std::size_t size) {
                // Capped at the entry's end: if it starts at 1000 and extracts to 500, a piece of
                // 200 arriving at 1400 gives 1500, not 1600.
                done.bytes_done = std::min(done.bytes_done + size, entry_start + extracted_size(report.record));
                if (progress) progress(done);
            });
        }
        // Skipped, failed and unread entries also advance by their full size, as bytes_total
        // counts them too.
        done.bytes_done = entry_start + extracted_size(report.record);
        // An entry that was refused or could not be read claims no path, so later ones cannot
        // conflict with it.
        if (report.state == EntryState::ok) place(registry, report, converted, inflate_failed);
        // Counted after place, so duplicates and altered names are included; a Windows warning
        // alone is not.
        if (report.state != EntryState::ok) ++result.problems;
        visit(report);
    }
    done.entries_done = trailer.entry_count;
    // The loop reports at most entry_count - 1 entries done, so this call reports completion. For
    // an empty archive it is the only one.
    if (progress) progress(done);
    return result;
}

// Running out of memory becomes a status in a fresh result, so the counts gathered are lost while
// visits already made stand. Other exceptions, such as those from the callbacks, pass through.
InspectResult inspect_archive(const std::string& archive_path, InspectMode mode,
                              const std::function<void(const EntryReport&)>& visit,
                              const std::function<void(const InspectProgress&)>& progress, NameRules rules) {
    try {
        return walk(archive_path, mode, visit, progress, rules);
    } catch (const std::bad_alloc&) {
        InspectResult result;
        result.status = ArchiveStatus::out_of_memory;
        return result;
    }
}

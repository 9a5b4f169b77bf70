// inspect.cpp - the extractor's walk, with every write replaced by a check.
#include "inspect.h"

#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "directory.h"
#include "entry.h"
#include "platform.h"

// Judges an archive entry by entry as extraction would and writes nothing: inspect_archive calls
// walk, which opens the archive with open_archive and passes the parsed directory to
// inspect_directory. There each record's name is converted and checked, its payload is located and
// in test mode also loaded, and a path that passes is compared with those of earlier entries.
// PathRegistry carries that history from one entry to the next, so the verdict on an entry depends
// on the order of the records. Faults of an entry go to `visit` in its report, while faults of the
// archive itself end the run as an ArchiveStatus.
ArchiveStatus open_archive(const std::string& path, platform::File& archive,
                           ArchiveDirectory& directory, int& error) {
    archive = platform::File(platform::open_for_reading(path));
    if (!archive.is_open()) {
        error = platform::last_error();
        return ArchiveStatus::open_failed;
    }
    switch (read_directory(archive.get(), directory)) {
        case DirectoryStatus::ok: return ArchiveStatus::ok;
        case DirectoryStatus::read_failed: error = directory.error; return ArchiveStatus::read_failed;
        case DirectoryStatus::too_short: return ArchiveStatus::too_short;
        case DirectoryStatus::table_too_large: return ArchiveStatus::table_too_large;
        case DirectoryStatus::records_overrun: return ArchiveStatus::records_overrun;
    }
    // Each case above returns, so this line serves only a status that none of them names.
    return ArchiveStatus::ok;
}

// Splits at the separators and drops empty and "." pieces, so "a//./b" gives {a, b}; ".." is kept
// as a piece like any other. `names_a_file` looks at the text after the last separator alone:
// "a/b/" also gives {a, b}, but with false. When it is true, the result holds at least that last
// piece.
std::vector<std::string> resolved_components(const OutputPath& path, bool& names_a_file) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    };
    for (std::size_t position : separator_positions(path)) {
        take(position);
        start = position + 1;
    }
    std::string last = path.substr(start);
    names_a_file = !last.empty() && last != ".";
    take(path.size());
    return parts;
}

namespace {

// Which paths earlier entries have made files of, and which directories they needed.
class PathRegistry {
public:
    // Sets `state` and `other` when `parts` cannot become a file after the entries seen so far.
    void check(const std::vector<std::string>& parts, EntryState& state, std::uint32_t& other) const {
        // The key grows a component at a time: for a/b/c the loop looks up "a" and "a/b", and the
        // full path is left for after it. `parts` must not be empty, because its last element is
        // taken without a test.
        std::string key;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            key += parts[i];
            // An earlier entry made a file where this path needs a directory, as when "a" is
            // followed by "a/b".
            if (auto f = files_.find(key); f != files_.end()) {
                state = EntryState::path_conflict;
                other = f->second;
                return;
            }
            key += '/';
        }
        key += parts.back();
        // The reverse case: "a/b" came first and needed "a" as a directory, so "a" cannot become a
        // file.
        if (auto d = directories_.find(key); d != directories_.end()) {
            state = EntryState::path_conflict;
            other = d->second;
        } else if (auto f = files_.find(key); f != files_.end()) {
            state = EntryState::duplicate;
            other = f->second;
        }
    }

    void add(const std::vector<std::string>& parts, std::uint32_t index) {
        std::string key;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            key += parts[i];
            // emplace keeps the index already there, so a conflict names the first entry that
            // needed the directory.
            directories_.emplace(key, index);
            key += '/';
        }
        // Assignment replaces the index, so a later duplicate is reported against the latest entry
        // registered under this path.
        files_[key + parts.back()] = index;
    }

private:
    std::unordered_map<std::string, std::uint32_t> files_;
    std::unordered_map<std::string, std::uint32_t> directories_;
};

InspectResult walk(const std::string& archive_path, InspectMode mode,
                   const std::function<void(const EntryReport&)>& visit,
                   const std::function<void(const InspectProgress&)>& progress) {
    platform::File archive;
    ArchiveDirectory directory;
    InspectResult result;
    result.status = open_archive(archive_path, archive, directory, result.error);
    // Copied before the status is tested, so a failed result still carries the size that
    // read_directory left.
    result.file_size = directory.file_size;
    if (result.status != ArchiveStatus::ok) return result;
    return inspect_directory(archive.get(), directory, mode, visit, progress);
}

}  // namespace

// `directory` must have been read from `file` with status ok. `visit` is called once per record,
// in order, whatever the verdict; `progress` may be empty and is called before each record and
// once at the end, so three entries give 0, 1, 2 and 3 of 3.
InspectResult inspect_directory(platform::FileHandle file, const ArchiveDirectory& directory,
                                InspectMode mode, const std::function<void(const EntryReport&)>& visit,
                                const std::function<void(const InspectProgress&)>& progress) {
    InspectResult result;
    result.file_size = directory.file_size;
    const std::uint64_t file_size = directory.file_size;
    const ArchiveTrailer trailer = directory.trailer;
    result.entry_count = trailer.entry_count;

    EntryLoader loader;
    PathRegistry registry;
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < trailer.entry_count; ++index) {
        if (progress) progress({index, trailer.entry_count});
        EntryReport report;
        report.index = index;
        report.record = cursor.next();
        const ConvertedName converted = convert_name(report.record);
        report.path = converted.path;

        bool inflate_failed = false;
        // The first check that fails decides the state, and the later ones are not run. The
        // payload is loaded only after payload_inside has accepted its place in the file.
        if (!fits_output_path(report.path)) {
            report.state = EntryState::name_too_long;
        } else if (breaks_containment(report.path)) {
            report.state = EntryState::outside_directory;
        } else if (!payload_inside(report.record, file_size)) {
            report.state = EntryState::payload_outside;
        } else if (mode == InspectMode::test) {
            EntryOutput output;
            if (loader.load(file, file_size, report.record, output) == LoadStatus::ok) {
                // A stream that does not inflate is no read failure. It is only noted here,
                // because a path conflict found below takes precedence over it.
                inflate_failed = is_compressed(report.record) && !output.inflated;
            } else {
                report.state = EntryState::read_failed;
                report.error = loader.error();
            }
        }

        // Only entries without a fault so far reach the registry, so a rejected entry never causes
        // a conflict or duplicate for a later one.
        if (report.state == EntryState::ok) {
            bool names_a_file = false;
            std::vector<std::string> parts = resolved_components(report.path, names_a_file);
            bool too_long = false;
            for (const std::string& part : parts) too_long = too_long || platform::component_too_long(part);
            if (!names_a_file) {
                report.state = EntryState::not_a_file_name;
            } else if (too_long) {
                report.state = EntryState::component_too_long;
            } else {
                registry.check(parts, report.state, report.other);
                if (!stops_extraction(report.state)) {
                    registry.add(parts, index);
                    // One state has to stand for all findings: bad_stream replaces even a
                    // duplicate, while a cut or replaced name is told only when nothing else was
                    // found.
                    if (inflate_failed) report.state = EntryState::bad_stream;
                    else if (report.state == EntryState::ok && converted.cut) report.state = EntryState::name_cut;
                    else if (report.state == EntryState::ok && converted.replaced)
                        report.state = EntryState::name_replaced;
                }
            }
        }
        // Counts every state but ok, so a duplicate or a cut name is a problem too, even where
        // extraction goes on.
        if (report.state != EntryState::ok) ++result.problems;
        visit(report);
    }
    if (progress) progress({trailer.entry_count, trailer.entry_count});
    return result;
}


InspectResult inspect_archive(const std::string& archive_path, InspectMode mode,
                              const std::function<void(const EntryReport&)>& visit,
                              const std::function<void(const InspectProgress&)>& progress) {
    try {
        return walk(archive_path, mode, visit, progress);
    } catch (const std::bad_alloc&) {
        // A fresh result: the counts gathered before memory ran out are dropped, though `visit`
        // may already have been called for some entries.
        InspectResult result;
        result.status = ArchiveStatus::out_of_memory;
        return result;
    }
}

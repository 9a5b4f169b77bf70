// inspect.cpp - the extractor's walk, with every write replaced by a check.
#include "inspect.h"

#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "byte_order.h"
#include "entry.h"
#include "platform.h"

namespace {

class Archive {
public:
    explicit Archive(platform::FileHandle file) : file_(file) {}
    ~Archive() {
        if (file_ != platform::invalid_file) platform::close_file(file_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    platform::FileHandle file() const { return file_; }

private:
    platform::FileHandle file_;
};

// The components of a path as the file system resolves them: empty and "." components name
// nothing of their own.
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

// Which paths earlier entries have made files of, and which directories they needed.
class PathRegistry {
public:
    // Sets `state` and `other` when `parts` cannot become a file after the entries seen so far.
    void check(const std::vector<std::string>& parts, EntryState& state, std::uint32_t& other) const {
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

    void add(const std::vector<std::string>& parts, std::uint32_t index) {
        std::string key;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            key += parts[i];
            directories_.emplace(key, index);
            key += '/';
        }
        files_[key + parts.back()] = index;
    }

private:
    std::unordered_map<std::string, std::uint32_t> files_;
    std::unordered_map<std::string, std::uint32_t> directories_;
};

// Whether the extractor's path spells the whole stored name.
EntryState name_state(const EntryRecord& record) {
    std::u16string units;
    units.reserve(record.name_length);
    for (std::uint32_t i = 0; i < record.name_length; ++i) {
        char16_t unit = read_le16(record.name + 2 * i);
        if (unit == 0) return EntryState::name_cut;
        units.push_back(unit);
    }
    bool replaced = false;
    platform::narrow_from_utf16(units.data(), units.size(), replaced);
    return replaced ? EntryState::name_replaced : EntryState::ok;
}

InspectResult walk(const std::string& archive_path, InspectMode mode,
                   const std::function<void(const EntryReport&)>& visit,
                   const std::function<void(const InspectProgress&)>& progress) {
    InspectResult result;
    Archive archive(platform::open_for_reading(archive_path));
    const platform::FileHandle file = archive.file();
    if (file == platform::invalid_file) {
        result.status = ArchiveStatus::open_failed;
        result.error = platform::last_error();
        return result;
    }
    std::int64_t size = platform::file_size(file);
    if (size < 0) {
        result.status = ArchiveStatus::read_failed;
        result.error = platform::last_error();
        return result;
    }
    const std::uint64_t file_size = static_cast<std::uint64_t>(size);
    result.file_size = file_size;

    ArchiveTrailer trailer;
    if (file_size >= trailer_size) {
        unsigned char bytes[trailer_size];
        if (platform::read_at(file, file_size - trailer_size, bytes, trailer_size) !=
            static_cast<std::int64_t>(trailer_size)) {
            result.status = ArchiveStatus::read_failed;
            result.error = platform::last_error();
            return result;
        }
        trailer = decode_trailer(bytes);
    }
    switch (check_trailer(trailer, file_size)) {
        case DirectoryStatus::ok:
            break;
        case DirectoryStatus::too_short:
            result.status = ArchiveStatus::too_short;
            return result;
        default:
            result.status = ArchiveStatus::table_too_large;
            return result;
    }

    std::unique_ptr<unsigned char[]> table(new unsigned char[trailer.table_size]);
    if (platform::read_at(file, file_size - trailer_size - trailer.table_size, table.get(),
                          trailer.table_size) != static_cast<std::int64_t>(trailer.table_size)) {
        result.status = ArchiveStatus::read_failed;
        result.error = platform::last_error();
        return result;
    }
    if (check_table(table.get(), trailer.table_size, trailer.entry_count) != DirectoryStatus::ok) {
        result.status = ArchiveStatus::records_overrun;
        return result;
    }
    result.entry_count = trailer.entry_count;

    EntryLoader loader;
    PathRegistry registry;
    const unsigned char* cursor = table.get();
    for (std::uint32_t index = 0; index < trailer.entry_count; ++index) {
        if (progress) progress({index, trailer.entry_count});
        EntryReport report;
        report.index = index;
        report.record = decode_record(cursor);
        cursor += record_size(report.record);
        report.path = narrow_from_utf16(report.record.name,
                                        2 * static_cast<std::int64_t>(report.record.name_length));

        bool inflate_failed = false;
        if (!fits_output_path(report.path)) {
            report.state = EntryState::name_too_long;
        } else if (breaks_containment(report.path)) {
            report.state = EntryState::outside_directory;
        } else if (!payload_inside(report.record, file_size)) {
            report.state = EntryState::payload_outside;
        } else if (mode == InspectMode::test) {
            EntryOutput output;
            if (loader.load(file, file_size, report.record, output) == LoadStatus::ok) {
                inflate_failed = is_compressed(report.record) && !output.inflated;
            } else {
                report.state = EntryState::read_failed;
                report.error = loader.error();
            }
        }

        if (report.state == EntryState::ok) {
            bool names_a_file = false;
            std::vector<std::string> parts = resolved_components(report.path, names_a_file);
            if (!names_a_file) {
                report.state = EntryState::not_a_file_name;
            } else {
                registry.check(parts, report.state, report.other);
                if (!stops_extraction(report.state)) {
                    registry.add(parts, index);
                    if (inflate_failed) report.state = EntryState::bad_stream;
                    else if (report.state == EntryState::ok) report.state = name_state(report.record);
                }
            }
        }
        if (report.state != EntryState::ok) ++result.problems;
        visit(report);
    }
    if (progress) progress({trailer.entry_count, trailer.entry_count});
    return result;
}

}  // namespace

InspectResult inspect_archive(const std::string& archive_path, InspectMode mode,
                              const std::function<void(const EntryReport&)>& visit,
                              const std::function<void(const InspectProgress&)>& progress) {
    try {
        return walk(archive_path, mode, visit, progress);
    } catch (const std::bad_alloc&) {
        InspectResult result;
        result.status = ArchiveStatus::out_of_memory;
        return result;
    }
}

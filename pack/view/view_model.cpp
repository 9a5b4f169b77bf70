// view_model.cpp - the model of an archive for tolvane-pack view.
#include "view_model.h"

#include <unordered_map>

// Opens an archive and builds the model the view shows: its entries with their verdicts, and the
// folder tree their names imply. load_model stamps the open file, then turns each report from
// inspect_directory into an entry; place() finds its folder, and FolderIndex creates those not
// seen before. The top, folder 0, must exist before the first entry is placed, and count_below
// runs last because it needs every entry in its folder. stamp_of_path takes the same kind of stamp
// from a path, for comparison with a model's.
bool is_name_separator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

// Also false when the size, identity or time cannot be read; `stamp` may then be partly filled.
bool stamp_of_path(const std::string& path, FileStamp& stamp) {
    platform::File file(platform::open_for_reading(path));
    if (!file.is_open()) return false;
    stamp.size = platform::file_size(file.get());
    return platform::file_identity(file.get(), stamp.identity) &&
           platform::modification_time(file.get(), stamp.modified) && stamp.size >= 0;
}

namespace {

// Folders are keyed by their parent and one component.
class FolderIndex {
public:
    explicit FolderIndex(std::vector<ViewFolder>& folders) : folders_(folders) {}

    // Returns the id of the folder `name` in `parent`, creating it at first sight. `parent` must
    // already exist.
    std::uint32_t child(std::uint32_t parent, std::u16string_view name) {
        std::u16string key;
        key.reserve(name.size() + 2);
        // The parent's 32 bits take exactly two units at the front, so the same name under two
        // parents gives two keys, and no separator is needed.
        key.push_back(static_cast<char16_t>(parent & 0xFFFF));
        key.push_back(static_cast<char16_t>(parent >> 16));
        key.append(name);
        auto found = index_.find(key);
        if (found != index_.end()) return found->second;
        const auto id = static_cast<std::uint32_t>(folders_.size());
        ViewFolder folder;
        folder.name = std::u16string(name);
        folder.parent = parent;
        folders_.push_back(std::move(folder));
        // Looked up only after the push_back, which may move the folders.
        folders_[parent].folders.push_back(id);
        index_.emplace(std::move(key), id);
        return id;
    }

private:
    std::vector<ViewFolder>& folders_;
    std::unordered_map<std::u16string, std::uint32_t> index_;
};

// Puts the entry into the folder its name's components before the last make.
void place(ViewEntry& entry, FolderIndex& index) {
    const std::u16string& name = entry.name;
    std::uint32_t folder = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!is_name_separator(name[i])) continue;
        // An empty component makes no folder: "a//b" lands in "a", just as "a/b" does.
        if (i > start) folder = index.child(folder, std::u16string_view(name).substr(start, i - start));
        start = i + 1;
    }
    // A name that ends in a separator keeps its last component in view: "dir/" stays "dir/".
    if (start == name.size() && start > 0) {
        // Only the start of the shown part moves back: "dir/" has made the folder "dir" and is
        // listed inside it, with leaf 0 instead of 4.
        std::size_t back = name.size();
        while (back > 0 && is_name_separator(name[back - 1])) --back;
        while (back > 0 && !is_name_separator(name[back - 1])) --back;
        start = back;
    }
    entry.leaf = static_cast<std::uint32_t>(start);
    entry.folder = folder;
}

void count_below(ViewModel& model) {
    for (const ViewEntry& entry : model.entries) {
        const std::uint64_t bytes = extracted_size(entry.record);
        model.bytes += bytes;
        // Adds the entry to its folder and to each one above. The top is its own parent, so the
        // loop leaves after counting it, not before.
        for (std::uint32_t f = entry.folder;; f = model.folders[f].parent) {
            ++model.folders[f].entries_below;
            model.folders[f].bytes_below += bytes;
            if (f == 0) break;
        }
        if (skips_entry(verdict_of(entry.state))) ++model.skipped;
        if (model.stops_at < 0 && stops_extraction(entry.state)) model.stops_at = entry.index;
    }
}

}  // namespace

ModelResult load_model(const std::string& path) {
    ModelResult result;
    auto model = std::make_shared<ViewModel>();
    model->path = path;
    result.inspect.status =
        open_archive(path, model->file, model->directory, result.inspect.error, result.inspect.foreign);
    if (result.inspect.status != ArchiveStatus::ok) return result;
    // Taken from the open handle, not the path, so the stamp describes the file being read even if
    // the path is replaced meanwhile.
    if (!platform::file_identity(model->file.get(), model->stamp.identity) ||
        !platform::modification_time(model->file.get(), model->stamp.modified)) {
        result.inspect.status = ArchiveStatus::read_failed;
        result.inspect.error = platform::last_error();
        return result;
    }
    model->stamp.size = static_cast<std::int64_t>(model->directory.file_size);
    model->folders.emplace_back();
    model->entries.reserve(model->directory.trailer.entry_count);
    FolderIndex index(model->folders);
    result.inspect = inspect_directory(model->file.get(), model->directory, InspectMode::list, [&](const EntryReport& e) {
        ViewEntry entry;
        static_cast<EntryReport&>(entry) = e;
        entry.name = decode_name(e.record);
        place(entry, index);
        // Done before the move below, which empties the entry's name. Lists later use entry.index
        // as a position in model->entries.
        model->folders[entry.folder].entries.push_back(entry.index);
        model->entries.push_back(std::move(entry));
    });
    count_below(*model);
    result.model = std::move(model);
    return result;
}

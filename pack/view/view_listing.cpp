// view_listing.cpp - the summary and the pages of the list.
#include "view_listing.h"

#include <algorithm>
#include <map>

#include "entry_patterns.h"
#include "json.h"
#include "view_content.h"

// Turns a ViewModel into JSON for the page: a summary of the archive, and its list a slice at a
// time. list_rows settles the order as a vector of row numbers, and rows_json renders part of that
// vector, so one ordering can serve several pages as long as the model stays the same. A row
// number is an index into the model's entries or, with folder_row set, into its folders; the
// helpers test that bit before they index. Nothing here changes the model, and the verdict words
// come from ViewTexts.
std::string summary_json(const ViewModel& model, std::uint32_t generation, const ViewTexts& texts) {
    std::map<std::string, std::uint32_t> problems;
    // Keyed by word, so states that share a word are counted together, and the words come out in
    // alphabetical order.
    for (const ViewEntry& entry : model.entries)
        if (entry.state != EntryState::ok) ++problems[texts.word(entry.state)];
    std::string counts;
    for (const auto& [word, count] : problems)
        counts += (counts.empty() ? "" : ", ") + ("\"" + word + "\": ") + std::to_string(count);
    const std::uint32_t entries = static_cast<std::uint32_t>(model.entries.size());
    // Extraction ends at the entry it stops at: that one and every one after it are not written.
    std::uint32_t not_written = model.stops_at < 0 ? model.skipped : 0;
    if (model.stops_at >= 0) {
        // model.skipped also counts skips after the stop, which the subtraction below already
        // covers, so only those before it are counted here. With 10 entries, stops_at 6 and 2
        // skips before it, 2 + (10 - 6) = 6 are not written.
        for (std::int64_t i = 0; i < model.stops_at; ++i)
            if (skips_entry(verdict_of(model.entries[i].state))) ++not_written;
        not_written += entries - static_cast<std::uint32_t>(model.stops_at);
    }
    return "{\"generation\": " + std::to_string(generation) + ", \"archive\": " + json_string_narrow(model.path) +
           ", \"file_size\": " + std::to_string(model.file_size()) + ", \"entries\": " + std::to_string(entries) +
           ", \"bytes\": " + std::to_string(model.bytes) + ", \"skipped\": " + std::to_string(model.skipped) +
           ", \"stops_at\": " + std::to_string(model.stops_at) + ", \"not_written\": " + std::to_string(not_written) +
           ", \"problems\": {" + counts + "}}";
}

namespace {

// The view points into the model's strings, so the model must outlive it. `whole` is set for
// searches, whose rows come from different folders and need the full name.
std::u16string_view row_name(const ViewModel& model, std::uint32_t row, bool whole) {
    if (row & folder_row) return model.folders[row & ~folder_row].name;
    const ViewEntry& entry = model.entries[row];
    return whole ? std::u16string_view(entry.name) : std::u16string_view(entry.name).substr(entry.leaf);
}

// A folder weighs as much as everything below it, at any depth, so sorting by size compares whole
// subtrees.
std::uint64_t row_size(const ViewModel& model, std::uint32_t row) {
    if (row & folder_row) return model.folders[row & ~folder_row].bytes_below;
    return extracted_size(model.entries[row].record);
}

}  // namespace

// choice.folder must be a valid index into model.folders unless a pattern is given; it is not
// checked here.
std::vector<std::uint32_t> list_rows(const ViewModel& model, const ListChoice& choice) {
    std::vector<std::uint32_t> rows;
    const bool searching = !choice.pattern.empty();
    if (searching) {
        // A search runs over the entire table and yields no folder rows.
        for (const ViewEntry& entry : model.entries)
            if (pattern_matches(choice.pattern, entry.name)) rows.push_back(entry.index);
    } else {
        const ViewFolder& folder = model.folders[choice.folder];
        rows.reserve(folder.folders.size() + folder.entries.size());
        for (std::uint32_t id : folder.folders) rows.push_back(id | folder_row);
        rows.insert(rows.end(), folder.entries.begin(), folder.entries.end());
    }
    // Folders stay before entries; the table's order breaks ties.
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        // Tested before the direction is looked at, so folders lead in descending order too.
        if ((a & folder_row) != (b & folder_row)) return (a & folder_row) != 0;
        if (choice.order == ListOrder::name) {
            // Names compare by UTF-16 code unit, without regard to language or numbers: "B" comes
            // before "a", and "10" before "2".
            const auto x = row_name(model, a, searching), y = row_name(model, b, searching);
            // Descending swaps the operands instead of negating the result: equal rows still
            // compare as equal, which std::sort's family requires, and stable_sort leaves them in
            // table order.
            return choice.descending ? y < x : x < y;
        }
        const std::uint64_t x = row_size(model, a), y = row_size(model, b);
        return choice.descending ? y < x : x < y;
    };
    if (choice.order != ListOrder::table) {
        std::stable_sort(rows.begin(), rows.end(), before);
    } else if (choice.descending) {
        // Each group is reversed on its own to keep folders in front: f1 f2 e1 e2 e3 becomes f2 f1
        // e3 e2 e1. In a search the first group is empty.
        const auto entries = std::find_if(rows.begin(), rows.end(), [](std::uint32_t r) { return !(r & folder_row); });
        std::reverse(rows.begin(), entries);
        std::reverse(entries, rows.end());
    }
    return rows;
}

namespace {

// Climbs from the folder to the top, then writes the chain backwards. For folder 5 inside folder 2
// the ids come out as 0, 2, 5; for the top itself, only 0. The climb ends because a parent is
// always created before its child.
std::string folder_path_json(const ViewModel& model, std::uint32_t folder) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t f = folder; f != 0; f = model.folders[f].parent) chain.push_back(f);
    std::string json = "[{\"id\": 0, \"name\": \"\"}";
    for (auto f = chain.rbegin(); f != chain.rend(); ++f)
        json += ", {\"id\": " + std::to_string(*f) + ", \"name\": " + json_string(model.folders[*f].name) + "}";
    return json + "]";
}

// The first key tells the two kinds of row apart: "folder" carries a folder id without the bit,
// "index" an entry's place in the table.
std::string row_json(const ViewModel& model, std::uint32_t row, bool whole, const ViewTexts& texts) {
    if (row & folder_row) {
        const ViewFolder& folder = model.folders[row & ~folder_row];
        return "{\"folder\": " + std::to_string(row & ~folder_row) + ", \"name\": " + json_string(folder.name) +
               ", \"entries\": " + std::to_string(folder.entries_below) +
               ", \"size\": " + std::to_string(folder.bytes_below) + "}";
    }
    const ViewEntry& entry = model.entries[row];
    return "{\"index\": " + std::to_string(entry.index) + ", \"name\": " + json_string(std::u16string(row_name(model, row, whole))) +
           ", \"size\": " + std::to_string(extracted_size(entry.record)) +
           ", \"payload_length\": " + std::to_string(payload_length(entry.record)) +
           ", \"compressed\": " + (is_compressed(entry.record) ? "true" : "false") + ", \"status\": \"" +
           texts.word(entry.state) + "\", \"action\": \"" + action_of(entry.state) +
           "\", \"mark\": " + json_string_narrow(mark_words(texts, entry)) + "}";
}

}  // namespace

// `rows` must come from list_rows with the same model and choice, since the row numbers mean
// nothing in another model and the pattern decides whether full names are shown.
std::string rows_json(const ViewModel& model, const ListChoice& choice, const std::vector<std::uint32_t>& rows,
                      std::uint64_t offset, std::uint64_t count, std::uint32_t generation, const ViewTexts& texts) {
    const bool searching = !choice.pattern.empty();
    std::string json = "{\"generation\": " + std::to_string(generation) + ", \"total\": " +
                       std::to_string(rows.size()) + ", \"offset\": " + std::to_string(offset) +
                       ", \"path\": " + folder_path_json(model, searching ? 0 : choice.folder) + ", \"rows\": [";
    // The last page is cut short: 250 rows with offset 200 and count 100 give rows 200 to 249. An
    // offset at or past the end gives no rows, but still the total.
    const std::uint64_t end = std::min<std::uint64_t>(rows.size(), offset + count);
    for (std::uint64_t i = offset; i < end; ++i)
        json += (i == offset ? "" : ", ") + row_json(model, rows[i], searching, texts);
    return json + "]}";
}

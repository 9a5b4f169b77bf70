// naming.cpp - the entry names the files of a tree are packed under.
#include "source_tree.h"

#include "verdict.h"

namespace {

// Turns the path components of files into stored entry names and checks that extraction would give
// the same paths back. A name is joined in UTF-16, converted as the extractor would convert it,
// split again at its separators and compared with the original components. Splitting keeps empty
// parts, so n separators give n + 1 parts. name_files does this in file order and stops at the
// first refusal.
std::vector<std::string> split_at_separators(const OutputPath& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t position : separator_positions(path)) {
        parts.push_back(path.substr(start, position - start));
        start = position + 1;
    }
    parts.push_back(path.substr(start));
    return parts;
}

}  // namespace

EntryName make_entry_name(const std::vector<std::string>& components, char16_t separator) {
    EntryName name;
    std::u16string part;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) name.units.push_back(separator);
        // Components are widened one by one: in some encodings the byte of "\" reads as
        // another character, while the separator must stay a separator.
        if (!platform::utf16_from_narrow(components[i], part)) {
            name.status = NameStatus::not_convertible;
            return name;
        }
        name.units += part;
    }

    name.path = convert_name(name.units).path;

    // The first failing check decides the status. The comparison catches what the others let
    // through: a component that itself holds a separator comes back as two parts, and a character
    // changed by the conversion no longer matches.
    if (!fits_output_path(name.path)) name.status = NameStatus::too_long;
    else if (breaks_containment(name.path)) name.status = NameStatus::outside_directory;
    else if (split_at_separators(name.path) != components) name.status = NameStatus::altered;
    return name;
}

bool name_files(const std::string& directory, const std::vector<SourceFile>& files,
                char16_t separator, std::vector<EntryName>& names, CreateResult& result) {
    names.reserve(names.size() + files.size());
    for (const SourceFile& file : files) {
        names.push_back(make_entry_name(file.components, separator));
        if (names.back().status != NameStatus::ok) {
            result.bad_names.push_back({join(directory, file.relative), names.back()});
            continue;
        }
        const ContainmentBreak on_windows = windows_containment_break(names.back().units);
        if (on_windows != ContainmentBreak::none) result.windows_skips.push_back({join(directory, file.relative), on_windows});
        const AnsiFate ansi = ansi_fate(EntryRecord{}, names.back().units, 0);
        result.ansi_skipped += ansi.kind == AnsiFate::skipped;
        result.ansi_respelt += ansi.kind == AnsiFate::respelt;
    }
    if (result.bad_names.empty()) return true;
    // Nothing is written, so what would only have been packed is not warned of.
    result.windows_skips.clear();
    result.status = CreateStatus::bad_name;
    result.path = result.bad_names.front().path;
    result.name = result.bad_names.front().name;
    result.name_status = result.name.status;
    return false;
}


// names.cpp - entry-name conversion, the containment rule and directory creation.
#include "names.h"

#include <string_view>

#include "byte_order.h"
#include "platform.h"
#include "utf16.h"

// Turns an entry's stored UTF-16 name into a narrow path, judges whether that path may be written,
// and creates the directories it needs. Each conversion ends in convert_name on a view of units,
// which cuts at the first zero unit and leaves the encoding to the platform layer. Narrow paths
// are split by for_each_separator alone, so the containment rule, the native spelling and the
// directory creation agree on where a component ends. DirectoryCache adds state that lasts across
// entries: the prefixes already asked for and those it created.
OutputPath narrow_from_utf16(const void* source, std::int64_t byte_length) {
    const auto* bytes = static_cast<const unsigned char*>(source);
    std::u16string units;
    if (byte_length < 0) {
        // With a negative length nothing bounds the read except the zero unit, so the caller must
        // pass a terminated name.
        for (const unsigned char* p = bytes; read_le16(p) != 0; p += 2) units.push_back(read_le16(p));
    } else {
        // An odd last byte is dropped: 5 bytes give 2 units.
        std::uint64_t count = static_cast<std::uint64_t>(byte_length) / 2;
        units.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) units.push_back(read_le16(bytes + 2 * i));
    }
    return convert_name(units).path;
}

ConvertedName convert_name(std::u16string_view units) {
    ConvertedName name;
    // A zero unit at the very front leaves an empty path with `cut` set, which tells it from a
    // name that was empty to begin with.
    const std::size_t zero = units.find(u'\0');
    if (zero != std::u16string_view::npos) {
        units = units.substr(0, zero);
        name.cut = true;
    }
    name.path = platform::narrow_from_utf16(units.data(), units.size(), name.replaced);
    return name;
}

ConvertedName convert_name(const EntryRecord& record) { return convert_name(decode_name(record)); }

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Calls `visit` with ascending byte positions. A separator is tested for only at the first byte of
// a character, so a trailing byte equal to "\" is stepped over. The walk ends only because each
// step moves forward.
template <typename Visit>
void for_each_separator(const OutputPath& path, Visit visit) {
    std::size_t position = 0;
    while (position < path.size()) {
        if (is_separator(path[position])) {
            visit(position);
            position += 1;
        } else {
            position += platform::character_length(path.data() + position, path.size() - position);
        }
    }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

ContainmentBreak break_of(platform::ComponentProblem problem) {
    switch (problem) {
        case platform::ComponentProblem::none: break;
        case platform::ComponentProblem::reserved_name: return ContainmentBreak::reserved_name;
        case platform::ComponentProblem::bad_character: return ContainmentBreak::bad_character;
        case platform::ComponentProblem::trailing_dot_or_space: return ContainmentBreak::trailing_dot_or_space;
    }
    return ContainmentBreak::none;
}

ContainmentBreak component_break(std::string_view component) {
    // ".." is tested before the platform is asked, so it counts as outside whatever the platform
    // would say about its trailing dot.
    return component == ".." ? ContainmentBreak::outside : break_of(platform::component_problem(component));
}

}  // namespace

std::string printable_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // The bytes must be unsigned: as signed values those from 0x80 up would be negative, pass the
    // test for control bytes and be escaped. Byte 0x1B gives digits 1 and B, so "\x1B".
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {

std::string exact_name(std::u16string_view units) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit == u'\\' || unit == u'"') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit < 0x20 || unit == 0x7F) {
            out += "\\x";
            out += hex[unit >> 4];
            out += hex[unit & 0xF];
        } else if (unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            // A character shows as itself only where the encoding holds it exactly.
            const std::size_t length = is_surrogate_pair(units.data(), units.size(), i) ? 2 : 1;
            bool replaced = false;
            const std::string narrow = platform::narrow_from_utf16(units.data() + i, length, replaced);
            std::u16string back;
            // The conversion must also come back unchanged, because an encoding may substitute a
            // similar character without reporting it. Units 0x80 to 0x9F are control characters
            // and are always escaped.
            if (unit >= 0xA0 && !replaced && platform::utf16_from_narrow(narrow, back) &&
                back == units.substr(i, length)) {
                out += narrow;
                // The loop's own increment covers one unit, so this skips the second half of a
                // surrogate pair.
                i += length - 1;
                continue;
            }
            out += "\\u";
            // Four hex digits, highest first: 0x20AC gives 2, 0, A, C. For a pair only the first
            // unit is written here; the loop then reaches the second by itself.
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
        }
    }
    return out + '"';
}

}  // namespace

std::string shown_entry_name(const EntryRecord& record) {
    const std::u16string units = decode_name(record);
    const ConvertedName converted = convert_name(units);
    std::string shown = printable_name(converted.path);
    std::u16string back;
    // `replaced` needs no test of its own: a character that became "+" does not convert back to
    // the original unit, so the comparison catches it.
    if (converted.cut || !platform::utf16_from_narrow(converted.path, back) || back != units)
        shown += " (" + exact_name(units) + ")";
    return shown;
}

std::vector<std::size_t> separator_positions(const OutputPath& path) {
    std::vector<std::size_t> positions;
    for_each_separator(path, [&](std::size_t position) { positions.push_back(position); });
    return positions;
}

ContainmentBreak containment_break(const OutputPath& path) {
    if (path.empty()) return ContainmentBreak::none;
    if (is_separator(path[0])) return ContainmentBreak::outside;
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return ContainmentBreak::outside;

    // A ".." anywhere outweighs a name this file system would not keep.
    std::string_view view(path);
    std::size_t start = 0;
    ContainmentBreak broken = ContainmentBreak::none;
    const auto judge = [&](std::string_view component) {
        const ContainmentBreak found = component_break(component);
        // The first fault stays unless a later component is "..": a reserved name followed by ".."
        // ends as outside, while a reserved name followed by a bad character stays reserved_name.
        if (broken == ContainmentBreak::none || found == ContainmentBreak::outside) broken = found;
    };
    for_each_separator(path, [&](std::size_t position) {
        judge(view.substr(start, position - start));
        start = position + 1;
    });
    // The walk reports separators only, so the last component is judged here; without any
    // separator it is the whole path, and after a trailing one it is empty.
    judge(view.substr(start));
    return broken;
}

ContainmentBreak windows_containment_break(std::u16string_view name) {
    // Without a zero unit find returns npos, and substr then keeps the whole name.
    name = name.substr(0, name.find(u'\0'));
    const auto separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
    if (name.empty()) return ContainmentBreak::none;
    if (separator(name[0])) return ContainmentBreak::outside;
    // The range check must come before the narrowing cast, which would otherwise turn U+0141 into
    // 0x41, the letter A.
    if (name.size() >= 2 && name[0] < 0x80 && is_ascii_letter(static_cast<char>(name[0])) && name[1] == u':')
        return ContainmentBreak::outside;
    ContainmentBreak broken = ContainmentBreak::none;
    // `<=` lets an empty last component be judged too. For "a/" the starts are 0 and 2, and the
    // next one, 3, ends the loop.
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = start;
        while (end < name.size() && !separator(name[end])) ++end;
        const std::u16string_view component = name.substr(start, end - start);
        const ContainmentBreak found = component == u".." ? ContainmentBreak::outside
                                                          : break_of(platform::windows_component_problem(component));
        if (broken == ContainmentBreak::none || found == ContainmentBreak::outside) broken = found;
        start = end + 1;
    }
    return broken;
}

std::string native_path(const OutputPath& path) {
    std::string native = path;
    for_each_separator(path, [&](std::size_t position) {
        // One byte replaces one byte, so positions found in `path` also hold in the native
        // spelling; both ways of creating directories rely on this.
        native[position] = platform::native_separator(path[position]);
    });
    return native;
}

void ensure_parent_directories(const OutputPath& path) {
    std::string native = native_path(path);
    for_each_separator(path, [&](std::size_t position) {
        platform::make_directory(native.substr(0, position));
    });
}

void DirectoryCache::ensure_parent_directories(const OutputPath& path, const platform::OutputDirectory& output,
                                               std::vector<std::string>* made) {
    ensure_parent_directories(native_path(path), separator_positions(path), output, made);
}

void DirectoryCache::ensure_parent_directories(const std::string& native, const std::vector<std::size_t>& separators,
                                               const platform::OutputDirectory& output,
                                               std::vector<std::string>* made) {
    // Parents come before children, so once one prefix is known every shorter one is too.
    std::size_t first_new = separators.size();
    // Walks back from the longest prefix to the first known one. For "a/b/c/f" with only "a"
    // known, it stops at first_new 1, and the loop below asks for "a/b" and then "a/b/c".
    while (first_new > 0 && attempted_.count(native.substr(0, separators[first_new - 1])) == 0) {
        --first_new;
    }
    for (std::size_t i = first_new; i < separators.size(); ++i) {
        std::string directory = native.substr(0, separators[i]);
        if (output.make_directory(directory)) {
            made_.insert(directory);
            if (made) made->push_back(directory);
        }
        // Recorded whether or not the directory was created, so a failure is not retried until
        // forget(). The string is moved from here, so this has to stay its last use.
        attempted_.insert(std::move(directory));
    }
}

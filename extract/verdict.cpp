// verdict.cpp - the one judgement of an entry.
#include "verdict.h"

#include "platform.h"

// Judges an entry by a chain of checks in which the first failure decides, so a name both too long
// and outside the directory counts as too long. The path is split at its separators for the last
// two checks, and the same chain runs again on a name respelt in the ANSI code page. Reason texts
// are worked out afterwards from the verdict and the path alone.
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
    // For "a//b/." the parts are a and b, but the text after the last separator is ".", so
    // names_a_file is false; "a/./b" gives the same parts and true.
    std::string last = path.substr(start);
    names_a_file = !last.empty() && last != ".";
    take(path.size());
    return parts;
}

Verdict judge_entry(const EntryRecord& record, const ConvertedName& name, std::uint64_t archive_size,
                    const VerdictOptions& options) {
    if (!fits_output_path(name.path)) return Verdict::name_too_long;
    if (breaks_containment(name.path)) return Verdict::outside_directory;
    if (payload_length(record) != 0 && !payload_inside(record, archive_size)) return Verdict::payload_outside;
    bool names_a_file = false;
    const std::vector<std::string> parts = resolved_components(name.path, names_a_file);
    if (!names_a_file) return Verdict::not_a_file_name;
    auto too_long = options.component_too_long ? options.component_too_long : platform::component_too_long;
    for (const std::string& part : parts)
        if (too_long(part)) return Verdict::component_too_long;
    return Verdict::written;
}

AnsiFate ansi_fate(const EntryRecord& record, std::u16string_view units, std::uint64_t archive_size) {
    AnsiFate fate;
    // With no zero unit, find gives npos and substr keeps the whole name. On false, fate goes back
    // with its default kind and verdict, same and written.
    if (!platform::ansi_spelling(units.substr(0, units.find(u'\0')), fate.spelling)) return fate;
    ConvertedName spelt;
    spelt.path = fate.spelling;
    fate.verdict = judge_entry(record, spelt, archive_size);
    // Verdicts that stop a run count as skipped here too; fate.verdict tells them apart.
    fate.kind = fate.verdict == Verdict::written ? AnsiFate::respelt : AnsiFate::skipped;
    return fate;
}

std::string verdict_reason(Verdict verdict, const OutputPath& path) {
    switch (verdict) {
        case Verdict::written: break;
        case Verdict::name_too_long:
            return "its name needs " + std::to_string(path.size()) + " bytes, more than " +
                   std::to_string(output_path_limit);
        // The verdict does not carry which rule broke, so it is found again from `path`, which
        // must be the one judged.
        case Verdict::outside_directory: return containment_reason(containment_break(path));
        case Verdict::payload_outside: return "its data lies outside the archive";
        case Verdict::not_a_file_name: return "not a file name";
        case Verdict::component_too_long: return "a component of its name is longer than this file system takes";
    }
    return "";
}

std::string containment_reason(ContainmentBreak broken) {
    switch (broken) {
        case ContainmentBreak::reserved_name: return "it is a name Windows reserves";
        case ContainmentBreak::bad_character: return "it holds a character Windows does not allow";
        case ContainmentBreak::trailing_dot_or_space: return "a component ends in a dot or space";
        case ContainmentBreak::none:
        case ContainmentBreak::outside: break;
    }
    return "it would be written outside the current directory";
}

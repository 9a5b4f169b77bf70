// verdict.h - what tolvane does with one entry, decided from the entry alone.
//
// Every program that judges entries asks here: tolvane's walk before it opens an output, and
// tolvane-pack's list, test and update. What depends on other entries (two entries on one
// path, a file where another entry needs a directory) and on the payload's bytes is left to
// the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "names.h"

enum class Verdict {
    written,             // tolvane writes it
    name_too_long,       // skipped, and the run ends with status 1: the path exceeds output_path_limit
    outside_directory,   // skipped under the containment rule
    payload_outside,     // skipped, status 1: a non-empty payload reaching past the archive's end
    not_a_file_name,     // fatal: empty, or ends in a separator or "."; the open fails
    component_too_long,  // fatal: the file system cannot hold a component of the path
};

inline bool skips_entry(Verdict verdict) {
    return verdict == Verdict::name_too_long || verdict == Verdict::outside_directory ||
           verdict == Verdict::payload_outside;
}

inline bool stops_run(Verdict verdict) {
    return verdict == Verdict::not_a_file_name || verdict == Verdict::component_too_long;
}

struct VerdictOptions {
    // Whether the file system refuses a component of this length; the platform's by default.
    bool (*component_too_long)(std::string_view component) = nullptr;
};

// The checks in tolvane's order: the name's length, containment, the payload's place, then
// whether the path can name a file. An empty payload is an empty file wherever data_offset
// points: none of it is read.
Verdict judge_entry(const EntryRecord& record, const ConvertedName& name, std::uint64_t archive_size,
                    const VerdictOptions& options = {});

// What a program that converts names into the ANSI code page (tolvane.exe) makes of an entry
// whose name `units` (cut at its first zero unit) this process writes exactly, as judge_entry
// judges the name it spells: the same file, a file under another spelling ("+" for what the
// code page lacks, a near character for some), or none, skipped for `verdict`. Only Windows
// has a second spelling (platform::ansi_spelling).
struct AnsiFate {
    enum Kind { same, respelt, skipped } kind = same;
    Verdict verdict = Verdict::written;
    OutputPath spelling;  // in this process's narrow encoding, for respelt and skipped
};
AnsiFate ansi_fate(const EntryRecord& record, std::u16string_view units, std::uint64_t archive_size);

// Why tolvane skips or stops at an entry, in the words both programs use ("its data lies
// outside the archive"); empty for written. `path` is the entry's converted name.
std::string verdict_reason(Verdict verdict, const OutputPath& path);

// Why a name breaks containment, in the same words ("it is a name Windows reserves").
std::string containment_reason(ContainmentBreak broken);

// The components of a path as the file system resolves them: empty and "." components name
// nothing of their own. `names_a_file` is false when the last component is empty or ".".
std::vector<std::string> resolved_components(const OutputPath& path, bool& names_a_file);

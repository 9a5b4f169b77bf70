// collect.cpp - walking the tree: the regular files to pack and what is left out.
#include "source_tree.h"

#include <algorithm>
#include <cstring>

#include "path_patterns.h"
#include "temporary_names.h"

// Where the separator is "\", join("tree", "a/b") gives tree\a\b, and join("tree/", "a") gives
// tree/a, since a separator already at the end is kept and not doubled. Separators inside
// `directory` stay as typed. An empty `relative` returns `directory` unchanged, which is how the
// walk names its root.
std::string join(const std::string& directory, const std::string& relative) {
    const char separator = platform::preferred_separator();
    std::string path = directory;
    if (!path.empty() && !relative.empty() && path.back() != '/' && path.back() != separator) path += separator;
    for (char c : relative) path += c == '/' ? separator : c;
    return path;
}

namespace {

// Whether `path` reaches the archive being made, also through a link.
bool is_the_output(const std::string& path, const std::string& output) {
    // False when either identity cannot be had, for instance because no archive exists at `output`
    // yet.
    platform::FileIdentity file, archive;
    return platform::path_identity(path, file) && platform::path_identity(output, archive) && file == archive;
}

}  // namespace

// Symbolic links are never followed, so the walk stays inside the tree and cannot loop.
bool collect_files(const std::string& root, const std::string& output,
                   const std::vector<std::string>& exclude, std::vector<SourceFile>& files,
                   CreateResult& result, std::vector<std::string>* directories) {
    // The walk starts from one default SourceFile, whose empty components and empty relative path
    // stand for the root itself.
    std::vector<SourceFile> pending{{}};
    std::vector<platform::DirectoryNode> nodes;
    while (!pending.empty()) {
        SourceFile directory = std::move(pending.back());
        pending.pop_back();
        const std::string directory_path = join(root, directory.relative);
        // On failure the walk ends at once, leaving `files` and result.skipped partly filled and
        // unsorted.
        if (!platform::list_directory_below(root, directory.components, nodes)) {
            result.status = CreateStatus::directory_unreadable;
            result.path = directory_path;
            result.error = platform::last_error();
            return false;
        }
        for (platform::DirectoryNode& node : nodes) {
            // The copy brings the parent's components and relative path to extend; size and
            // identity are then overwritten with the node's own.
            SourceFile child = directory;
            child.components.push_back(node.name);
            child.relative = child.relative.empty() ? node.name : child.relative + "/" + node.name;
            child.size = node.size;
            child.identity = node.identity;
            child.identified = node.identified;
            // Tested before the kind, so an excluded directory is never pushed and nothing below
            // it is visited or reported.
            if (matches_any(exclude, child.relative)) continue;
            const std::string path = join(root, child.relative);
            switch (node.kind) {
                case platform::NodeKind::directory:
                    // The relative path has to be copied out before `child` is moved from on the
                    // next line.
                    if (directories) directories->push_back(child.relative);
                    pending.push_back(std::move(child));
                    break;
                case platform::NodeKind::regular:
                    if (is_the_output(path, output))
                        result.skipped.push_back({path, SkipReason::the_output});
                    else if (is_temporary_of(path, output))
                        result.skipped.push_back({path, SkipReason::temporary});
                    else
                        files.push_back(std::move(child));
                    break;
                case platform::NodeKind::symbolic_link:
                    result.skipped.push_back({path, SkipReason::symbolic_link});
                    break;
                case platform::NodeKind::other:
                    result.skipped.push_back({path, SkipReason::not_regular});
                    break;
            }
        }
    }
    // Directories are taken from the back of `pending` and nodes in the order they were listed, so
    // only this sort makes the result independent of the walk.
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
        return comes_before(a.relative, b.relative);
    });
    std::sort(result.skipped.begin(), result.skipped.end(),
              [](const SkippedNode& a, const SkippedNode& b) { return comes_before(a.path, b.path); });
    return true;
}

bool check_output(const std::string& output, bool replace, CreateResult& result) {
    platform::NodeKind kind;
    // Passes when no node is found at `output`, or when a regular file may be replaced. `replace`
    // does not help with any other kind, so below this line a regular file means that `replace`
    // was false.
    if (!platform::node_kind(output, kind) || (kind == platform::NodeKind::regular && replace)) return true;
    result.path = output;
    result.output_kind = kind;
    result.status = kind == platform::NodeKind::regular ? CreateStatus::output_exists : CreateStatus::output_not_a_file;
    // A link whose target cannot be read is still refused, with link_target left empty.
    if (kind == platform::NodeKind::symbolic_link && !platform::link_target(output, result.link_target))
        result.link_target.clear();
    return false;
}

bool comes_before(const std::string& a, const std::string& b) {
    std::size_t common = std::min(a.size(), b.size());
    // memcmp compares bytes as unsigned, so those from 0x80 up sort after ASCII even where char is
    // signed.
    int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
    // When one path begins the other, the shorter comes first: "ab" and "abc" agree over 2 bytes,
    // then 2 < 3 decides. Equal paths give false, as std::sort requires.
    return order != 0 ? order < 0 : a.size() < b.size();
}


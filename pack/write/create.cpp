// create.cpp - walking the tree, naming its files and writing them into a new archive.
#include "create.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "archive_writer.h"
#include "compress_pool.h"
#include "deflate.h"
#include "entry.h"
#include "path_patterns.h"

namespace {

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

// Reads the whole file a piece belongs to, for the rare payload that must be compressed in
// one go. False, with result's status set, when it cannot be read as it was opened.
bool read_whole(const PackedPiece& piece, ByteBuffer& buffer, CreateResult& result) {
    const auto size = static_cast<std::size_t>(piece.file_size);
    unsigned char* data = buffer.reserve(size);
    if (size == 0) return true;
    const std::int64_t got = platform::read_at(piece.source->file.get(), 0, data, size);
    if (got == static_cast<std::int64_t>(size)) return true;
    result.status = got < 0 ? CreateStatus::file_unreadable : CreateStatus::file_changed;
    result.error = got < 0 ? platform::last_error() : 0;
    return false;
}

}  // namespace

bool write_files(const FileBatch& batch, ArchiveWriter& writer, CreateResult& result,
                 const std::function<void(const CreateProgress&)>& progress) {
    const CreateOptions& options = batch.options;
    const std::vector<SourceFile>& files = batch.files;
    const std::vector<EntryName>& names = batch.names;
    auto level_of = [&](std::size_t i) {
        return options.level == 0 || matches_any(options.store, files[i].relative) ? store_only : options.level;
    };
    auto must_compress = [&](std::size_t i) { return i < batch.keep_compressed.size() && batch.keep_compressed[i]; };
    auto compress_level = [&](std::size_t i) { return level_of(i) == store_only ? 0 : level_of(i); };
    CompressPool pool(options.directory, files, level_of, options.threads);
    CreateProgress done{0, files.size()};
    std::uint64_t start = 0;
    std::uint32_t adler = 1;
    PayloadPacker packer;
    ByteBuffer whole;
    while (std::unique_ptr<PackedPiece> piece = pool.next()) {
        if (piece->failed) {
            result.status = piece->failure.status;
            result.path = piece->failure.path;
            result.error = piece->failure.error;
            result.size = piece->failure.size;
            result.skip_reason = piece->failure.skip_reason;
            return false;
        }
        const std::u16string& name = names[piece->file].units;
        result.path = join(options.directory, files[piece->file].relative);
        const auto size = static_cast<std::uint32_t>(piece->file_size);
        WriteStatus status = WriteStatus::ok;
        if (piece->first) {
            if (progress) progress(done);
            start = writer.size();
            if (check_entry_fits(start, size, size) != FitStatus::ok) {
                result.status = CreateStatus::archive_too_large;
                return false;
            }
        }
        if (piece->whole && piece->compressed) {
            const auto n = static_cast<std::uint32_t>(piece->size);
            status = writer.add(name, {piece->packer.data(), piece->size, n, size, true});
        } else if (piece->whole && must_compress(piece->file)) {
            if (!read_whole(*piece, whole, result)) return false;
            status = writer.add(name, packer.compress(whole.data(), size, compress_level(piece->file)));
        } else if (piece->whole && piece->size > 0) {
            status = writer.add(name, {piece->bytes.data(), piece->size, size, size, false});
        } else if (piece->whole) {
            status = writer.copy_stored(piece->source->file.get(), size, name);
        } else {
            if (piece->first) {
                unsigned char header[2];
                piece_stream_header(level_of(piece->file), header);
                status = writer.append(header, sizeof header);
                adler = 1;
            }
            adler = adler32_join(adler, piece->adler, piece->length);
            if (status == WriteStatus::ok) status = writer.append(piece->bytes.data(), piece->size);
            if (status == WriteStatus::ok && piece->last) {
                unsigned char check[4];
                piece_stream_trailer(adler, check);
                status = writer.append(check, sizeof check);
                const std::uint64_t stream = writer.size() - start;
                // Stored unless smaller, as for whole files; one that must stay compressed is
                // only made again when its length would read as stored.
                if (status == WriteStatus::ok && must_compress(piece->file) && stream == size) {
                    status = writer.rewind(start);
                    if (status == WriteStatus::ok && !read_whole(*piece, whole, result)) return false;
                    if (status == WriteStatus::ok)
                        status = writer.add(name, packer.compress(whole.data(), size, compress_level(piece->file)));
                } else if (status == WriteStatus::ok && stream >= size && !must_compress(piece->file)) {
                    status = writer.rewind(start);
                    if (status == WriteStatus::ok) status = writer.copy_stored(piece->source->file.get(), size, name);
                } else if (status == WriteStatus::ok) {
                    status = writer.record_entry(start, static_cast<std::uint32_t>(stream), size, name);
                }
            }
        }
        if (status == WriteStatus::read_failed) {
            result.status = writer.copy_status() == platform::CopyStatus::source_ended ? CreateStatus::file_changed
                                                                                       : CreateStatus::file_unreadable;
            result.error = writer.error();
            return false;
        }
        if (!note_write(status, writer.error(), options.output, result)) return false;
        if (piece->last) ++done.files_done;
    }
    if (progress) progress(done);
    return true;
}

namespace {

CreateResult write_archive(const CreateOptions& options, const std::vector<SourceFile>& files,
                           const std::vector<EntryName>& names, CreateResult result,
                           const std::function<void(const CreateProgress&)>& progress) {
    TemporaryArchive out;
    if (!out.open(options.output)) {
        note_write(WriteStatus::write_failed, out.error(), options.output, result);
        return result;
    }
    ArchiveWriter writer(out.get());
    try {
        if (!write_files({options, files, names}, writer, result, progress)) return result;
    } catch (const std::bad_alloc&) {
        result.status = CreateStatus::out_of_memory;
        return result;
    }
    const WriteStatus status = writer.finish();
    if (!note_write(status, writer.error(), options.output, result)) return result;
    if (!out.commit()) {
        note_write(WriteStatus::write_failed, out.error(), options.output, result);
        return result;
    }
    result.path = options.output;
    result.entry_count = writer.entry_count();
    result.archive_size = writer.size();
    return result;
}

}  // namespace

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
    platform::FileIdentity file, archive;
    return platform::path_identity(path, file) && platform::path_identity(output, archive) && file == archive;
}

}  // namespace

// Symbolic links are never followed, so the walk stays inside the tree and cannot loop.
bool collect_files(const std::string& root, const std::string& output,
                   const std::vector<std::string>& exclude, std::vector<SourceFile>& files,
                   CreateResult& result) {
    std::vector<SourceFile> pending{{}};
    std::vector<platform::DirectoryNode> nodes;
    while (!pending.empty()) {
        SourceFile directory = std::move(pending.back());
        pending.pop_back();
        const std::string directory_path = join(root, directory.relative);
        if (!platform::list_directory_below(root, directory.components, nodes)) {
            result.status = CreateStatus::directory_unreadable;
            result.path = directory_path;
            result.error = platform::last_error();
            return false;
        }
        for (platform::DirectoryNode& node : nodes) {
            SourceFile child = directory;
            child.components.push_back(node.name);
            child.relative = child.relative.empty() ? node.name : child.relative + "/" + node.name;
            child.size = node.size;
            child.identity = node.identity;
            child.identified = node.identified;
            if (matches_any(exclude, child.relative)) continue;
            const std::string path = join(root, child.relative);
            switch (node.kind) {
                case platform::NodeKind::directory:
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
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
        return comes_before(a.relative, b.relative);
    });
    std::sort(result.skipped.begin(), result.skipped.end(),
              [](const SkippedNode& a, const SkippedNode& b) { return comes_before(a.path, b.path); });
    return true;
}

platform::FileHandle open_source(const std::string& root, const SourceFile& source, CreateResult& result) {
    platform::NodeKind kind;
    platform::FileHandle file = platform::open_regular_below(root, source.components, kind);
    result.path = join(root, source.relative);
    if (file != platform::invalid_file) return file;
    if (kind == platform::NodeKind::regular) {
        result.status = CreateStatus::file_unreadable;
        result.error = platform::last_error();
    } else {
        result.status = CreateStatus::file_replaced;
        result.skip_reason = kind == platform::NodeKind::symbolic_link ? SkipReason::symbolic_link
                                                                       : SkipReason::not_regular;
    }
    return file;
}

bool read_source(const std::string& root, const SourceFile& source, ByteBuffer& buffer,
                 std::size_t& size, CreateResult& result) {
    platform::File file(open_source(root, source, result));
    if (!file.is_open()) return false;
    std::int64_t length = platform::file_size(file.get());
    if (length < 0) {
        result.status = CreateStatus::file_unreadable;
        result.error = platform::last_error();
        return false;
    }
    if (static_cast<std::uint64_t>(length) > field_limit) {
        result.status = CreateStatus::file_too_large;
        result.size = static_cast<std::uint64_t>(length);
        return false;
    }
    size = static_cast<std::size_t>(length);
    unsigned char* data = buffer.reserve(size);
    if (size == 0) return true;
    std::int64_t got = platform::read_at(file.get(), 0, data, size);
    if (got < 0) {
        result.status = CreateStatus::file_unreadable;
        result.error = platform::last_error();
        return false;
    }
    if (static_cast<std::size_t>(got) != size) {
        result.status = CreateStatus::file_changed;
        return false;
    }
    return true;
}

bool check_output(const std::string& output, CreateResult& result) {
    platform::NodeKind kind;
    if (!platform::node_kind(output, kind) || kind == platform::NodeKind::regular) return true;
    // A directory is left to the rename, which refuses it with the system's own reason.
    if (kind == platform::NodeKind::directory) return true;
    result.status = CreateStatus::output_not_a_file;
    result.path = output;
    result.skip_reason = kind == platform::NodeKind::symbolic_link ? SkipReason::symbolic_link
                                                                   : SkipReason::not_regular;
    return false;
}

bool note_write(WriteStatus status, int error, const std::string& output, CreateResult& result) {
    switch (status) {
        case WriteStatus::ok:
            return true;
        case WriteStatus::write_failed:
        case WriteStatus::read_failed:
            result.status = CreateStatus::output_failed;
            result.path = output;
            result.error = error;
            break;
        case WriteStatus::offset_too_large:
            result.status = CreateStatus::archive_too_large;
            break;
        case WriteStatus::table_too_large:
            result.status = CreateStatus::table_too_large;
            break;
    }
    return false;
}

bool comes_before(const std::string& a, const std::string& b) {
    std::size_t common = std::min(a.size(), b.size());
    int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
    return order != 0 ? order < 0 : a.size() < b.size();
}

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
            result.status = CreateStatus::bad_name;
            result.path = join(directory, file.relative);
            result.name_status = names.back().status;
            result.name = names.back();
            return false;
        }
        const ContainmentBreak on_windows = windows_containment_break(names.back().units);
        if (on_windows != ContainmentBreak::none) result.windows_skips.push_back({join(directory, file.relative), on_windows});
    }
    return true;
}

CreateResult create_archive(const CreateOptions& options,
                            const std::function<void(const CreateProgress&)>& progress) {
    CreateResult result;
    if (!check_output(options.output, result)) return result;
    std::vector<SourceFile> files;
    if (!collect_files(options.directory, options.output, options.exclude, files, result)) return result;
    std::vector<EntryName> names;
    if (!name_files(options.directory, files, options.separator, names, result)) return result;
    return write_archive(options, files, names, std::move(result), progress);
}

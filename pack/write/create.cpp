// create.cpp - writing the files of a tree into a new archive.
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
    std::unique_ptr<TaskPool> own_threads;
    if (!batch.threads) own_threads = std::make_unique<TaskPool>(options.threads);
    CompressPool pool(options.directory, files, level_of, batch.threads ? *batch.threads : *own_threads);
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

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
    // An empty file succeeds here without touching its source.
    if (size == 0) return true;
    const std::int64_t got = platform::read_at(piece.source->file.get(), 0, data, size);
    if (got == static_cast<std::int64_t>(size)) return true;
    // A negative count is a read error. A short one, say 900 bytes of an expected 1000, means the
    // file shrank after it was opened, so no system error goes with it.
    result.status = got < 0 ? CreateStatus::file_unreadable : CreateStatus::file_changed;
    result.error = got < 0 ? platform::last_error() : 0;
    return false;
}

}  // namespace

namespace {

// Writes the pieces of a batch as the pool hands them back: whole files as entries, pieces
// of a large file into one stream that becomes its entry after its last piece.
class BatchWriter {
public:
    BatchWriter(const FileBatch& batch, ArchiveWriter& writer, CreateResult& result)
        : batch_(batch), options_(batch.options), writer_(writer), result_(result) {}

    // Level 0 and a match in the store patterns both come out as store_only. The pool asks this
    // before compressing and the writer asks again later, so the answer must stay the same for the
    // whole batch.
    int level_of(std::size_t i) const {
        return options_.level == 0 || matches_any(options_.store, batch_.files[i].relative) ? store_only
                                                                                            : options_.level;
    }

    // False, with the result's status set, at a failure.
    bool write(PackedPiece& piece) {
        if (piece.failed) return take_failure(piece.failure);
        // Set before any work, so a failure below names the source file; note_write puts the
        // output path in its place when writing is what failed.
        result_.path = join(options_.directory, batch_.files[piece.file].relative);
        const auto size = static_cast<std::uint32_t>(piece.file_size);
        // Later pieces of a large file append to the same entry, so its start is taken and its fit
        // checked once. The check uses the uncompressed size, which is what the entry takes when
        // it ends up stored.
        if (piece.first) {
            start_ = writer_.size();
            if (check_entry_fits(start_, size, size) != FitStatus::ok) {
                result_.status = CreateStatus::archive_too_large;
                return false;
            }
        }
        WriteStatus status = WriteStatus::ok;
        // The helpers return false only when result_ already holds the failure. An outcome of the
        // writer comes back as true with `status` set, and is turned into a result below.
        if (!(piece.whole ? whole_file(piece, status) : piece_of_file(piece, status))) return false;
        // Handled before note_write, which would blame the output: here the file being copied
        // failed, or ended before its expected size.
        if (status == WriteStatus::read_failed) {
            result_.status = writer_.copy_status() == platform::CopyStatus::source_ended
                                 ? CreateStatus::file_changed
                                 : CreateStatus::file_unreadable;
            result_.error = writer_.error();
            return false;
        }
        return note_write(status, writer_.error(), options_.output, result_);
    }

private:
    bool take_failure(const CreateResult& failure) {
        result_.status = failure.status;
        result_.path = failure.path;
        result_.error = failure.error;
        result_.size = failure.size;
        result_.skip_reason = failure.skip_reason;
        return false;
    }

    bool must_compress(std::size_t i) const {
        return i < batch_.keep_compressed.size() && batch_.keep_compressed[i];
    }
    // A file matching the store patterns can still be required to come out compressed; it then
    // gets level 0, since store_only stands for no compression at all.
    int compress_level(std::size_t i) const { return level_of(i) == store_only ? 0 : level_of(i); }
    const std::u16string& name_of(const PackedPiece& piece) const { return batch_.names[piece.file].units; }

    // Compressed afresh, from the whole file, however little it shrinks.
    bool compress_again(PackedPiece& piece, WriteStatus& status) {
        if (!read_whole(piece, whole_, result_)) return false;
        const auto size = static_cast<std::uint32_t>(piece.file_size);
        status = writer_.add(name_of(piece), packer_.compress(whole_.data(), size, compress_level(piece.file)));
        return true;
    }

    bool whole_file(PackedPiece& piece, WriteStatus& status) {
        const auto size = static_cast<std::uint32_t>(piece.file_size);
        // The order matters: a stream the pool made is used first, and a file that must be
        // compressed is caught before either stored branch can take it.
        if (piece.compressed) {
            const auto n = static_cast<std::uint32_t>(piece.size);
            status = writer_.add(name_of(piece), {piece.packer.data(), piece.size, n, size, true});
        } else if (must_compress(piece.file)) {
            return compress_again(piece, status);
        } else if (piece.size > 0) {
            status = writer_.add(name_of(piece), {piece.bytes.data(), piece.size, size, size, false});
        } else {
            // With no bytes in the piece, the contents are copied straight from the source, which
            // the piece still holds open.
            status = writer_.copy_stored(piece.source->file.get(), size, name_of(piece));
        }
        return true;
    }

    bool piece_of_file(PackedPiece& piece, WriteStatus& status) {
        if (piece.first) {
            unsigned char header[2];
            piece_stream_header(level_of(piece.file), header);
            status = writer_.append(header, sizeof header);
            // 1 is the Adler-32 of no input, so joining the first piece gives that piece's own
            // checksum.
            adler_ = 1;
        }
        // Joining depends on order, and works here because pieces arrive in write order. A 10 MiB
        // file comes as 4, 4 and 2 MiB: the header goes before the first, the checksum of all
        // three after the last.
        adler_ = adler32_join(adler_, piece.adler, piece.length);
        if (status == WriteStatus::ok) status = writer_.append(piece.bytes.data(), piece.size);
        // Also returns true after a failed append; the caller sees the failure in `status`.
        if (status != WriteStatus::ok || !piece.last) return true;
        unsigned char check[4];
        piece_stream_trailer(adler_, check);
        status = writer_.append(check, sizeof check);
        return status != WriteStatus::ok || end_of_stream(piece, status);
    }

    // Stored unless smaller, as for whole files; one that must stay compressed is only made
    // again when its length would read as stored.
    bool end_of_stream(PackedPiece& piece, WriteStatus& status) {
        const auto size = static_cast<std::uint32_t>(piece.file_size);
        // Counts the 2-byte header and 4-byte trailer too, as start_ was taken before the header
        // was written.
        const std::uint64_t stream = writer_.size() - start_;
        // For a file of 10,000,000 bytes, a stream of 9,999,999 is recorded as it is. At exactly
        // 10,000,000 it is rewound, then made again if it must stay compressed and stored
        // otherwise. At 10,000,003 it is kept only if it must stay compressed.
        if (must_compress(piece.file) && stream == size) {
            status = writer_.rewind(start_);
            return status != WriteStatus::ok || compress_again(piece, status);
        }
        if (stream >= size && !must_compress(piece.file)) {
            status = writer_.rewind(start_);
            if (status == WriteStatus::ok) status = writer_.copy_stored(piece.source->file.get(), size, name_of(piece));
            return true;
        }
        // The stream's bytes are already in the archive, so only the entry describing them is
        // added.
        status = writer_.record_entry(start_, static_cast<std::uint32_t>(stream), size, name_of(piece));
        return true;
    }

    const FileBatch& batch_;
    const CreateOptions& options_;
    ArchiveWriter& writer_;
    CreateResult& result_;
    std::uint64_t start_ = 0;  // where the entry being written starts
    std::uint32_t adler_ = 1;  // of the pieces of a large file so far
    PayloadPacker packer_;
    ByteBuffer whole_;
};

}  // namespace

bool write_files(const FileBatch& batch, ArchiveWriter& writer, CreateResult& result,
                 const std::function<void(const CreateProgress&)>& progress) {
    BatchWriter out(batch, writer, result);
    // Declared before the pool, as `out` is, so both outlive it: the pool runs on these threads
    // and calls level_of through a reference to `out`, also while it is torn down after an early
    // return.
    std::unique_ptr<TaskPool> own_threads;
    if (!batch.threads) own_threads = std::make_unique<TaskPool>(batch.options.threads);
    CompressPool pool(batch.options.directory, batch.files, [&](std::size_t i) { return out.level_of(i); },
                      batch.threads ? *batch.threads : *own_threads);
    CreateProgress done;
    for (const SourceFile& file : batch.files) done.bytes_total += file.size;
    if (progress) progress(done);
    while (std::unique_ptr<PackedPiece> piece = pool.next()) {
        if (!out.write(*piece)) return false;
        // `length` is filled only for pieces of a large file; a whole file counts by its size.
        done.bytes_done += piece->whole ? piece->file_size : piece->length;
        if (progress) progress(done);
    }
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
        // This batch names no threads and no files to keep compressed, so write_files makes a task
        // pool of its own.
        if (!write_files({options, files, names}, writer, result, progress)) return result;
    } catch (const std::bad_alloc&) {
        result.status = CreateStatus::out_of_memory;
        return result;
    }
    // Kept in a variable because arguments are evaluated in no fixed order: inside one call,
    // error() could be read before finish() had run.
    const WriteStatus status = writer.finish();
    if (!note_write(status, writer.error(), options.output, result)) return result;
    if (!out.commit()) {
        note_write(WriteStatus::write_failed, out.error(), options.output, result);
        return result;
    }
    // Until here the path was that of the last file written.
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
        // A failed read counts as an output failure here, so a caller that reads source files must
        // sort those out first, as BatchWriter::write does.
        case WriteStatus::read_failed:
            result.status = CreateStatus::output_failed;
            result.path = output;
            result.error = error;
            break;
        case WriteStatus::offset_too_large:
            // The path is left alone, so it still names whatever the caller was working on.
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
    // Each step fills `result` when it fails, and nothing is written until the output, the files
    // and their names have all been accepted. `names` runs parallel to `files`: both are looked up
    // by the same index.
    if (!check_output(options.output, options.replace, result)) return result;
    std::vector<SourceFile> files;
    if (!collect_files(options.directory, options.output, options.exclude, files, result)) return result;
    std::vector<EntryName> names;
    if (!name_files(options.directory, files, options.separator, names, result)) return result;
    return write_archive(options, files, names, std::move(result), progress);
}

// view_download.cpp - an entry's bytes as a download: what tolvane-pack extract -O writes.
#include <algorithm>
#include <atomic>

#include "entry_stream.h"
#include "url.h"
#include "view_content.h"

std::string content_disposition(std::u16string_view leaf) {
    const std::string exact = utf8_from_utf16(leaf);
    // The plain name keeps printable ASCII but the characters a quoted string or a file name
    // must not hold; every other character is one "_".
    std::string plain;
    for (char c : exact) {
        const auto u = static_cast<unsigned char>(c);
        if ((u & 0xC0) == 0x80) continue;
        plain += u >= 0x20 && u < 0x7F && c != '"' && c != '\\' && c != '/' && c != '%' && c != ';' ? c : '_';
    }
    if (plain.empty()) plain = "entry";
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + percent_encode(exact);
}

namespace {

struct ByteRange {
    std::uint64_t first = 0, count = 0;
    bool partial = false;
};

// One range of "bytes=A-B", "bytes=A-" or "bytes=-N" within `length`; false when it cannot be
// satisfied. Anything else (several ranges, another unit) asks for the whole.
bool pick_range(const std::string* header, std::uint64_t length, ByteRange& range) {
    range = {0, length, false};
    if (!header || header->compare(0, 6, "bytes=") != 0 || header->find(',') != std::string::npos) return true;
    const std::string spec = header->substr(6);
    const std::size_t dash = spec.find('-');
    if (dash == std::string::npos) return true;
    const std::string left = spec.substr(0, dash), right = spec.substr(dash + 1);
    std::uint64_t first = 0, last = length - 1;
    if (left.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_count(right, suffix)) return true;
        if (suffix == 0 || length == 0) return false;
        first = length - std::min(suffix, length);
    } else {
        if (!parse_count(left, first)) return true;
        if (!right.empty()) {
            if (!parse_count(right, last) || last < first) return true;
            last = std::min(last, length - 1);
        }
    }
    if (first >= length) return false;
    range = {first, last - first + 1, true};
    return true;
}

// What the download will hold: the inflated stream where it inflates to its end, else the
// payload as stored. A small compressed entry is held whole.
struct Planned {
    std::uint64_t length = 0;
    bool held = false;
    std::string bytes;
    bool inflated = false;
};

StreamResult plan(const ViewModel& model, const ViewEntry& entry, Planned& planned) {
    if (!is_compressed(entry.record)) {
        planned.length = payload_length(entry.record);
        return {};
    }
    const bool hold = entry.record.unpacked_size <= held_download_limit;
    planned.held = hold;
    EntryStream stream;
    const StreamResult result = stream.run(
        model.file.get(), entry.record,
        [&](const unsigned char* data, std::size_t size) {
            if (hold) planned.bytes.append(reinterpret_cast<const char*>(data), size);
            planned.length += size;
            return true;
        },
        [&] {
            planned.bytes.clear();
            planned.length = 0;
        });
    planned.inflated = result.inflated;
    return result;
}

// Streams the entry again, bytes [first, first + count) of it, to `send`. False when the
// client went, the bytes could not be read, or they are not those planned (the file changed).
bool send_range(const ViewModel& model, const ViewEntry& entry, const Planned& planned, const ByteRange& range,
                const ViewResponse::Send& send) {
    std::uint64_t at = 0, sent = 0;
    bool same = true, gone = false;
    EntryStream stream;
    const StreamResult result = stream.run(
        model.file.get(), entry.record,
        [&](const unsigned char* data, std::size_t size) {
            const std::uint64_t begin = std::max(at, range.first), end = std::min(at + size, range.first + range.count);
            if (begin < end && !send(reinterpret_cast<const char*>(data) + (begin - at), end - begin)) gone = true;
            if (begin < end) sent += end - begin;
            at += size;
            return !gone && at < range.first + range.count;
        },
        [&] { same = false; });
    if (gone || !same || result.status == StreamStatus::read_failed) return false;
    return sent == range.count && result.inflated == planned.inflated;
}

}  // namespace

ViewResponse download_response(std::shared_ptr<const ViewModel> model, const ViewEntry& entry,
                               const std::string* range_header) {
    if (payload_length(entry.record) != 0 && !payload_inside(entry.record, model->file_size()))
        return text_response(404, "its data lies outside the archive");
    auto planned = std::make_shared<Planned>();
    const StreamResult result = plan(*model, entry, *planned);
    if (result.status != StreamStatus::ok)
        return text_response(500, "could not read its data (" +
                                      (result.error ? platform::error_text(result.error) : "the archive ended early") +
                                      ")");
    ByteRange range;
    ViewResponse response;
    response.set("Content-Type", "application/octet-stream");
    response.set("Content-Disposition", content_disposition(std::u16string_view(entry.name).substr(entry.leaf)));
    response.set("Accept-Ranges", "bytes");
    if (!pick_range(range_header, planned->length, range)) {
        response.status = 416;
        response.set("Content-Range", "bytes */" + std::to_string(planned->length));
        return response;
    }
    if (range.partial) {
        response.status = 206;
        response.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.first + range.count - 1) + "/" +
                                          std::to_string(planned->length));
    }
    if (planned->held) {
        response.body = planned->bytes.substr(range.first, range.count);
        return response;
    }
    response.length = range.count;
    const ViewEntry* chosen = &entry;  // lives in *model, which the source holds
    response.source = [model, chosen, planned, range](const ViewResponse::Send& send) {
        return send_range(*model, *chosen, *planned, range, send);
    };
    return response;
}

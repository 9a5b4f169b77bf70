// view_content.cpp - one entry's facts, first bytes, picture and download.
#include "view_content.h"

#include <algorithm>
#include <cstring>

#include "bmp_reader.h"
#include "entry_stream.h"
#include "json.h"
#include "url.h"

// Builds the page's answers about one entry: its facts as JSON, its first bytes, and its picture
// as plain pixels. Facts come from the entry's record, while the bytes are read again from the
// model's file for each answer, after a check that the payload lies inside the archive. An
// EntryStream hands pieces to a first callback that gathers them, and calls a second one when it
// starts over, so what was gathered must then be dropped. Model and entry are only read, and
// nothing is kept between calls. action_of tests for a stop before a skip, so a state that is both
// gives "stops".
const char* action_of(EntryState state) {
    if (stops_extraction(state)) return "stops";
    return skips_entry(verdict_of(state)) ? "skips" : "writes";
}

std::string mark_words(const ViewTexts& texts, const ViewEntry& entry) {
    const std::string mark = texts.mark(entry);
    // Cuts the two spaces and the "(" in front and the ")" at the end: "  (stored)" has 10
    // characters, so 6 are taken from position 3. Under 4 characters there is no such frame, and
    // substr could throw or the subtraction wrap.
    return mark.size() >= 4 ? mark.substr(3, mark.size() - 4) : "";
}

namespace {

// An empty payload is an empty file wherever its offset points.
bool payload_readable(const ViewModel& model, const ViewEntry& entry) {
    return payload_length(entry.record) == 0 || payload_inside(entry.record, model.file_size());
}

ViewResponse bytes_response(std::string body) {
    ViewResponse response;
    response.set("Content-Type", "application/octet-stream");
    response.body = std::move(body);
    return response;
}

ViewResponse unreadable(const StreamResult& result) {
    // An error of 0 means that no system call failed, so the message blames the archive's length
    // instead.
    return text_response(500, "could not read its data (" +
                                  (result.error ? platform::error_text(result.error) : "the archive ended early") +
                                  ")");
}

// Every byte tolvane writes for the entry, held whole; the caller has checked its size.
StreamResult whole_entry(const ViewModel& model, const ViewEntry& entry, std::string& out) {
    out.clear();
    EntryStream stream;
    // Returning true asks for the next piece. The second callback empties the string, as otherwise
    // inflated bytes from the first attempt would stand in front of the stored ones.
    return stream.run(
        model.file.get(), entry.record,
        [&](const unsigned char* data, std::size_t size) {
            out.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        [&] { out.clear(); });
}

}  // namespace

std::string entry_json(const ViewModel& model, const ViewEntry& entry, const ViewTexts& texts) {
    const EntryRecord& r = entry.record;
    // Names and messages pass through the JSON string helpers, but the state's word and the action
    // are put between quotes as they are, so they must hold no quote, backslash or control
    // character.
    std::string json = "{\"index\": " + std::to_string(entry.index) + ", \"name\": " + json_string(entry.name) +
                       ", \"leaf\": " + json_string(entry.name.substr(entry.leaf)) +
                       ", \"path\": " + json_string_narrow(entry.path) +
                       ", \"data_offset\": " + std::to_string(r.data_offset) +
                       ", \"payload_length\": " + std::to_string(payload_length(r)) +
                       ", \"unpacked_size\": " + std::to_string(r.unpacked_size) +
                       ", \"size\": " + std::to_string(extracted_size(r)) +
                       ", \"compressed\": " + (is_compressed(r) ? "true" : "false") + ", \"status\": \"" +
                       texts.word(entry.state) + "\", \"action\": \"" + action_of(entry.state) +
                       "\", \"mark\": " + json_string_narrow(mark_words(texts, entry)) +
                       ", \"problem\": " + json_string_narrow(texts.problem(entry)) +
                       ", \"readable\": " + (payload_readable(model, entry) ? "true" : "false");
    // Only these two states refer to another entry, so the page must expect the key to be absent
    // for the rest.
    if (entry.state == EntryState::duplicate || entry.state == EntryState::path_conflict)
        json += ", \"other\": " + std::to_string(entry.other);
    // The headers are read from the file only when the payload lies inside it. An entry that is no
    // bitmap gets no "image" key; a bitmap with a problem still gets one, with the problem in
    // "error".
    if (payload_readable(model, entry)) {
        ImageDescriber describer;
        const ImageReport image = describer.describe(model.file.get(), model.file_size(), r);
        if (image.bitmap) {
            const bmp::BitmapDescription& d = image.description;
            json += ", \"image\": {\"width\": " + std::to_string(d.width) + ", \"height\": " +
                    std::to_string(d.height) + ", \"bits_per_pixel\": " + std::to_string(d.bit_count) +
                    ", \"palette_count\": " + std::to_string(d.palette_count) +
                    ", \"top_down\": " + (d.top_down ? "true" : "false") +
                    ", \"error\": " + json_string_narrow(texts.image_problem(image)) + "}";
        }
    }
    return json + "}";
}

ViewResponse head_response(const ViewModel& model, const ViewEntry& entry, std::uint64_t size) {
    if (!payload_readable(model, entry)) return text_response(404, "its data lies outside the archive");
    size = std::min(size, head_limit);
    // A compressed entry of a size worth inflating to its end is, so that the bytes shown are
    // the stored ones where the stream does not inflate; a stored one is read no further.
    const bool compressed = is_compressed(entry.record);
    // The recorded unpacked size only decides whether to go on to the end; the size reported below
    // is counted from the bytes that arrive.
    const bool to_end = compressed && entry.record.unpacked_size <= picture_limit;
    std::string head;
    std::uint64_t total = 0;
    EntryStream stream;
    const StreamResult result = stream.run(
        model.file.get(), entry.record,
        [&](const unsigned char* data, std::size_t piece) {
            // Takes no more than is still wanted. With size 65536 and two pieces of 40000, the
            // first is taken whole and the second gives 25536, while total reaches 80000. Once
            // head is full the difference is 0, so later pieces are only counted.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - head.size()));
            head.append(reinterpret_cast<const char*>(data), take);
            total += piece;
            // False stops the stream early, which is a normal end here; this is why only
            // read_failed is treated as an error below.
            return to_end || head.size() < size;
        },
        [&] {
            head.clear();
            total = 0;
        });
    if (result.status == StreamStatus::read_failed) return unreadable(result);
    const bool ended = result.status == StreamStatus::ok;
    ViewResponse response = bytes_response(std::move(head));
    // A stored entry's size is known from its record. A compressed one's is known only if the
    // stream ran to its end; if it was stopped, total covers just a part and the header is left
    // empty.
    response.set("X-Entry-Size", !compressed ? std::to_string(payload_length(entry.record))
                                 : ended     ? std::to_string(total)
                                             : "");
    response.set("X-Stream-Checked", !compressed || to_end ? "yes" : "no");
    return response;
}

namespace {

// How one channel of a 16- or 32-bit pixel is stored: under this mask, scaled to 8 bits.
struct Channel {
    // A mask of 0 leaves top at 0, and value then gives 0 instead of dividing by it. The return in
    // the constructor also matters: the search for the lowest set bit would never end on an empty
    // mask.
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint32_t top = 0;  // the mask's largest value

    explicit Channel(std::uint32_t m) : mask(m) {
        if (mask == 0) return;
        while (((mask >> shift) & 1) == 0) ++shift;
        top = mask >> shift;
    }
    unsigned char value(std::uint32_t pixel) const {
        if (top == 0) return 0;
        // Scales with rounding to the nearest. For mask 0x7C00 shift is 10 and top 31, so a stored
        // 31 gives 255 and a stored 16 gives (4080 + 15) / 31 = 132.
        return static_cast<unsigned char>((((pixel & mask) >> shift) * 255 + top / 2) / top);
    }
};

std::uint32_t le32(const std::string& data, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
    // The top byte is widened to unsigned before the shift, since as an int it could reach the
    // sign bit. The caller must make sure that four bytes exist at this offset.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Red, green and blue of the pixels the reader gives: blue, green, red for 24 bits (and for 8
// bits, expanded through the palette); 5 bits a channel for 16 bits and blue, green, red, and
// a byte unused for 32, unless the header gives masks (bit fields, at offset 54).
std::string rgba_rows(const std::string& file, const bmp::LoadedBitmap& picture, std::uint32_t compression) {
    // The three masks take bytes 54 to 65, so a file under 66 bytes falls back to the usual layout
    // rather than being read past its end.
    const bool fields = compression == 3 && file.size() >= 66;
    const bool wide = picture.bytes_per_pixel == 4;
    const Channel red(fields ? le32(file, 54) : wide ? 0xFF0000 : 0x7C00);
    const Channel green(fields ? le32(file, 58) : wide ? 0xFF00 : 0x3E0);
    const Channel blue(fields ? le32(file, 62) : wide ? 0xFF : 0x1F);
    // The size is computed in size_t, with an 8-byte header and 4 bytes a pixel: 2 by 3 pixels
    // take 32 bytes. The caller's pixel limit keeps this bounded.
    std::string out(8 + std::size_t(picture.width) * picture.height * 4, '\0');
    for (int k = 0; k < 4; ++k) {
        out[k] = static_cast<char>(picture.width >> (8 * k));
        out[4 + k] = static_cast<char>(picture.height >> (8 * k));
    }
    auto* to = reinterpret_cast<unsigned char*>(&out[8]);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // The reader gives the bottom row first.
        const unsigned char* row = picture.pixels.get() + std::size_t(picture.height - 1 - y) * picture.stride;
        for (std::uint32_t x = 0; x < picture.width; ++x, to += 4) {
            const unsigned char* p = row + std::size_t(x) * picture.bytes_per_pixel;
            if (picture.bytes_per_pixel == 3) {
                to[0] = p[2], to[1] = p[1], to[2] = p[0];
            } else {
                const std::uint32_t v = wide ? p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24)
                                             : std::uint32_t(p[0] | (p[1] << 8));
                to[0] = red.value(v), to[1] = green.value(v), to[2] = blue.value(v);
            }
            to[3] = 255;
        }
    }
    return out;
}

// More pixels than this are not sent: four bytes each, 64 MiB.
constexpr std::uint64_t picture_pixel_limit = 16 << 20;

}  // namespace

ViewResponse picture_response(const ViewModel& model, const ViewEntry& entry, const ViewTexts& texts) {
    if (!payload_readable(model, entry)) return text_response(404, "its data lies outside the archive");
    // Checked before anything is read, because whole_entry gathers the entry in memory without a
    // limit of its own.
    if (extracted_size(entry.record) > picture_limit)
        return text_response(422, "too large to draw here (" + std::to_string(extracted_size(entry.record)) + " bytes)");
    std::string file;
    const StreamResult result = whole_entry(model, entry, file);
    if (result.status != StreamStatus::ok) return unreadable(result);
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    ImageReport image;
    // The length test comes first, so that an empty or one-byte file is never indexed past its
    // end. The report is filled in by hand here because image_problem takes it whole.
    image.bitmap = file.size() >= 2 && file[0] == 'B' && file[1] == 'M';
    if (!image.bitmap) return text_response(422, "not a bitmap file");
    image.status = bmp::describe_bitmap(data, file.size(), file.size(), image.description);
    if (image.status != bmp::DescribeStatus::ok) return text_response(422, texts.image_problem(image));
    // Tested before decoding, so an oversized picture never gets its pixel buffers. The product is
    // taken in 64 bits, since 65536 by 65536 would wrap to 0 in 32. A picture of 4096 by 4096 is
    // exactly at the limit and is drawn.
    if (std::uint64_t(image.description.width) * image.description.height > picture_pixel_limit)
        return text_response(422, "too large to draw here (" + std::to_string(image.description.width) + "x" +
                                      std::to_string(image.description.height) + " pixels)");
    bmp::LoadedBitmap picture;
    if (bmp::decode_bitmap(data, file.size(), expand_palette, picture) != bmp::ReadStatus::ok)
        return text_response(422, "the reader refuses it");
    return bytes_response(rgba_rows(file, picture, image.description.compression));
}

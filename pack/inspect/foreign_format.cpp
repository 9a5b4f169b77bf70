// foreign_format.cpp - the marks other archive and compression formats leave in a file.
#include "foreign_format.h"

#include <string>

namespace {

bool starts_with(std::string_view bytes, std::size_t at, std::string_view mark) {
    // The size test comes first because compare throws std::out_of_range when `at` lies past the
    // end; bytes too short for the mark simply do not match.
    return bytes.size() >= at + mark.size() && bytes.compare(at, mark.size(), mark) == 0;
}

using namespace std::string_view_literals;

// Whether a zip's end record, with the comment its last field counts, is the last thing in
// `tail`.
bool ends_as_zip(std::string_view tail) {
    constexpr std::size_t record = 22;
    if (tail.size() < record) return false;
    // Tries each comment length a 16-bit count can hold. With a 5-byte comment the record starts
    // 27 bytes before the end, and its count field must also say 5, so a stray mark inside a
    // comment is passed over.
    for (std::size_t comment = 0; comment <= 0xFFFF && record + comment <= tail.size(); ++comment) {
        const std::size_t at = tail.size() - record - comment;
        const std::size_t counted = static_cast<unsigned char>(tail[at + 20]) |
                                    static_cast<std::size_t>(static_cast<unsigned char>(tail[at + 21])) << 8;
        if (starts_with(tail, at, "PK\x05\x06"sv) && counted == comment) return true;
    }
    return false;
}

struct Mark {
    ForeignFormat format;
    std::size_t at;
    std::string_view bytes;
};

// The sv suffix keeps the zero that ends the xz mark. That mark is split in two because "7" would
// otherwise be read as another digit of \xFD.
constexpr Mark start_marks[] = {
    {ForeignFormat::seven_zip, 0, "7z\xBC\xAF\x27\x1C"sv},
    {ForeignFormat::rar, 0, "Rar!\x1A\x07"sv},
    {ForeignFormat::gzip, 0, "\x1F\x8B\x08"sv},
    {ForeignFormat::xz, 0,
     "\xFD"
     "7zXZ\0"sv},
};

bool is_bzip2(std::string_view head) {
    return starts_with(head, 0, "BZh") && head.size() >= 10 && head[3] >= '1' && head[3] <= '9' &&
           starts_with(head, 4, "1AY&SY"sv);
}

}  // namespace

ForeignFormat foreign_format(std::string_view head, std::string_view tail, std::uint64_t file_size) {
    // A zip without entries starts with its end record.
    const bool zip_start = starts_with(head, 0, "PK\x03\x04"sv) || starts_with(head, 0, "PK\x05\x06"sv);
    if (zip_start && ends_as_zip(tail)) return ForeignFormat::zip;
    if (starts_with(head, 257, "ustar"sv) && file_size % 512 == 0) return ForeignFormat::tar;
    for (const Mark& mark : start_marks)
        if (starts_with(head, mark.at, mark.bytes)) return mark.format;
    return is_bzip2(head) ? ForeignFormat::bzip2 : ForeignFormat::none;
}

ForeignFormat foreign_format_of(platform::FileHandle file, std::uint64_t file_size) {
    std::string head(head_bytes, '\0'), tail(tail_bytes, '\0');
    const std::int64_t got_head = platform::read_at(file, 0, &head[0], head.size());
    // A file of 100000 bytes is read from 34443; one no longer than the tail is read from 0,
    // overlapping the head.
    const std::uint64_t tail_start = file_size > tail.size() ? file_size - tail.size() : 0;
    const std::int64_t got_tail = platform::read_at(file, tail_start, &tail[0], tail.size());
    if (got_head < 0 || got_tail < 0) return ForeignFormat::none;
    // Cuts off the unread zeros: ends_as_zip measures back from the tail's last byte.
    head.resize(static_cast<std::size_t>(got_head));
    tail.resize(static_cast<std::size_t>(got_tail));
    return foreign_format(head, tail, file_size);
}

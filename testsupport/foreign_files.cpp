// foreign_files.cpp - zip, tar and gzip files built in memory.
#include "foreign_files.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace testsupport {

namespace {

// One header field: the low `bytes` bytes of `value` go out, so a width is 1 to 4 and higher bits
// are dropped.
struct Field {
    std::uint32_t value;
    int bytes;
};

// Little-endian fields, one after another.
void put(std::string& out, std::initializer_list<Field> fields) {
    // The lowest byte goes first: {10, 2} appends 0A 00.
    for (const Field& field : fields)
        for (int i = 0; i < field.bytes; ++i) out.push_back(static_cast<char>(field.value >> (8 * i)));
}

}  // namespace

std::string tiny_zip(const std::string& name, const std::string& contents, const std::string& comment) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(contents.data()), static_cast<uInt>(contents.size())));
    const auto size = static_cast<std::uint32_t>(contents.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    // version 1.0, no flags, stored, no time
    std::string zip = "PK\x03\x04";
    // With the signature these fields make a 30-byte header; both sizes are equal because the
    // contents are stored uncompressed.
    put(zip, {{10, 2}, {0, 2}, {0, 2}, {0, 4}, {crc, 4}, {size, 4}, {size, 4}, {name_size, 2}, {0, 2}});
    zip += name + contents;
    // Taken before the directory's signature is appended, since the end record must point at that
    // signature: 30 + name + contents.
    const auto directory = static_cast<std::uint32_t>(zip.size());
    zip += "PK\x01\x02";
    // The last field is the offset of the local header, 0 because the zip starts with it.
    put(zip, {{10, 2},
              {10, 2},
              {0, 2},
              {0, 2},
              {0, 4},
              {crc, 4},
              {size, 4},
              {size, 4},
              {name_size, 2},
              {0, 2},
              {0, 2},
              {0, 2},
              {0, 2},
              {0, 4},
              {0, 4}});
    zip += name;
    // Measured before the end record is begun, so it covers 46 bytes plus the name.
    const auto directory_size = static_cast<std::uint32_t>(zip.size()) - directory;
    zip += "PK\x05\x06";
    put(zip, {{0, 2},
              {0, 2},
              {1, 2},
              {1, 2},
              {directory_size, 4},
              {directory, 4},
              {static_cast<std::uint32_t>(comment.size()), 2}});
    return zip + comment;
}

// `name` must fit the 100 bytes before the mode field, which is written over whatever runs past
// them.
std::string tiny_tar(const std::string& name, const std::string& contents) {
    std::string header(512, '\0');
    header.replace(0, name.size(), name);
    char field[16];
    std::snprintf(field, sizeof field, "%07o", 0644);
    header.replace(100, 7, field);
    // Eleven octal digits, the NUL after them left from the fill: 10 bytes of contents give
    // "00000000012".
    std::snprintf(field, sizeof field, "%011o", static_cast<unsigned>(contents.size()));
    header.replace(124, 11, field);
    header.replace(136, 11, "00000000000");
    header[156] = '0';
    // The explicit length keeps the NUL, where a plain literal would stop.
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum is summed with its own field read as eight spaces, so they must be in place
    // before the loop.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(field, sizeof field, "%06o", sum);
    // Six digits and a NUL replace seven of the spaces; the eighth stays as the field's end.
    header.replace(148, 7, std::string(field, 6) + '\0');
    std::string body = contents;
    // Rounds up to whole 512-byte blocks: 1 gives 512, 512 stays 512, 0 adds no block.
    body.resize((contents.size() + 511) / 512 * 512, '\0');
    return header + body + std::string(1024, '\0');
}

std::string gzip_of(const std::string& contents) {
    z_stream z = {};
    // Adding 16 to the 15 window bits selects a gzip wrapper instead of a zlib one.
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Asked after deflateInit2, as the bound depends on its settings; with this much room one
    // Z_FINISH call completes the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(contents.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
    z.avail_in = static_cast<uInt>(contents.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace testsupport

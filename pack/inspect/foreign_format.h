// foreign_format.h - what else a file that is not a readable archive may be.
//
// The format has no signature of its own, and an archive's first entry may be a file of any
// kind, so the bytes of another format at its start prove nothing about an archive whose
// directory reads. They are asked about only when the directory does not read, or reads as
// empty in a file larger than a trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform.h"

enum class ForeignFormat { none, zip, tar, seven_zip, rar, gzip, bzip2, xz };

// The bytes a judgement needs: up to head_bytes from the start and tail_bytes from the end.
constexpr std::size_t head_bytes = 512;
constexpr std::size_t tail_bytes = 65535 + 22;  // a zip's end record, with the longest comment

// The format whose marks `head` (the file's first bytes) and `tail` (its last) bear, in a file
// of `file_size` bytes. A zip and a tar are known by their start and their end: a zip's end
// record ends the file, a tar is made of 512-byte blocks. The others are known by their first
// bytes alone.
ForeignFormat foreign_format(std::string_view head, std::string_view tail, std::uint64_t file_size);

// foreign_format of the file, read at both ends; none when it cannot be read.
ForeignFormat foreign_format_of(platform::FileHandle file, std::uint64_t file_size);

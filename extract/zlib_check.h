// zlib_check.h - whether zlib's one-call inflation would accept a stream's structure.
//
// A faster inflater may only stand in for zlib where both agree. Other inflaters accept some
// streams that zlib refuses (codes zlib calls invalid, more symbols than the format allows),
// so a stream is handed to one only after this check has walked it the way zlib does.
#pragma once

#include <cstddef>

// True when inflating `source` with zlib's uncompress into a buffer of `room` bytes would
// find nothing wrong with the zlib header, the blocks, their codes, lengths and distances, and
// would find the four check bytes after the end of the stream. The check value itself is not
// compared: whoever inflates the stream does that. False whenever zlib would refuse the stream,
// and never true for a stream zlib refuses for any reason other than its check value.
bool zlib_structure_acceptable(const unsigned char* source, std::size_t length, std::size_t room);

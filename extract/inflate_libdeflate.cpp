// inflate_libdeflate.cpp - inflation by libdeflate where it gives zlib's result, else by zlib.
//
// libdeflate accepts some streams that zlib's uncompress refuses, so a stream goes to it only
// after zlib_structure_acceptable has found nothing zlib would refuse. Every other stream, and
// every stream libdeflate fails on, is inflated by uncompress, whose result then stands.
#include "inflate.h"

#include <libdeflate.h>

#include <memory>
#include <new>

#include "zlib_check.h"

namespace {

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    return d.get();
}

}  // namespace

bool inflate_with_libdeflate(const unsigned char* source, std::size_t source_length,
                             unsigned char* destination, std::size_t* length) {
    if (zlib_structure_acceptable(source, source_length, *length)) {
        std::size_t consumed = 0, produced = 0;
        // The _ex form stops at the end of the stream and ignores the bytes after it, as
        // uncompress does; asking for the count produced accepts a stream shorter than room.
        if (libdeflate_zlib_decompress_ex(decompressor(), source, source_length, destination, *length,
                                          &consumed, &produced) == LIBDEFLATE_SUCCESS) {
            *length = produced;
            return true;
        }
    }
    return inflate_with_zlib(source, source_length, destination, length);
}

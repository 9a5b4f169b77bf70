// codec_registry.h - the process-wide directory of image loaders and savers by format name.
//
// Codecs enter themselves while the program starts; nothing removes them, and the registry
// lives until the process ends. Registration has no lock: it runs on one thread.
#pragma once

#include <map>
#include <string>

#include "bmp_reader.h"
#include "bmp_writer.h"

// Keys are ordered byte by byte as unsigned values, a prefix before its extensions: this is
// std::string's own ordering, since char_traits<char> compares characters as unsigned char.
struct ImageCodecRegistry {
    std::map<std::string, ImageLoader> loaders;
    std::map<std::string, ImageSaver> savers;
};

// Empty until the first registration creates the registry; never changed by the program after.
extern ImageCodecRegistry* image_codec_registry;

// Enter `loader` (or `saver`) under `name`, replacing an earlier one of that name, and create
// the registry first when there is none. Return true; allocation failure throws
// std::bad_alloc and leaves the registry as it was.
bool register_loader(const std::string& name, ImageLoader loader);
bool register_saver(const std::string& name, ImageSaver saver);

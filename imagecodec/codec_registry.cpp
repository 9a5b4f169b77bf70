// codec_registry.cpp - registration into the process-wide codec registry.
#include "codec_registry.h"

ImageCodecRegistry* image_codec_registry = nullptr;

namespace {

// If the allocation or a map's construction throws, the new-expression releases whatever it
// had built, and the pointer is set only once the whole registry exists.
ImageCodecRegistry& registry() {
    if (!image_codec_registry) image_codec_registry = new ImageCodecRegistry();
    return *image_codec_registry;
}

}  // namespace

bool register_loader(const std::string& name, ImageLoader loader) {
    registry().loaders[name] = loader;
    return true;
}

bool register_saver(const std::string& name, ImageSaver saver) {
    registry().savers[name] = saver;
    return true;
}

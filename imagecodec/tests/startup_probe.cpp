// startup_probe.cpp - the program's start-up with the extraction driver replaced by a check.
//
// Linked with the program's own main.cpp and the same start-up objects as tolvane, this
// definition of tolvane_main takes the driver's place: it runs at the moment the driver
// would first look at the command line, and reports what the registry holds then.
#include <cstdio>

#include "bitmap_registration.h"
#include "codec_registry.h"
#include "driver.h"

namespace {

int failures = 0;

void expect(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "startup_probe: expected %s\n", what);
    ++failures;
}

}  // namespace

int tolvane_main(int, char**) {
    expect(bitmap_loader_registered, "bitmap_loader_registered to be true");
    expect(bitmap_saver_registered, "bitmap_saver_registered to be true");
    expect(image_codec_registry != nullptr, "a registry");
    if (!image_codec_registry) return 1;
    const auto& loaders = image_codec_registry->loaders;
    const auto& savers = image_codec_registry->savers;
    expect(loaders.size() == 1, "exactly one loader");
    expect(savers.size() == 1, "exactly one saver");
    expect(!loaders.empty() && loaders.begin()->first == "bitmap" &&
               loaders.begin()->second == load_bitmap,
           "the loader \"bitmap\" to be load_bitmap");
    expect(!savers.empty() && savers.begin()->first == "bitmap" &&
               savers.begin()->second == save_bitmap,
           "the saver \"bitmap\" to be save_bitmap");
    return failures == 0 ? 0 : 1;
}

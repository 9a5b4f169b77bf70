// bitmap_registration.cpp - enters the BMP codec under "bitmap" during static initialisation.
//
// This file is linked into programs as an object file, not from a static library: nothing
// refers to these variables, so an archive member holding them would never be pulled in.
#include "bitmap_registration.h"

#include "codec_registry.h"

// Initialised in this order: the loader first, which creates the registry, then the saver.
bool bitmap_loader_registered = register_loader("bitmap", load_bitmap);
bool bitmap_saver_registered = register_saver("bitmap", save_bitmap);

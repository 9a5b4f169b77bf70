// bitmap_registration.h - the BMP codec's entries in the codec registry.
#pragma once

// The results of entering load_bitmap and save_bitmap under "bitmap" while the program
// starts, before main runs.
extern bool bitmap_loader_registered;
extern bool bitmap_saver_registered;

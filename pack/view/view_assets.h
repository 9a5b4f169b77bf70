// view_assets.h - the page's files, built into the program (generated from pack/view/page/).
#pragma once

#include <cstddef>
#include <string>

struct ViewAsset {
    const char* path;  // "/app.js"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

// The asset served at `path`, or nullptr.
const ViewAsset* find_asset(const std::string& path);

// view_content.h - what the page shows of one entry: its facts, its first bytes, its picture
// as the BMP reader reads it, and its bytes to save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http_message.h"
#include "pipe_output.h"
#include "view_handler.h"
#include "view_model.h"

// The largest preview of an entry's first bytes.
constexpr std::uint64_t head_limit = 1 << 20;
// Pictures are decoded whole in memory: entries that extract to more are not drawn.
constexpr std::uint64_t picture_limit = 64 << 20;
// A compressed entry up to this size is inflated to its end before any of it is sent, so that
// one that does not inflate is given as stored, as tolvane writes it; a larger one is inflated
// once to check it and again to send it. extract -O holds as much.
constexpr std::uint64_t held_download_limit = EntryStreamer::default_held_limit;

// What tolvane does with it: "writes", "skips" or "stops".
const char* action_of(EntryState state);

// The words list marks the entry with, without the listing's "  (...)"; empty for none.
std::string mark_words(const ViewTexts& texts, const ViewEntry& entry);

// The entry's facts, verdict and, for a bitmap, what the reader makes of its headers.
std::string entry_json(const ViewModel& model, const ViewEntry& entry, const ViewTexts& texts);

// The first `size` bytes tolvane would write for the entry.
ViewResponse head_response(const ViewModel& model, const ViewEntry& entry, std::uint64_t size);

// The picture as the BMP reader gives it: width and height (32 bits each, little-endian), then
// its pixels top row first, four bytes each (red, green, blue, 255).
ViewResponse picture_response(const ViewModel& model, const ViewEntry& entry, const ViewTexts& texts);

// The bytes `tolvane-pack extract -O` writes for the entry, as a download; `range` is the
// request's Range header or nullptr.
ViewResponse download_response(std::shared_ptr<const ViewModel> model, const ViewEntry& entry,
                               const std::string* range);

// The Content-Disposition of a download named `leaf`: an ASCII name, and the exact name in
// UTF-8 (RFC 6266, RFC 5987).
std::string content_disposition(std::u16string_view leaf);

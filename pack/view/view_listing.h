// view_listing.h - the summary of an archive and the rows of its list, a page at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "view_handler.h"
#include "view_model.h"

// Rows of a list are entries or, with this bit, folders.
constexpr std::uint32_t folder_row = 0x80000000u;

std::string summary_json(const ViewModel& model, std::uint32_t generation, const ViewTexts& texts);

enum class ListOrder { table, name, size };

struct ListChoice {
    std::uint32_t folder = 0;  // ignored when searching
    std::u16string pattern;    // empty: the folder's own rows
    ListOrder order = ListOrder::table;
    bool descending = false;
};

// The rows of the choice in order: a folder's subfolders before its entries, or every entry
// the pattern chooses (as extract chooses entries). Throws std::bad_alloc.
std::vector<std::uint32_t> list_rows(const ViewModel& model, const ListChoice& choice);

// `count` rows from `offset` as JSON, with the total and the folder's place.
std::string rows_json(const ViewModel& model, const ListChoice& choice, const std::vector<std::uint32_t>& rows,
                      std::uint64_t offset, std::uint64_t count, std::uint32_t generation, const ViewTexts& texts);

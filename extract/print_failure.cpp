/*
 * Puts a run's result into words on standard error, and stays silent when failure_text gives none.
 */
#include "print_failure.h"

#include <new>

#include "outcome_text.h"
#include "platform.h"

void print_failure(const ExtractResult& result, const std::string& archive_path, const std::string& output_directory) {
    try {
        const std::string text = failure_text(result, archive_path, output_directory);
        if (!text.empty()) platform::print_err("%s", text.c_str());
    } catch (const std::bad_alloc&) {
        // This line builds no further string.
        platform::print_err("%s: out of memory\n", archive_path.c_str());
    }
}

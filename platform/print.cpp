// print.cpp - the portable part of the text output: printf-style formatting into write_text.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform.h"

namespace platform {

namespace {

bool print(TextStream stream, const char* format, std::va_list arguments) {
    char small[1024];
    std::va_list again;
    // The first vsnprintf leaves `arguments` unusable, so a second pass needs this copy; every
    // return below must end it first.
    va_copy(again, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    if (length < 0) {
        va_end(again);
        return false;
    }
    // `length` leaves out the terminating null: 1023 characters still fit in `small`, while 1024
    // would be cut short and are formatted again below.
    if (static_cast<std::size_t>(length) < sizeof small) {
        va_end(again);
        return write_text(stream, std::string_view(small, static_cast<std::size_t>(length)));
    }
    // One byte more than the text, because vsnprintf also writes a null; pop_back then drops it so
    // that it is not written out.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&large[0], large.size(), format, again);
    va_end(again);
    large.pop_back();
    return write_text(stream, large);
}

}  // namespace

bool print_out(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const bool written = print(TextStream::output, format, arguments);
    va_end(arguments);
    return written;
}

bool print_err(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const bool written = print(TextStream::error, format, arguments);
    va_end(arguments);
    return written;
}

}  // namespace platform

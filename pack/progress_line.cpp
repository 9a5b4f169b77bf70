// progress_line.cpp - the progress line of create, update and test.
#include "progress_line.h"

#include <cstdio>

#include "platform.h"

namespace {

// Redraws one progress line in place on standard error. show_bytes builds the text and hands it to
// show, which stays silent off a terminal and during the first second, then draws at most every
// 100 ms. The width of the last text is kept so that the next draw or clear can blank what it
// left.
std::string in_units(double bytes, double unit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / unit);
    return text;
}

}  // namespace

ProgressLine::ProgressLine() : enabled_(platform::is_terminal_stderr()), start_(Clock::now()) {}

void ProgressLine::show(const std::string& text) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1)) return;
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::string line = "\r" + text;
    // Spaces cover the tail of a longer line before it: 36 characters after 40 get 4 spaces.
    if (text.size() < width_) line.append(width_ - text.size(), ' ');
    width_ = text.size();
    platform::print_err("%s", line.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::show_bytes(const char* verb, std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    const double unit = total >= 1e9 ? 1e9 : 1e6;
    std::string text = std::string("tolvane-pack: ") + verb + " " + in_units(double(done), unit) + " of " +
                       in_units(double(total), unit) + (unit == 1e9 ? " GB" : " MB");
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (done > 0 && done < total && seconds > 0) {
        // 10 s for 25 of 100 bytes gives 10 * 75 / 25 = 30 s left. The test above rules out a
        // division by zero and a wrapped subtraction.
        const double left = seconds * double(total - done) / double(done);
        text += ", about " + std::to_string(static_cast<long long>(left + 0.5)) + " s left";
    }
    show(text);
}

void ProgressLine::clear() {
    if (!shown_) return;
    platform::print_err("\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    shown_ = false;
    width_ = 0;
}

// progress_line.cpp - the progress line of create, update, test and extract.
#include "progress_line.h"

#include <utility>

#include "platform.h"

namespace {

std::string in_units(double bytes, double unit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / unit);
    return text;
}

}  // namespace

std::string bytes_progress_text(const char* verb, std::uint64_t done, std::uint64_t total, double seconds) {
    const double unit = total >= 1e9 ? 1e9 : 1e6;
    std::string text = std::string("tolvane-pack: ") + verb + " " + in_units(double(done), unit) + " of " +
                       in_units(double(total), unit) + (unit == 1e9 ? " GB" : " MB");
    if (done > 0 && done < total && seconds > 0) {
        const double left = seconds * double(total - done) / double(done);
        text += ", about " + std::to_string(static_cast<long long>(left + 0.5)) + " s left";
    }
    return text;
}

ProgressLine::ProgressLine() : ProgressLine(platform::is_terminal_stderr(), stderr, Clock::now) {}

ProgressLine::ProgressLine(bool enabled, std::FILE* out, std::function<Clock::time_point()> now)
    : enabled_(enabled), out_(out), now_(std::move(now)), start_(now_()) {}

// Standard error goes through the platform's text output, which a Windows console needs.
void ProgressLine::write(const std::string& text) {
    if (out_ == stderr)
        platform::print_err("%s", text.c_str());
    else
        std::fputs(text.c_str(), out_);
}

void ProgressLine::show(const std::string& text) {
    if (!enabled_) return;
    Clock::time_point now = now_();
    if (now - start_ < std::chrono::seconds(1)) return;
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // The cursor goes back to the line's start, so that a message another part of the program
    // prints while the line stands begins there instead of after the line's text.
    std::string line = "\r" + text;
    if (text.size() < width_) line.append(width_ - text.size(), ' ');
    line += '\r';
    width_ = text.size();
    write(line);
    std::fflush(out_);
    shown_ = true;
}

void ProgressLine::show_bytes(const char* verb, std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    show(bytes_progress_text(verb, done, total, std::chrono::duration<double>(now_() - start_).count()));
}

void ProgressLine::clear() {
    if (!shown_) return;
    write("\r" + std::string(width_, ' ') + "\r");
    std::fflush(out_);
    shown_ = false;
    width_ = 0;
}

// progress_line.h - a progress line on standard error, shown only on a terminal and only once
// the work has taken more than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    ProgressLine();
    // Draws on `out` when `enabled`, with `now` for the clock.
    ProgressLine(bool enabled, std::FILE* out, std::function<Clock::time_point()> now);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // False when nothing will ever be drawn (standard error is not a terminal).
    bool enabled() const { return enabled_; }
    void show(const std::string& text);
    // "tolvane-pack: VERB 1.2 of 3.4 GB, about 5 s left", the time estimated from the rate so far.
    void show_bytes(const char* verb, std::uint64_t done, std::uint64_t total);
    void clear();

private:
    void write(const std::string& text);

    bool enabled_;
    std::FILE* out_;
    std::function<Clock::time_point()> now_;
    bool shown_ = false;
    std::size_t width_ = 0;
    Clock::time_point start_, last_;
};

// The text show_bytes draws `seconds` after the work began.
std::string bytes_progress_text(const char* verb, std::uint64_t done, std::uint64_t total, double seconds);

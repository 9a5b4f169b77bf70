// progress_line.h - a progress line on standard error, shown only on a terminal and only once
// the work has taken more than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(const std::string& text);
    // "tolvane-pack: VERB 1.2 of 3.4 GB, about 5 s left", the time estimated from the rate so far.
    void show_bytes(const char* verb, std::uint64_t done, std::uint64_t total);
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::size_t width_ = 0;
    Clock::time_point start_, last_;
};

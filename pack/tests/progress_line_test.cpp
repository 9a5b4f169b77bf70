// The progress line against a clock the test moves: when it is drawn, what it says, how it is
// erased, and that it is drawn only where standard error is a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "progress_line.h"

namespace {

using Clock = ProgressLine::Clock;

// Everything written to `file` since it was opened.
std::string contents(std::FILE* file) {
    // Pushes out whatever the stream still buffers before the read starts from the beginning.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    // Leaves the position at the end so the next draw appends. C also requires a positioning call
    // between reading a stream and writing to it again.
    std::fseek(file, 0, SEEK_END);
    return text;
}

TEST(ProgressLine, DrawnAfterASecondAtMostTenTimesASecondAndErased) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const Clock::time_point start{};
    Clock::time_point now = start;
    {
        // The lambda captures now by reference, so assigning to now moves the line's clock without
        // sleeping. The inner scope destroys the line before its stream is closed.
        ProgressLine line(true, out, [&] { return now; });
        struct Step {
            int milliseconds;
            std::uint64_t done, total;
            std::string drawn;
        };
        // At 1500 ms, 0.3 GB is done, a rate of 0.2 GB/s. The remaining 0.9 GB needs 4.5 s, shown
        // as 5.
        const std::string first = "tolvane-pack: extracted 0.3 of 1.2 GB, about 5 s left";
        const std::string last = "tolvane-pack: extracted 1.2 of 1.2 GB";
        for (const Step& step : std::vector<Step>{
                 {900, 100'000'000, 1'200'000'000, ""},  // within the first second
                 {1500, 300'000'000, 1'200'000'000, "\r" + first + "\r"},
                 {1550, 400'000'000, 1'200'000'000, ""},  // too soon after the last
                 {1700, 1'200'000'000, 1'200'000'000, "\r" + last + std::string(first.size() - last.size(), ' ') + "\r"},
                 {1900, 5, 0, ""},  // nothing to measure against
             }) {
            now = start + std::chrono::milliseconds(step.milliseconds);
            // The stream keeps every earlier draw, so each step compares only what was added after
            // this snapshot.
            const std::string before = contents(out);
            line.show_bytes("extracted", step.done, step.total);
            EXPECT_EQ(contents(out).substr(before.size()), step.drawn) << step.milliseconds << " ms";
        }
        const std::string before = contents(out);
        line.clear();
        // Only the last text's width needs blanking, because the 1700 ms draw already covered the
        // 16 extra characters of the longer first text with spaces.
        EXPECT_EQ(contents(out).substr(before.size()), "\r" + std::string(last.size(), ' ') + "\r");
        line.clear();  // once erased, it stays so
        // The 2 counts the carriage returns around the blanks of the first erase.
        EXPECT_EQ(contents(out).size(), before.size() + last.size() + 2);
        line.show_bytes("extracted", 1, 2);  // drawn again at once after an erase
        EXPECT_NE(contents(out).size(), before.size() + last.size() + 2);
    }
    std::fclose(out);
}

TEST(ProgressLine, TextInMegabytesOrGigabytesWithTheTimeLeft) {
    struct Row {
        std::uint64_t done, total;
        double seconds;
        const char* text;
    };
    // The total picks the unit for both figures. 250 MB in 2 s leaves 500 MB at 125 MB/s, hence 4
    // s. With nothing done there is no rate, and with everything done nothing is left, so neither
    // row gives a time.
    for (const Row& row : std::vector<Row>{
             {0, 750'000'000, 2, "tolvane-pack: extracted 0.0 of 750.0 MB"},
             {250'000'000, 750'000'000, 2, "tolvane-pack: extracted 250.0 of 750.0 MB, about 4 s left"},
             {750'000'000, 750'000'000, 6, "tolvane-pack: extracted 750.0 of 750.0 MB"},
             {1'000'000'000, 4'000'000'000, 10, "tolvane-pack: extracted 1.0 of 4.0 GB, about 30 s left"},
         }) {
        EXPECT_EQ(bytes_progress_text("extracted", row.done, row.total, row.seconds), row.text);
    }
}

TEST(ProgressLine, DrawnOnlyWhenStandardErrorIsATerminal) {
    Clock::time_point now{};
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        ProgressLine off(false, out, [&] { return now; });
        // Well past the first second, so the silence comes from the false flag and not from the
        // initial delay.
        now += std::chrono::seconds(5);
        off.show_bytes("extracted", 1, 2);
        off.clear();
    }
    EXPECT_EQ(contents(out), "");
    std::fclose(out);

    // The program's own line asks of descriptor 2: a terminal, then a regular file.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The other end can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int other_end = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(other_end, 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    // Each starts as the opposite of what is expected, so a failed dup2 fails the test.
    bool on_terminal = false, on_file = true;
    if (dup2(other_end, 2) == 2) on_terminal = ProgressLine().enabled();
    if (dup2(fileno(file), 2) == 2) on_file = ProgressLine().enabled();
    // Descriptor 2 is restored before the checks below. The assertions that can return early all
    // come before it is redirected.
    dup2(saved, 2);
    close(saved);
    close(other_end);
    close(terminal);
    std::fclose(file);
    EXPECT_TRUE(on_terminal);
    EXPECT_FALSE(on_file);
}

}  // namespace

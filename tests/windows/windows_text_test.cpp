// The programs' text on Windows: a console is written in UTF-16, so it shows every name
// whatever its code page, and a redirected stream gets the bytes; lines end in CR LF on both.
// The console here is a screen buffer of this process's console, not its standard output.
// Without a console (Wine gives one under a terminal) the console test is skipped, unless
// TOLVANE_CONSOLE is set, which the run under a terminal sets.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform.h"
#include "windows_text.h"

namespace {

class Text : public ::testing::Test {
protected:
    void TearDown() override { platform::init_process(platform::NameEncoding::ansi); }
};

TEST_F(Text, RedirectedStreamsGetTheBytesWithCrLf) {
    platform::init_process(platform::NameEncoding::utf8);
    char temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    const std::string path = std::string(temp) + "tolvane-text-" + std::to_string(GetCurrentProcessId());
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    EXPECT_TRUE(platform::write_text_to(handle, file, "日本語\\テキスト\\挨拶.txt\n"));
    EXPECT_TRUE(platform::write_text_to(handle, file, "\xF0\x9F\x98\x80 next\n"));
    std::fclose(file);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    DeleteFileA(path.c_str());
    EXPECT_EQ(bytes, "日本語\\テキスト\\挨拶.txt\r\n\xF0\x9F\x98\x80 next\r\n");
}

class Console : public Text {
protected:
    void SetUp() override {
        screen_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
        DWORD mode = 0;
        if (screen_ == INVALID_HANDLE_VALUE || !GetConsoleMode(screen_, &mode)) {
            if (std::getenv("TOLVANE_CONSOLE")) FAIL() << "no console, though TOLVANE_CONSOLE says there is one";
            GTEST_SKIP() << "no console: run under a terminal";
        }
    }
    void TearDown() override {
        if (screen_ != INVALID_HANDLE_VALUE) CloseHandle(screen_);
        Text::TearDown();
    }
    std::wstring line(SHORT row, DWORD length, SHORT column = 0) {
        std::wstring text(length, L'\0');
        DWORD read = 0;
        if (!ReadConsoleOutputCharacterW(screen_, &text[0], length, COORD{column, row}, &read)) return L"<unreadable>";
        text.resize(read);
        return text;
    }
    COORD cursor() {
        CONSOLE_SCREEN_BUFFER_INFO info = {};
        GetConsoleScreenBufferInfo(screen_, &info);
        return info.dwCursorPosition;
    }
    HANDLE screen_ = INVALID_HANDLE_VALUE;
};

// Standard output stands for the stream whose buffer is flushed first.
TEST_F(Console, ShowsEveryCharacterOfUtf8Text) {
    platform::init_process(platform::NameEncoding::utf8);
    EXPECT_TRUE(platform::write_text_to(screen_, stdout, "日本語\\テキスト\\挨拶.txt\n"));
    EXPECT_TRUE(platform::write_text_to(screen_, stdout, "한국어\\café.txt\n"));
    EXPECT_EQ(line(0, 15), L"\u65E5\u672C\u8A9E\\\u30C6\u30AD\u30B9\u30C8\\\u6328\u62F6.txt");
    EXPECT_EQ(line(1, 12), L"\uD55C\uAD6D\uC5B4\\caf\u00E9.txt");
    EXPECT_EQ(cursor().X, 0);
    EXPECT_EQ(cursor().Y, 2);
}

// tolvane.exe's text is in the ANSI code page, which need not be the console's.
TEST_F(Console, ShowsAnsiTextAsTheCodePageMeansIt) {
    platform::init_process(platform::NameEncoding::ansi);
    const bool japanese = GetACP() == 932;
    EXPECT_TRUE(platform::write_text_to(screen_, stdout, japanese ? "\x83\x5C.txt\n" : "caf\xE9.txt\n"));
    const std::wstring shown = japanese ? L"\u30BD.txt" : L"caf\u00E9.txt";
    EXPECT_EQ(line(0, static_cast<DWORD>(shown.size())), shown);
    EXPECT_EQ(cursor().Y, 1);
}

// A text longer than one console write, with a surrogate pair across the first boundary.
TEST_F(Console, LongTextsArriveWhole) {
    platform::init_process(platform::NameEncoding::utf8);
    ASSERT_TRUE(SetConsoleScreenBufferSize(screen_, COORD{100, 400}));
    std::string text(8191, 'a');
    text += "\xF0\x9F\x98\x80";
    text += std::string(10000, 'b');
    EXPECT_TRUE(platform::write_text_to(screen_, stdout, text));
    const COORD end = cursor();
    const CONSOLE_SCREEN_BUFFER_INFO info = [&] {
        CONSOLE_SCREEN_BUFFER_INFO i = {};
        GetConsoleScreenBufferInfo(screen_, &i);
        return i;
    }();
    // Every unit took one cell: 8191 + 2 + 10000 of them from the top left.
    EXPECT_EQ(end.Y * info.dwSize.X + end.X, 8191 + 2 + 10000);
    EXPECT_EQ(line(81, 6, 88), L"aaa\U0001F600b");
}

}  // namespace

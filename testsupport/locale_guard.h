// locale_guard.h - runs one test under a given locale, or skips it where that locale is missing.
#pragma once

#include <clocale>
#include <string>

namespace testsupport {

class Locale {
public:
    explicit Locale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~Locale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_;
};

}  // namespace testsupport

// Inside a test body: switch to `name` for the rest of the test, or skip the test.
#define USE_LOCALE(name)                                                                     \
    ::testsupport::Locale locale_guard(name);                                                \
    if (!locale_guard.ok())                                                                  \
        GTEST_SKIP() << "locale " << name << " is not installed (scripts/locales makes it)"

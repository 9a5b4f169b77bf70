// names_fuzz.cpp - name conversion, the containment rule and the directory walk on arbitrary
// UTF-16, under the locale the input's first byte picks.
//
// Whenever the containment rule lets a name through, every directory the walk asks for and
// the file itself, read the way the file system reads them, must stay below the working
// directory; the walk is then run for real in a scratch directory and nothing may appear
// outside it.
#include <clocale>
#include <string>
#include <vector>

#include "confined.h"
#include "fuzz_check.h"
#include "names.h"
#include "platform.h"

namespace {

using fuzz::require;

const char* const locales[] = {"C.UTF-8", "ja_JP.SJIS", "en_US.ISO-8859-1"};

void use_locale(std::uint8_t selector) {
    const char* name = locales[selector % (sizeof locales / sizeof locales[0])];
    // A locale this machine lacks leaves the previous one in force.
    if (!std::setlocale(LC_ALL, name)) std::setlocale(LC_ALL, "C.UTF-8");
}

// Reads `native` as the kernel does, "/" by "/", and tells whether it is absolute or at some
// point climbs above where it started.
bool climbs_out(const std::string& native) {
    if (!native.empty() && native[0] == '/') return true;
    long depth = 0;
    std::size_t start = 0;
    while (start <= native.size()) {
        std::size_t end = native.find('/', start);
        if (end == std::string::npos) end = native.size();
        std::string component = native.substr(start, end - start);
        if (component == "..") {
            if (--depth < 0) return true;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

void check_walk_on_disk(const OutputPath& path) {
    testsupport::ConfinedRun confined;
    {
        testsupport::WorkingDirectory in(confined.work());
        ensure_parent_directories(path);
        platform::FileHandle out = platform::create_for_writing(native_path(path));
        if (out != platform::invalid_file) platform::close_file(out);
    }
    for (const auto& outside : confined.outside())
        fuzz::fail("the walk created " + outside.first + " outside the working directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    use_locale(data[0]);
    const std::uint8_t* name = data + 1;
    const std::size_t name_bytes = size - 1;

    OutputPath path = narrow_from_utf16(name, static_cast<std::int64_t>(name_bytes));
    require(path.find('\0') == std::string::npos, "a converted name holds a zero byte");

    // The terminated form must agree with the counted one.
    std::vector<std::uint8_t> terminated(name, name + (name_bytes & ~std::size_t{1}));
    terminated.push_back(0);
    terminated.push_back(0);
    require(narrow_from_utf16(terminated.data(), -1) == path,
            "the terminated and counted forms convert differently");

    const std::vector<std::size_t> separators = separator_positions(path);
    for (std::size_t i = 0; i < separators.size(); ++i) {
        require(separators[i] < path.size(), "a separator position past the end");
        require(path[separators[i]] == '/' || path[separators[i]] == '\\',
                "a separator position that holds no separator");
        require(i == 0 || separators[i] > separators[i - 1], "separator positions out of order");
    }

    const std::string native = native_path(path);
    require(native.size() == path.size(), "native_path changed the length");

    if (breaks_containment(path)) return 0;
    for (std::size_t position : separators) {
        if (climbs_out(native.substr(0, position)))
            fuzz::fail("a directory the walk makes lies outside: " + native.substr(0, position));
    }
    if (climbs_out(native)) fuzz::fail("a contained name lies outside: " + native);

    // Deeper trees add nothing the lexical check has not seen, and cost a system call per level.
    if (fits_output_path(path) && separators.size() <= 64) check_walk_on_disk(path);
    return 0;
}

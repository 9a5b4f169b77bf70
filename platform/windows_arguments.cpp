// windows_arguments.cpp - the command line on Windows, as typed: each argument in the process's
// encoding, and, where the ANSI code page spells one only approximately, its exact name kept
// for the file system.
#include "platform.h"
#include "windows_system.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <utility>
#include <vector>

// The command line reaches main as typed: no wildcard expansion.
extern "C" {
int _dowildcard = 0;
}

namespace platform {

using namespace windows_system;

namespace {

// Arguments that the ANSI code page spells only approximately, by that spelling.
std::vector<std::pair<std::string, std::wstring>> inexact_arguments;

}  // namespace

namespace windows_system {

std::wstring wide_name(const std::string& path) {
    for (const auto& [spelling, exact] : inexact_arguments)
        if (spelling == path) return exact;
    return wide(path);
}

}  // namespace windows_system

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide_arguments) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const std::wstring exact = wide_arguments[i];
        const std::u16string units(exact.begin(), exact.end());
        std::string narrow;
        if (name_code_page == CP_UTF8) {
            bool replaced = false;
            narrow = utf8_from_utf16(units.data(), units.size(), replaced);
        } else {
            // As the narrow command line spells it: best fit, then "?".
            int length = WideCharToMultiByte(CP_ACP, 0, exact.data(), static_cast<int>(exact.size()), nullptr, 0,
                                             nullptr, nullptr);
            if (length > 0) {
                narrow.assign(static_cast<std::size_t>(length), '\0');
                WideCharToMultiByte(CP_ACP, 0, exact.data(), static_cast<int>(exact.size()), &narrow[0], length,
                                    nullptr, nullptr);
            }
        }
        if (wide(narrow) != exact) inexact_arguments.emplace_back(narrow, exact);
        arguments.push_back(std::move(narrow));
    }
    LocalFree(wide_arguments);
    return arguments;
}

}  // namespace platform

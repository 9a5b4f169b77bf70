// windows_system.h - what the files of the Windows platform layer share among themselves.
//
// windows.cpp holds the descriptor calls and the paths they take, windows_encoding.cpp the
// narrow names and their case, windows_console.cpp the standard streams, windows_reparse.cpp
// the links a walk refuses and the output directory, windows_arguments.cpp the command line.
// Nothing outside these files includes this one.
#pragma once

#include <windows.h>

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::windows_system {

constexpr int output_permission = _S_IREAD | _S_IWRITE;

// The encoding of every narrow name in this process: CP_ACP or CP_UTF8. Set by init_process.
extern UINT name_code_page;

// `narrow`, in the process's encoding, as UTF-16; empty when it cannot be converted.
std::wstring wide(std::string_view narrow);

// The file system's name for `path`: an argument's exact name where the code page could not
// spell it.
std::wstring wide_name(const std::string& path);

// `name`, a path, made full against the working directory as every wide call would make it
// (separators, "." and ".." resolved); `name` itself when the system cannot.
std::wstring full_path(const std::wstring& name);

// `name`, a path, in the form that reaches the file system whatever its length: full, then in
// its \\?\ form.
std::wstring system_path(std::wstring name);
std::wstring system_path(const std::string& path);

int errno_from(DWORD error);

// Sets errno from the thread's last Win32 error and returns false, for the calls made
// outside the run-time.
bool failed_with_last_error();

// `count` units as UTF-8, an unpaired surrogate as "+" (`replaced` then set), where
// WideCharToMultiByte would turn it into U+FFFD without saying so.
std::string utf8_from_utf16(const char16_t* units, std::size_t count, bool& replaced);

}  // namespace platform::windows_system

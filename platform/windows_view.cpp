// windows_view.cpp - what tolvane-pack view asks of Windows: random bytes and the browser.
#include "platform.h"

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <string>

namespace platform {

bool random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ULONG piece = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
        if (BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
        out += piece;
        size -= piece;
    }
    return true;
}

bool open_in_browser(const std::string& url) {
    // The address is ASCII: the loopback address, a port and a token of hexadecimal digits.
    std::wstring wide(url.begin(), url.end());
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

}  // namespace platform

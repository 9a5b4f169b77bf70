// windows_pack.cpp - the Windows calls only tolvane-pack needs, on top of the platform layer's
// own (windows.cpp).
#include <windows.h>

#include <io.h>

#include <string>

#include "platform.h"

namespace platform {

bool link_target(const std::string& path, std::string& target) {
    // Opened through the link: the system names the file it reaches.
    File file(open_for_reading(path));
    if (!file.is_open()) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.get()));
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length >= name.size()) {
        name.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= name.size()) return false;
    name.resize(length);
    // The \\?\ form is the system's; a user types C:\x or \\server\share\x.
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        name.replace(0, 8, L"\\\\");
    else if (name.compare(0, 4, L"\\\\?\\") == 0)
        name.erase(0, 4);
    const std::u16string units(name.begin(), name.end());
    target = narrow_from_utf16(units.data(), units.size());
    return true;
}

}  // namespace platform

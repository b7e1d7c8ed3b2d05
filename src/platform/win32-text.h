/*
 * widen and narrow each call the system converter twice, once to measure the output length and
 * once to fill a string of that length. winErrorText asks FormatMessageW for the system text of an
 * error code and formats it through narrow.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Windows API; Windows builds only.
#include <windows.h>

#include <string>

namespace dromlin {

inline std::wstring widen(const std::string& s) {
    // Empty input returns early, so the converter is never called with a zero length.
    if (s.empty()) return {};
    // The call with no output buffer returns the number of wide characters needed.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    // Likewise, the call with no output buffer returns the number of UTF-8 bytes needed.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// "[WinError N] message", the way the system describes error N.
inline std::string winErrorText(DWORD err) {
    wchar_t* buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the system allocates the text and stores its pointer in
    // buf. That is why the address of buf is passed cast as the buffer, and why buf is freed with
    // LocalFree.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? narrow(std::wstring(buf, n)) : "unknown error";
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return "[WinError " + std::to_string(err) + "] " + text;
}

}  // namespace dromlin

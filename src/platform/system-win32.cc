/*
 * Windows answers to the host queries. Text crosses the Windows API as UTF-16 and is converted
 * with widen and narrow. The firmware product name comes from the registry, and the root
 * certificates from the system ROOT store as concatenated PEM. The proxy comes from the user's
 * Internet Options. Console output goes through WriteConsoleW, while pipes and files get raw UTF-8
 * bytes in binary mode.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstdlib>

#include "platform/proxy.h"
#include "platform/system.h"
#include "platform/win32-text.h"

namespace dromlin {

HostSystem hostSystem() {
    HostSystem sys;
    sys.system = System::Windows;
    SYSTEM_INFO info{};
    // The native architecture is read, so a 32-bit process on 64-bit x86 Windows still reports
    // AMD64.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: sys.machine = "AMD64"; break;
        case PROCESSOR_ARCHITECTURE_ARM64: sys.machine = "ARM64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: sys.machine = "x86"; break;
        default: sys.machine = "unknown"; break;
    }
    return sys;
}

// The wide environment: the narrow one is in the ANSI code page and loses characters.
std::optional<std::string> getEnv(const std::string& name) {
    const wchar_t* v = _wgetenv(widen(name).c_str());
    if (!v) return std::nullopt;
    return narrow(v);
}

std::optional<std::string> firmwareProductName() {
    const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
    DWORD size = 0;
    // The first call only asks for the size in bytes, terminator included. Less than one wide
    // character means there is no text to read.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"SystemProductName", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return std::nullopt;
    // The second call fills a buffer of size / sizeof(wchar_t) wide characters.
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"SystemProductName", RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The registry size counts the terminating NUL, so the text is cut at the first NUL. A value
    // that is only a NUL ends up empty and gives nothing.
    value.resize(wcsnlen(value.c_str(), value.size()));
    if (value.empty()) return std::nullopt;
    return narrow(value);
}

std::string systemRootCertificates() {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return "";
    std::string pem;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
         cert = CertEnumCertificatesInStore(store, cert)) {
        DWORD n = 0;
        // The first call only measures the PEM length into n. A certificate that cannot be encoded
        // is skipped rather than ending the list.
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &n))
            continue;
        std::string text(n, '\0');
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(),
                                  &n))
            continue;
        // After the second call, n holds the characters written without the terminating NUL, so
        // the resize drops that NUL before appending.
        text.resize(n);
        pem += text;
    }
    CertCloseStore(store, 0);
    return pem;
}

// The per-user Internet Options setting, as WinHTTP reports it; read once.
std::optional<std::string> systemProxyFor(const std::string& url) {
    // The static is built on the first call only, so later changes to the user's settings are not
    // seen during the run.
    static const ProxySettings settings = [] {
        ProxySettings s;
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        // When the settings cannot be read, s stays empty and proxyForUrl gets empty settings.
        if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return s;
        if (config.lpszProxy) s.proxies = narrow(config.lpszProxy);
        if (config.lpszProxyBypass) s.bypass = narrow(config.lpszProxyBypass);
        // WinHTTP allocates these strings and they are released with GlobalFree, including the
        // auto-config URL, which is read but not used.
        for (wchar_t* p : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
            if (p) GlobalFree(p);
        return s;
    }();
    return proxyForUrl(settings, url);
}

// A console takes UTF-16; anything else (a pipe, a file) gets the UTF-8 bytes.
bool isTerminal(std::FILE* stream) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // A pipe or a file has no console mode, so GetConsoleMode fails for it and it counts as no
    // terminal.
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void writeText(std::FILE* stream, const std::string& text) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // Bytes already buffered in the stdio stream are flushed first, so they appear before the
        // text that bypasses the buffer.
        std::fflush(stream);
        std::wstring wide = widen(text);
        const wchar_t* p = wide.data();
        size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            // Writes go in chunks of at most 16384 wide characters. A failed write or one that
            // writes nothing ends the loop instead of spinning on it.
            DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
            if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) break;
            p += written;
            left -= written;
        }
        return;
    }
    // Any non-console handle gets the UTF-8 bytes unchanged.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void prepareStandardStreams() {
    // Binary mode keeps the C runtime from putting CR before LF or reading CR LF as LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> argumentsFromUtf16(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    // The loop starts at 1 to leave out the program name.
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    return args;
}

}  // namespace dromlin

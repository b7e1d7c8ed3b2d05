#pragma once

#include <string>

namespace dromlin {

// The disk image of the Windows support files, and where Boot Camp's packages keep it in their payload.
constexpr const char* IMAGE_NAME = "WindowsSupport.dmg";
inline const std::string IMAGE_IN_PAYLOAD = std::string("Library/Application Support/BootCamp/") + IMAGE_NAME;

// The support folder's entries that Windows Setup reads from a medium's root,
// and the folder of the installer that runs once Windows does.
constexpr const char* SETUP_DRIVERS_DIR = "$WinPEDriver$";
constexpr const char* SETUP_ANSWER_FILE = "AutoUnattend.xml";
constexpr const char* BOOT_CAMP_DIR = "BootCamp";
constexpr const char* MEDIA_SUPPORT_ENTRIES[] = {SETUP_DRIVERS_DIR, SETUP_ANSWER_FILE, BOOT_CAMP_DIR};

// How -x ends when a layer above the image's files is missing.
inline std::string noPayloadMessage(const std::string& pkg_url) {
    return "Payload not found in package " + pkg_url + ".";
}
inline std::string noImageMessage(const std::string& pkg_url) {
    return std::string(IMAGE_NAME) + " not found in payload of " + pkg_url + ".";
}
inline std::string imageWithoutFilesMessage(const std::string& pkg_url) {
    return "The disk image " + std::string(IMAGE_NAME) + " of " + pkg_url + " holds no files.";
}

}  // namespace dromlin

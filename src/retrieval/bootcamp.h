#pragma once

#include <string>

namespace dromlin {

// The disk image of the Windows support files, and where Boot Camp's packages keep it in their payload.
constexpr const char* IMAGE_NAME = "WindowsSupport.dmg";
inline const std::string IMAGE_IN_PAYLOAD = std::string("Library/Application Support/BootCamp/") + IMAGE_NAME;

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

// Paths to and from UTF-8 text.
//
// Every text in the worker is UTF-8, but std::filesystem::path built from a
// std::string reads it in the platform's narrow encoding: on Windows that is
// the ANSI code page, so a user name like "张三" in LOCALAPPDATA or a
// workflow folder with Chinese characters would name a different file.
// Going through char8_t reads and writes UTF-8 on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::platform {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string pathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// With "/" between elements on every platform.
inline std::string genericPathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vantrel::platform

// Helpers shared by the Windows platform files only: UTF-8 <-> UTF-16 and
// errors from Windows error codes.
#pragma once

#ifndef _WIN32
#error "win32_util.h is for the Windows build only"
#endif

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace vantrel::platform::win32 {

// Invalid sequences become U+FFFD rather than failing: these texts are
// names and messages, and a replacement character is better than none.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's text for an error code (in the user's language), without
// the trailing line break.
std::string errorText(DWORD code);

// The code as a std::error_code: the common file errors map onto std::errc
// values so "does not exist" and friends test the same on every platform;
// the rest keep their Windows value in the system category.
std::error_code errorCode(DWORD code);

// "op path: text", keeping the code (see errorCode). Paths are shown in UTF-8.
Error fileError(std::string_view op, const std::filesystem::path& path, DWORD code);

}  // namespace vantrel::platform::win32

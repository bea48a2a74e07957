// POSIX helpers the tests use, for the Windows build of the tests only
// (force-included there): mkdtemp, setenv and unsetenv. Texts are UTF-8, as
// everywhere in the worker. It stays clear of <windows.h>, whose macros
// (DELETE, ERROR, small, ...) would leak into every test.
#pragma once

#ifdef _WIN32

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel_posix_compat {

inline std::wstring widen(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()))
      .wstring();
}

}  // namespace vantrel_posix_compat

// Replaces the trailing "XXXXXX" of `pattern` and creates that directory.
inline char* mkdtemp(char* pattern) {
  size_t len = std::strlen(pattern);
  if (len < 6 || std::strcmp(pattern + len - 6, "XXXXXX") != 0) return nullptr;
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = len - 6; i < len; ++i) pattern[i] = letters[device() % (sizeof letters - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(vantrel_posix_compat::widen(pattern), ec)) return pattern;
    if (ec) return nullptr;
  }
  return nullptr;
}

// The wide CRT call updates the process environment too, which the worker
// reads with GetEnvironmentVariableW. Windows cannot hold an empty value:
// setting one removes the variable.
inline int setenv(const char* name, const char* value, int overwrite) {
  std::wstring wideName = vantrel_posix_compat::widen(name);
  if (!overwrite && ::_wgetenv(wideName.c_str())) return 0;
  return ::_wputenv_s(wideName.c_str(), vantrel_posix_compat::widen(value).c_str()) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  return ::_wputenv_s(vantrel_posix_compat::widen(name).c_str(), L"") == 0 ? 0 : -1;
}

#endif  // _WIN32

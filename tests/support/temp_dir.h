// A fresh, empty folder of a test's own under the system's temporary
// folder, removed with everything in it when the object goes. Folders a
// test left without permissions are opened up first, so they go too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.h"

namespace vantrel::testing {

class TempDir {
 public:
  // "vantrel-<tag>-<8 random hex digits>"; the tag tells whose folder it
  // is. Short, since some programs put sockets below it (a socket's path
  // may not be much longer than 100 bytes).
  explicit TempDir(std::string_view tag = "test") {
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
      path_ = std::filesystem::temp_directory_path() /
              ("vantrel-" + std::string(tag) + "-" + platform::randomID().substr(0, 8));
      if (std::filesystem::create_directory(path_, ec)) return;  // false: taken, or an error
    }
    ADD_FAILURE() << "cannot create " << path_ << ": " << ec.message();
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator enters a folder after it was visited, so opening each
    // one up on the visit lets the walk and the removal reach inside.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code kind;
      if (!it->is_symlink(kind) && it->is_directory(kind)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
      }
    }
    fs::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::testing

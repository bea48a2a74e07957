// A fresh store under a private temporary directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "core/log.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline StoreKey testOptions(std::string token = "tok-1") {
  return StoreKey{"https://bridge.example", std::move(token), "http://127.0.0.1:8188"};
}

// Collects the console lines written while it lives.
class LogCapture {
 public:
  // The sink captures this object's address, so copying is deleted and the destructor clears the
  // sink before the buffer goes. It is cleared, not handed back to a capture made earlier.
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Lines are joined exactly as they arrive; no newline is added here.
      text_ += line;
    });
  }
  ~LogCapture() { setLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class StoreTest : public ::testing::Test {
 protected:
  // Leaves a freshly opened store for each test; a failed open fails the test with the store's own
  // message, before its body runs.
  void SetUp() override {
    base_ = temp_.path();
    auto opened = RecoveryStore::openAt(base_, testOptions());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // Closes the store while its directory still exists: temp_ goes later, when the fixture itself
  // is destroyed.
  void TearDown() override { store_.reset(); }

  TempDir temp_{"store"};
  std::filesystem::path base_;
  std::unique_ptr<RecoveryStore> store_;
};

}  // namespace vantrel::testing

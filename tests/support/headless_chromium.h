// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands into its fd 3, answers and events out
// of its fd 4, each message JSON ended by a NUL byte), for tests that watch
// a page live: what it shows, what it logged, a screenshot. POSIX only.
//
// Thread-safety: one test thread calls the members; a reader thread of the
// object's own takes Chromium's messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace vantrel::testing {

class HeadlessChromium {
 public:
  static constexpr const char* kProgram = "/usr/bin/chromium";

  // Starts Chromium with a fresh profile under `profile` (removed by the
  // destructor) and a window of `width` x `height` CSS pixels.
  HeadlessChromium(const std::filesystem::path& profile, int width = 1100, int height = 1500);
  ~HeadlessChromium();  // kills Chromium and its helpers
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url` in a new tab that the calls below then act on; false when
  // Chromium did not answer.
  bool open(const std::string& url);

  // The value of a JavaScript expression in the page (promises awaited);
  // nothing when it threw or Chromium did not answer.
  std::optional<Json> evaluate(const std::string& expression);

  // Evaluates `expression` every 50 ms until it gives true; false after
  // `timeout`.
  bool waitUntil(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Saves a PNG screenshot of the whole page; false on failure.
  bool screenshot(const std::filesystem::path& file);

  // What the page reported as errors so far: uncaught exceptions,
  // console.error calls and the browser's own error entries (a resource
  // that failed to load, a Content-Security-Policy violation).
  std::vector<std::string> problems() const;

  // What Chromium wrote on its standard error, for failure messages.
  std::string log() const;

 private:
  std::optional<Json> call(const std::string& method, Json params, std::chrono::milliseconds timeout);
  void readLoop();

  std::filesystem::path profile_;
  pid_t pid_ = -1;
  int toChrome_ = -1;
  int fromChrome_ = -1;
  std::string session_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int nextId_ = 0;                    // guarded by mu_
  std::map<int, Json> answers_;       // guarded by mu_
  std::vector<std::string> problems_; // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace vantrel::testing

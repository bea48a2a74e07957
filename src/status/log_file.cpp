#include "status/log_file.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace vantrel {

namespace {

// Owned by the log's lock in core/log.cpp: write() is only called with it
// held.
class LogWriter {
 public:
  LogWriter(std::filesystem::path path, std::uint64_t rotateBytes) : path_(std::move(path)), rotateBytes_(rotateBytes) {
    auto info = platform::stat(path_);
    size_ = info ? info->size : 0;
  }

  void write(std::string_view lines) {
    // Each line of a message of several lines gets the time, so every line
    // of the file can be found by it.
    const std::string stamp = platform::now().formatStamp() + " ";
    std::string text;
    text.reserve(lines.size() + stamp.size() * 2);
    for (std::size_t start = 0; start < lines.size();) {
      std::size_t end = lines.find('\n', start);
      end = end == std::string_view::npos ? lines.size() : end + 1;
      text += stamp;
      text += lines.substr(start, end - start);
      start = end;
    }
    if (size_ > 0 && size_ + text.size() > rotateBytes_) {
      // Renamed, not copied: the older file is whole until the next turn.
      if (platform::renameFile(path_, olderLogFilePath(path_))) size_ = 0;
    }
    if (platform::appendToFile(path_, text)) size_ += text.size();
  }

 private:
  const std::filesystem::path path_;
  const std::uint64_t rotateBytes_;
  std::uint64_t size_ = 0;
};

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  auto text = platform::readFile(path);
  if (!text) return lines;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::filesystem::path logFilePath(const std::filesystem::path& optionsFile) {
  return optionsFile.parent_path() / "vantrel.log";
}

std::filesystem::path olderLogFilePath(const std::filesystem::path& logFile) {
  return logFile.parent_path() / "vantrel.1.log";
}

void startLogFile(const std::filesystem::path& path, std::uint64_t rotateBytes) {
  auto writer = std::make_shared<LogWriter>(path, rotateBytes);
  setLogFile([writer](std::string_view lines) { writer->write(lines); });
}

std::vector<std::string> lastLogLines(const std::filesystem::path& path, std::size_t count) {
  std::vector<std::string> lines = fileLines(path);
  if (lines.size() < count) {
    std::vector<std::string> older = fileLines(olderLogFilePath(path));
    lines.insert(lines.begin(), older.begin(), older.end());
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace vantrel

/*
 * Turns the event list of a failed prompt into a short text for the user.
 * describeExecutionFailure() searches the events from the newest back and hands the data to
 * describeError() or describeInterruption(). For an error, the node's label, the exception type
 * and the first useful message lines are joined, then advice is chosen from the same values.
 * Machine paths are shortened before anything is cut to length, because a path cut in half might
 * no longer be recognised and would keep its folders. Nothing is kept between calls.
 */
#include "comfy/execution_error.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/format.h"
#include "core/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kMaxLine = 300;
constexpr std::size_t kMaxText = 1000;
constexpr std::size_t kMessageLines = 3;

constexpr std::string_view kMemoryAdvice =
    "显存或内存不足：请减小图像尺寸、批量大小或视频长度，或关闭其他占用显卡的程序后再试";
constexpr std::string_view kReferenceAdvice =
    "建议：参考文件不存在、已损坏或格式不对，请换一个 PNG、JPEG 或 WebP 文件（视频用 MP4 或 WebM）重新提交";

// A loader that could not read its file: the reference the worker uploaded,
// or a file the workflow names.
bool unreadableReference(const Json& data, const std::string& type) {
  // Type names are searched for as substrings, so a module prefix does not matter. An unidentified
  // image counts for any node, but the file errors count only for loaders: FileNotFoundError in
  // LoadImageMask gets the advice about references, in KSampler it does not, as the missing file
  // there need not be a reference.
  const std::string node = stringValue(data, "node_type");
  const bool loader = node.starts_with("LoadImage") || node.starts_with("LoadAudio") || node.starts_with("LoadVideo");
  return type.find("UnidentifiedImageError") != std::string::npos ||
         (loader && (type.find("FileNotFoundError") != std::string::npos || type.find("InvalidDataError") != std::string::npos ||
                     type.find("OSError") != std::string::npos));
}

// The ellipsis appears only when something was dropped, which the byte sizes show.
std::string cut(std::string_view text, std::size_t limit) {
  std::string head(leadingCharacters(text, limit));
  return head.size() < text.size() ? head + "…" : head;
}

// Counts UTF-8 sequences because the advice is mostly Chinese, at three bytes a character; size()
// would reserve far too much room for it. The loop relies on utf8SequenceLength() returning at
// least 1.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8SequenceLength(text, i)) ++count;
  return count;
}

// With id 3 and class KSampler this gives "节点 3（KSampler）"; with one of them missing, the other
// stands alone. It is empty when both are, and the callers then leave the node out.
std::string nodeLabel(const Json& data) {
  std::string id = stringValue(data, "node_id");
  std::string type = stringValue(data, "node_type");
  if (id.empty()) return type.empty() ? std::string() : vantrel::format("节点 {}", type);
  return type.empty() ? vantrel::format("节点 {}", id) : vantrel::format("节点 {}（{}）", id, type);
}

// Looks only at the start of the line, so indentation has to be trimmed first, as messageLines()
// does.
bool isTracebackLine(std::string_view line) {
  return line.starts_with("Traceback (most recent call last)") || line.starts_with("File \"");
}

// The first lines of the exception's message that say something, with
// the machine's paths cut away.
std::vector<std::string> messageLines(const Json& data) {
  const Json* message = member(data, "exception_message");
  std::string text = message && message->is_string() ? message->get<std::string>() : stringValue(data, "exception_message");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` lets an empty text or a trailing line break pass once as an empty line, which is skipped;
  // after the last line `start` is one past the size and the loop ends. Only kept lines count
  // towards the limit, so blank and traceback lines use none of it.
  while (start <= text.size() && lines.size() < kMessageLines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trimSpace(std::string_view(text).substr(start, end - start));
    if (!line.empty() && !isTracebackLine(line)) lines.push_back(withoutMachinePaths(line));
    start = end + 1;
  }
  return lines;
}

// Reads the exception type and the kept message lines only. "Allocation on device" is looked for
// separately because such a message need not contain the words "out of memory".
bool outOfMemory(const std::string& type, const std::vector<std::string>& lines) {
  if (type.find("OutOfMemoryError") != std::string::npos) return true;
  for (const std::string& line : lines) {
    if (asciiLower(line).find("out of memory") != std::string::npos) return true;
    if (line.find("Allocation on device") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> describeError(const Json& data) {
  std::string label = nodeLabel(data);
  std::string type = withoutMachinePaths(stringValue(data, "exception_type"));
  std::vector<std::string> lines = messageLines(data);
  // With nothing to tell, the caller goes on to an older event instead of showing an empty error.
  if (label.empty() && type.empty() && lines.empty()) return std::nullopt;

  std::string first = lines.empty() ? std::string() : lines.front();
  // ValueError with "bad size" gives "ValueError: bad size"; if either is missing, the other is
  // used alone, without the colon.
  std::string what = type.empty() ? first : first.empty() ? type : vantrel::format("{}: {}", type, first);
  std::string text = cut(label.empty() ? vantrel::format("执行出错：{}", what)
                         : what.empty()  ? vantrel::format("{}执行出错", label)
                                         : vantrel::format("{}执行出错：{}", label, what),
                         kMaxLine);
  for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + cut(lines[i], kMaxLine);
  // Memory is tested first, so a loader that ran out of memory gets the memory advice even when
  // its error type also fits an unreadable file.
  std::string_view advice = outOfMemory(type, lines)           ? kMemoryAdvice
                            : unreadableReference(data, type) ? kReferenceAdvice
                                                              : std::string_view();
  if (advice.empty()) return cut(text, kMaxText);
  // The advice is what the user can act on: it is kept whole.
  return cut(text, kMaxText - characterCount(advice) - 1) + "\n" + std::string(advice);
}

std::string describeInterruption(const Json& data) {
  std::string label = nodeLabel(data);
  std::string text = "任务在 ComfyUI 中被停止了（例如有人在 ComfyUI 的界面上取消了它）";
  if (!label.empty()) text += vantrel::format("，停在{}", label);
  return cut(text, kMaxText);
}

// A path may begin only at the start of the text or after a space, quote, opening bracket or one
// of = , : ; and so the slashes in "and/or/not" start none.
bool pathBoundary(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  unsigned char before = static_cast<unsigned char>(text[i - 1]);
  return std::isspace(before) || std::string_view("'\"`([{<=,:;").find(static_cast<char>(before)) != std::string_view::npos;
}

// Length of the absolute path starting at text[i], or 0 when none does.
std::size_t pathLength(std::string_view text, std::size_t i) {
  if (!pathBoundary(text, i)) return 0;
  std::string_view rest = text.substr(i);
  bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
               (rest[2] == '\\' || rest[2] == '/');
  bool share = rest.starts_with("\\\\");
  bool posix = rest.size() >= 2 && rest[0] == '/' && rest[1] != '/' && !std::isspace(static_cast<unsigned char>(rest[1]));
  if (!drive && !share && !posix) return 0;
  // A quoted path runs to its closing quote (Windows folders have spaces);
  // an unquoted one to the next space or punctuation around it.
  char quote = i > 0 ? text[i - 1] : '\0';
  std::size_t end = 0;
  if (quote == '\'' || quote == '"' || quote == '`') {
    end = rest.find_first_of(std::string{quote, '\n'});
  } else {
    end = 0;
    // A colon does not end the path, so a drive letter gets through and "/a/b.py:12" is taken
    // whole, leaving "b.py:12".
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end])) &&
           std::string_view("'\"`),;<>]}").find(rest[end]) == std::string_view::npos) {
      ++end;
    }
  }
  // Reached with npos when the opening quote is never closed and no line break follows; the path
  // then takes the rest of the text.
  if (end == std::string_view::npos) end = rest.size();
  std::string_view path = rest.substr(0, end);
  // "/" alone, or one step down ("/s", "1/2"), is no path of the machine.
  if (posix && std::count(path.begin(), path.end(), '/') < 2) return 0;
  return path.size();
}

// Trailing separators go first, so "/a/b/" gives "b" and not an empty name. Both kinds of slash
// are accepted, whatever system the worker runs on.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string withoutMachinePaths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 means no path starts here and one byte is copied as it is, which keeps UTF-8
    // text intact. Otherwise the whole path is skipped: "open '/data/in/a.png'" becomes "open
    // 'a.png'".
    if (std::size_t length = pathLength(text, i)) {
      out += lastComponent(text.substr(i, length));
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::optional<std::string> describeExecutionFailure(const Json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The order of the tests matters: the size is known before [0] and [1] are read, as indexing a
    // const array past its end is undefined. Entries of another shape are passed over.
    if (!it->is_array() || it->size() < 2 || !(*it)[0].is_string() || !(*it)[1].is_object()) continue;
    const std::string& event = (*it)[0].get_ref<const std::string&>();
    if (event == "execution_error") {
      if (auto text = describeError((*it)[1])) return text;
    } else if (event == "execution_interrupted") {
      return describeInterruption((*it)[1]);
    }
  }
  return std::nullopt;
}

}  // namespace vantrel

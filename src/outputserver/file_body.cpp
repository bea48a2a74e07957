#include "outputserver/file_body.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/json.h"
#include "core/text.h"
#include "outputserver/answer.h"
#include "outputserver/guarded_server.h"

namespace vantrel::outputserver {

namespace {

// Stretches sent in one write: large, so the per-write checks of the HTTP
// library cost nothing, and bounded, so a cancelled answer stops soon.
constexpr std::size_t kStretchBytes = 8 << 20;
constexpr std::size_t kReadBytes = 256 << 10;

thread_local bool sendsFiles = false;
thread_local std::optional<FileStretch> pendingStretch;
const char kStretchMarker[1] = {0};

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

std::optional<std::uint64_t> parseNumber(std::string_view raw) {
  const std::string text = trimSpace(raw);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeAsk { whole, part, unsatisfiable };

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n", as ComfyUI's server
// takes it; another unit cannot be satisfied. A list of ranges is no
// browser's: it is ignored, as the relay ignores it, and the whole file
// comes once.
RangeAsk readRange(std::string_view raw, std::uint64_t size, ByteRange& out) {
  const std::string trimmed = trimSpace(raw);
  const std::string_view header = trimmed;
  if (header.empty()) return RangeAsk::whole;
  if (!header.starts_with("bytes=")) return RangeAsk::unsatisfiable;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeAsk::whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAsk::unsatisfiable;
  auto first = parseNumber(spec.substr(0, dash));
  auto last = parseNumber(spec.substr(dash + 1));
  if (!first) {
    if (!last || *last == 0 || size == 0) return RangeAsk::unsatisfiable;
    out = ByteRange{size - std::min(*last, size), size - 1};
    return RangeAsk::part;
  }
  if (*first >= size) return RangeAsk::unsatisfiable;
  if (last && *last < *first) return RangeAsk::unsatisfiable;
  out = ByteRange{*first, last ? std::min(*last, size - 1) : size - 1};
  return RangeAsk::part;
}

// If-Range keeps the range only for the copy it names: the same strong
// ETag, or the same last-modified date.
bool ifRangeHolds(const std::string& ifRange, const CopyHeaders& headers) {
  std::string asked = trimSpace(ifRange);
  if (asked.empty()) return true;
  if (asked.starts_with("W/")) return false;
  if (asked.starts_with("\"")) return !headers.etag.empty() && asked == headers.etag;
  return !headers.lastModified.empty() && asked == headers.lastModified;
}

}  // namespace

ConnectionSendsFiles::ConnectionSendsFiles() { sendsFiles = true; }
ConnectionSendsFiles::~ConnectionSendsFiles() {
  sendsFiles = false;
  pendingStretch.reset();
}

std::optional<FileStretch> takeFileStretch(const char* data) {
  if (data != kStretchMarker || !pendingStretch) return std::nullopt;
  return std::exchange(pendingStretch, std::nullopt);
}

void answerFromCopy(httplib::Response& res, const httplib::Request& req, OutputCopy copy,
                    const std::string& fallbackType) {
  const CopyHeaders& headers = copy.headers;
  const std::uint64_t size = copy.file.size();
  const std::string contentType = headers.contentType.empty() ? fallbackType : headers.contentType;
  setHeader(res, "Accept-Ranges", "bytes");
  if (!headers.contentDisposition.empty()) setHeader(res, "Content-Disposition", headers.contentDisposition);
  if (!headers.etag.empty()) setHeader(res, "ETag", headers.etag);
  if (!headers.lastModified.empty()) setHeader(res, "Last-Modified", headers.lastModified);

  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeAsk ask = RangeAsk::whole;
  if (ifRangeHolds(req.get_header_value("If-Range"), headers)) {
    // The guarded server hands Range on under another name, which keeps
    // the HTTP library from parsing it.
    std::string asked = req.get_header_value(kHiddenRangeHeader);
    if (asked.empty()) asked = req.get_header_value("Range");
    ask = readRange(asked, size, range);
  }
  if (ask == RangeAsk::unsatisfiable) {
    setHeader(res, "Content-Range", "bytes */" + std::to_string(size));
    return answerPlainError(res, 416, "416: Requested Range Not Satisfiable");
  }
  res.status = 200;
  if (ask == RangeAsk::part) {
    res.status = 206;
    setHeader(res, "Content-Range",
              "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
  }
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  setHeader(res, "Content-Type", contentType);
  if (req.method == "HEAD" || length == 0) {
    setHeader(res, "Content-Length", std::to_string(length));
    return;
  }
  auto file = std::make_shared<platform::ReadOnlyFile>(std::move(copy.file));
  const std::uint64_t start = range.first;
  res.set_content_provider(
      static_cast<std::size_t>(length), contentType,
      [file, start](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
        if (sendsFiles) {
          const std::size_t n = std::min(left, kStretchBytes);
          pendingStretch = FileStretch{file.get(), start + offset};
          return sink.write(kStretchMarker, n);
        }
        std::string buffer(std::min(left, kReadBytes), '\0');
        auto got = file->readAt(start + offset, buffer.data(), buffer.size());
        if (!got || *got == 0) return false;
        return sink.write(buffer.data(), *got);
      });
}

}  // namespace vantrel::outputserver

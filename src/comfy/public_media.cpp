#include "comfy/public_media.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/format.h"
#include "core/mutex.h"
#include "core/text.h"
#include "http/url.h"

namespace vantrel {

namespace {

constexpr const char* kMsgNotPublicURL = "远程参考素材只允许无凭证的 HTTP/HTTPS 公网地址";
constexpr const char* kMsgLocalName = "拒绝访问本机或私网远程参考素材地址";
constexpr const char* kMsgUnresolved = "远程参考素材域名无法解析";
constexpr const char* kMsgPrivateAddress = "拒绝访问解析到本机或私网的远程参考素材地址";
constexpr const char* kMsgTooManyRedirects = "远程参考素材重定向次数过多";
constexpr const char* kMsgDownload = "下载远程参考素材失败";
constexpr const char* kMsgDownloadTooLarge = "远程参考素材超过 64MB";

// Requests one download may make: the first and four redirects.
constexpr int kMaxDownloadRequests = 5;

struct PrivateRange {
  const char* base;
  int prefix;
};

constexpr std::array<PrivateRange, 23> kPrivateRanges{{
    {"0.0.0.0", 8},
    {"10.0.0.0", 8},
    {"100.64.0.0", 10},
    {"127.0.0.0", 8},
    {"169.254.0.0", 16},
    {"172.16.0.0", 12},
    {"192.0.0.0", 24},   // IETF protocol assignments
    {"192.0.2.0", 24},   // documentation
    {"192.88.99.0", 24},  // former 6to4 relay anycast
    {"192.168.0.0", 16},
    {"198.18.0.0", 15},
    {"224.0.0.0", 3},
    {"::", 128},
    {"::1", 128},
    {"100::", 64},        // discard-only
    {"2001::", 32},       // Teredo: an IPv4 host behind a relay, which may be on the local network
    {"2001:2::", 48},     // benchmarking
    {"2001:db8::", 32},   // documentation
    {"fc00::", 7},
    {"fe80::", 10},
    {"fec0::", 10},  // former site-local, still routed inside some sites
    {"64:ff9b:1::", 48},  // local-use NAT64: the translator is on the local network
    {"ff00::", 8},
}};

struct ParsedRange {
  platform::IpAddress base;
  int prefix;
};

const std::vector<ParsedRange>& parsedRanges() {
  static const std::vector<ParsedRange> ranges = [] {
    std::vector<ParsedRange> out;
    for (const PrivateRange& r : kPrivateRanges) out.push_back({*platform::IpAddress::parse(r.base), r.prefix});
    return out;
  }();
  return ranges;
}

bool inRange(const platform::IpAddress& ip, const ParsedRange& range) {
  if (ip.v6 != range.base.v6) return false;
  int bits = range.prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip.bytes[i] & mask) != (range.base.bytes[i] & mask)) return false;
  }
  return true;
}

// ---- test hooks ----

Mutex hookMu;
Resolver resolverHook VANTREL_GUARDED_BY(hookMu);
DialOverride dialHook VANTREL_GUARDED_BY(hookMu);

Result<std::vector<platform::IpAddress>> resolve(const std::string& host) {
  Resolver hook;
  {
    MutexLock lock(hookMu);
    hook = resolverHook;
  }
  return hook ? hook(host) : platform::resolveHost(host);
}

std::string dialAddress(const std::string& host, const platform::IpAddress& checked) {
  DialOverride hook;
  {
    MutexLock lock(hookMu);
    hook = dialHook;
  }
  return hook ? hook(host, checked) : checked.toString();
}

// ---- names and addresses ----

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isLocalName(std::string_view host) {
  return host == "localhost" || endsWith(host, ".localhost") || endsWith(host, ".local");
}

// Resolves `host` and refuses it when it has no address or any private one.
// Returns the addresses in resolver order.
Result<std::vector<platform::IpAddress>> resolvePublic(const std::string& host) {
  auto addresses = resolve(host);
  if (!addresses || addresses->empty()) return fail(kMsgUnresolved);
  for (const platform::IpAddress& ip : *addresses) {
    if (isPrivateIP(ip)) return fail(kMsgPrivateAddress);
  }
  return addresses;
}

// Runs for every connection of a download, also after redirects: the name
// is resolved again here because its answer may have changed since the
// check, and the connection goes only to an address checked just now.
Result<std::string> connectGuard(const std::string& host, int /*port*/) {
  auto addresses = resolvePublic(host);
  if (!addresses) return std::unexpected(addresses.error());
  return dialAddress(host, addresses->front());
}

Status redirectGuard(const std::string& url, int requestsMade) {
  if (requestsMade >= kMaxDownloadRequests) return fail(kMsgTooManyRedirects);
  return assertPublicRemoteURL(url);
}

// ---- data URLs ----

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with the closing "=" signs required; carriage returns
// and line feeds anywhere are skipped. Nothing may follow the padding.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after "="
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Base64 text longer than this always decodes to more than the limit.
constexpr size_t kMaxBase64Text = (kMaxReferenceMedia + 2) / 3 * 4;

Result<MediaBytes> dataURLBytes(const std::string& dataURL, std::string mimeType) {
  size_t comma = dataURL.find(',');
  if (comma == std::string::npos) return fail("参考素材 data URL 格式无效");
  std::string_view header = std::string_view(dataURL).substr(5, comma - 5);
  std::string_view payload = std::string_view(dataURL).substr(comma + 1);
  if (mimeType.empty()) mimeType = std::string(header.substr(0, header.find(';')));

  // The payload is Base64 whether or not the header carries ";base64": the
  // web canvas sends such URLs without the marker too. The size is judged on
  // the text first, so an oversized item is refused before a second copy of
  // it is made.
  size_t encoded = static_cast<size_t>(std::count_if(payload.begin(), payload.end(), [](char c) { return c != '\r' && c != '\n'; }));
  if (encoded > kMaxBase64Text) return fail("参考素材超过 64MB");
  std::optional<std::string> bytes = decodeBase64(payload);
  if (!bytes) return fail("参考素材 data URL 编码无效");
  if (bytes->size() > kMaxReferenceMedia) return fail("参考素材超过 64MB");
  mimeType = trimSpace(mimeType);
  return MediaBytes{std::move(*bytes), mimeType.empty() ? "application/octet-stream" : mimeType};
}

// ---- downloads ----

// The declared Content-Length, or nothing when absent or unreadable.
std::optional<unsigned long long> contentLength(const http::Stream& stream) {
  std::string text = trimSpace(stream.header("Content-Length"));
  unsigned long long n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<MediaBytes> download(const Context& ctx, const std::string& url, std::string mimeType) {
  if (auto ok = assertPublicRemoteURL(url); !ok) return std::unexpected(ok.error());
  http::Client client(publicMediaClientConfig());
  http::Request request;
  request.url = url;
  auto opened = client.open(ctx, request);
  if (!opened) return fail(wrap(kMsgDownload, opened.error()));
  http::Stream& stream = **opened;
  int status = stream.status();
  if (status < 200 || status > 299) return fail(vantrel::format("{} HTTP {}", kMsgDownload, status));
  if (auto declared = contentLength(stream); declared && *declared > kMaxReferenceMedia) {
    return fail(kMsgDownloadTooLarge);
  }
  std::string bytes;
  while (bytes.size() <= kMaxReferenceMedia) {
    auto chunk = stream.read();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    bytes += **chunk;
  }
  if (bytes.size() > kMaxReferenceMedia) return fail(kMsgDownloadTooLarge);
  if (mimeType.empty()) {
    std::string contentType = stream.header("Content-Type");
    mimeType = trimSpace(std::string_view(contentType).substr(0, contentType.find(';')));
  }
  return MediaBytes{std::move(bytes), mimeType.empty() ? "application/octet-stream" : mimeType};
}

}  // namespace

namespace {

platform::IpAddress v4At(const platform::IpAddress& ip, size_t offset) {
  platform::IpAddress v4;
  std::copy_n(ip.bytes.begin() + static_cast<std::ptrdiff_t>(offset), 4, v4.bytes.begin());
  return v4;
}

bool allZero(const platform::IpAddress& ip, size_t from, size_t to) {
  return std::all_of(ip.bytes.begin() + static_cast<std::ptrdiff_t>(from), ip.bytes.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t b) { return b == 0; });
}

// The IPv4 address an IPv6 form carries to an IPv4 host, which a
// translator or relay may deliver on this machine's networks: mapped
// (::ffff:a.b.c.d), translated (::ffff:0:a.b.c.d), IPv4-compatible
// (::a.b.c.d), NAT64 (64:ff9b::a.b.c.d) and 6to4 (2002:AABB:CCDD::).
std::optional<platform::IpAddress> embeddedV4(const platform::IpAddress& ip) {
  if (!ip.v6) return std::nullopt;
  const auto& b = ip.bytes;
  if (allZero(ip, 0, 10) && b[10] == 0xff && b[11] == 0xff) return v4At(ip, 12);
  if (allZero(ip, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return v4At(ip, 12);
  if (allZero(ip, 0, 12)) return v4At(ip, 12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && allZero(ip, 4, 12)) return v4At(ip, 12);
  if (b[0] == 0x20 && b[1] == 0x02) return v4At(ip, 2);
  return std::nullopt;
}

}  // namespace

bool isPrivateIP(const platform::IpAddress& ip) {
  if (auto v4 = embeddedV4(ip)) return isPrivateIP(*v4);
  return std::any_of(parsedRanges().begin(), parsedRanges().end(),
                     [&](const ParsedRange& range) { return inRange(ip, range); });
}

bool isPrivateIP(std::string_view text) {
  auto ip = platform::IpAddress::parse(text);
  return !ip || isPrivateIP(*ip);
}

Status assertPublicRemoteURL(const std::string& url) {
  auto parsed = http::parseUrl(url);
  if (!parsed || parsed->host.empty()) return fail(kMsgNotPublicURL);
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->hasUserInfo) return fail(kMsgNotPublicURL);
  std::string host = parsed->hostname();
  size_t begin = host.find_first_not_of("[]");
  size_t end = host.find_last_not_of("[]");
  host = begin == std::string::npos ? std::string() : asciiLower(host.substr(begin, end - begin + 1));
  if (host.empty()) return fail(kMsgNotPublicURL);
  if (isLocalName(host)) return fail(kMsgLocalName);
  auto addresses = resolvePublic(host);
  if (!addresses) return std::unexpected(addresses.error());
  return {};
}

http::ClientConfig publicMediaClientConfig() {
  http::ClientConfig config;
  config.timeout = std::chrono::seconds(120);
  config.connectTimeout = std::chrono::seconds(15);
  config.useProxy = false;
  // The redirect guard runs first and refuses a fifth redirect with its own
  // message; the client's limit agrees with it.
  config.maxRedirects = kMaxDownloadRequests - 1;
  config.connectGuard = connectGuard;
  config.redirectGuard = redirectGuard;
  return config;
}

Result<MediaBytes> mediaBytes(const Context& ctx, const Json& item) {
  std::string mimeType = firstNonEmpty({stringValue(item, "mimeType"), stringValue(item, "type")});
  std::string dataURL = stringValue(item, "dataUrl");
  if (dataURL.starts_with("data:")) return dataURLBytes(dataURL, std::move(mimeType));
  std::string url = stringValue(item, "url");
  if (url.empty()) return MediaBytes{};
  return download(ctx, url, std::move(mimeType));
}

void setResolverForTesting(Resolver resolver) {
  MutexLock lock(hookMu);
  resolverHook = std::move(resolver);
}

void setDialOverrideForTesting(DialOverride override) {
  MutexLock lock(hookMu);
  dialHook = std::move(override);
}

}  // namespace vantrel

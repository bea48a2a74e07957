/*
 * Splits absolute URLs into their parts with libcurl's URL parser and escapes text for paths and
 * queries. parseUrl reads each part from one curl handle, except the user info flag, which comes
 * from the input text. The two escapers work byte by byte and differ in what they leave as it is;
 * encodeQuery builds on queryEscape.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/text.h"

namespace vantrel::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A part the URL lacks becomes an empty string, so absent and empty look alike to callers.
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  // High four bits first: a slash, 0x2F, gives %2F.
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

}  // namespace

std::string Url::hostname() const {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string Url::hostPort() const { return port.empty() ? host : host + ":" + port; }

Result<Url> parseUrl(std::string_view text) {
  std::string input(text);
  auto bad = [&] { return fail("parse \"" + input + "\": invalid URL"); };
  size_t schemeEnd = input.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return bad();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return bad();
  // The flag lets curl parse schemes it cannot transfer itself.
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return bad();
  Url url;
  url.scheme = asciiLower(getPart(u.get(), CURLUPART_SCHEME));
  // curl drops an empty user ("http://@host"), so look at the authority itself.
  std::string_view rest = std::string_view(input).substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  url.hasUserInfo = authority.find('@') != std::string_view::npos;
  url.host = getPart(u.get(), CURLUPART_HOST);
  url.port = getPart(u.get(), CURLUPART_PORT);
  url.path = getPart(u.get(), CURLUPART_PATH);
  url.query = getPart(u.get(), CURLUPART_QUERY);
  return url;
}

std::string escapePathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The percent sign is not in this list, so text that is already escaped gets escaped again:
    // %20 becomes %2520.
    if (unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
        c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus goes to percent and becomes %2B, so it stays distinct from a space.
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // Stable, so values under a repeated key keep the caller's order: b=2, a=1, b=1 gives
  // a=1&b=2&b=1.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

}  // namespace vantrel::http

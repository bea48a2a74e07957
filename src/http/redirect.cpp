/*
 * Works out what the next request may carry after a redirect and masks token values in URLs meant
 * for error text. nextHop copies the current state and only ever takes rights away, so feeding
 * each result into the next call keeps dropped credentials and bodies dropped.
 */
#include "http/redirect.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace vantrel::http {

namespace {

// The size test comes first because the subtraction would wrap on shorter names. "access_token"
// matches, "tokens" does not.
bool endsWithToken(std::string_view name) {
  constexpr std::string_view kToken = "token";
  return name.size() >= kToken.size() && asciiLower(name.substr(name.size() - kToken.size())) == kToken;
}

}  // namespace

Origin originOf(const Url& url) {
  Origin origin{asciiLower(url.scheme), asciiLower(url.hostname()), url.port};
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HopState> nextHop(const HopState& current, int status, const Url& first, const Url& target) {
  HopState next = current;
  // Compared with the first URL, not the previous hop, so a chain cannot move the permitted origin
  // step by step.
  const bool sameOrigin = originOf(target) == originOf(first);
  if (!sameOrigin) next.withCredentials = false;
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.withBody = false;
    return next;
  }
  // After a POST answered by 303, the state is GET without a body, so a later 307 to another
  // origin passes here.
  const bool sendsBody = next.withBody && next.method != "GET" && next.method != "HEAD";
  if (sendsBody && !sameOrigin) {
    return fail(vantrel::Error("refusing to send the request body to another origin after a redirect"));
  }
  return next;
}

std::string redactUrl(std::string_view url) {
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  const size_t hash = url.find('#', question);
  const std::string_view query = url.substr(question + 1, hash == std::string_view::npos ? url.npos : hash - question - 1);

  std::string out(url.substr(0, question + 1));
  size_t start = 0;
  // The <= gives a trailing '&' its empty last pair, so "a=1&" comes out unchanged; the break
  // below ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && endsWithToken(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out += "REDACTED";
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace vantrel::http

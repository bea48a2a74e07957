/*
 * Turns a libcurl result code and socket error into an Error that carries a Chinese sentence and a
 * TransportFailure detail, and finds that error again inside a chain of causes. transportFailure
 * makes the error; the other functions locate it by its detail, however much text has been wrapped
 * around it. withoutRequestLine also relies on the message layout: request line, then "：", then
 * sentence.
 */
#include "http/transport_error.h"

#include <curl/curl.h>

#include <cerrno>

#include "core/format.h"

namespace vantrel::http {

namespace {

struct Told {
  TransportFailureKind kind;
  const char* sentence;
};

// curl reports the socket error as the system gives it: an errno value on
// POSIX, a Winsock code on Windows (no errno value reaches these numbers).
constexpr long kWinsockRefused = 10061;   // WSAECONNREFUSED
constexpr long kWinsockTimedOut = 10060;  // WSAETIMEDOUT

// Only CURLE_COULDNT_CONNECT looks at osErrno: with ECONNREFUSED it gives refused, with 0 it falls
// through to unreachable.
Told tell(int curlCode, long osErrno) {
  using enum TransportFailureKind;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
      // curl folds "refused" and "unreachable" into one code; the socket
      // error tells them apart where there is one.
      if (osErrno == ECONNREFUSED || osErrno == kWinsockRefused) return {refused, "连接被拒绝，这个地址和端口上没有程序在接收连接"};
      if (osErrno == ETIMEDOUT || osErrno == kWinsockTimedOut) return {timedOut, "连接超时，对方一直没有回应"};
      return {unreachable, "无法建立连接，对方地址不可达"};
    case CURLE_OPERATION_TIMEDOUT:
      return {timedOut, "等待超时，对方没有在限定时间内完成回应"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {nameNotResolved, "找不到这个主机名，请检查地址的拼写和网络连接"};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {nameNotResolved, "找不到代理服务器的主机名，请检查代理设置"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return {certificate, "服务器证书未通过验证（证书无效、已过期或与地址不符）"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return {tls, "无法建立安全连接（HTTPS 握手失败）"};
    case CURLE_GOT_NOTHING:
      return {connectionLost, "对方没有回应任何内容就关闭了连接"};
    case CURLE_SEND_ERROR:
      return {connectionLost, "发送数据时连接中断"};
    case CURLE_RECV_ERROR:
      return {connectionLost, "接收数据时连接中断"};
    case CURLE_PARTIAL_FILE:
      return {connectionLost, "回应没有收完连接就断开了"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {other, "对方的重定向次数太多，可能转成了一个圈"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {other, "地址用的协议不受支持，只能用 http 或 https"};
    case CURLE_URL_MALFORMAT:
      return {other, "地址的格式不正确"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {connectionLost, "对方的回应不符合 HTTP 协议，传输中断"};
    case CURLE_BAD_CONTENT_ENCODING:
      return {other, "对方回应的压缩格式无法解开"};
    case CURLE_FILESIZE_EXCEEDED:
      return {other, "对方的回应超过了大小上限"};
    default:
      // The null sentence makes transportFailure write one that names the code number.
      return {other, nullptr};
  }
}

}  // namespace

const Error* transportCause(const Error& err) {
  if (!as<TransportFailure>(err)) return nullptr;
  // as() may match an outer error through a deeper cause, so the walk goes down for as long as the
  // cause still yields a match. The result may be err itself and must not be used after err is
  // gone.
  const Error* at = &err;
  while (at->cause() && as<TransportFailure>(*at->cause())) at = at->cause();
  return at;
}

bool peerUnreachable(const Error& err) {
  const TransportFailure* failure = as<TransportFailure>(err);
  if (!failure) return false;
  // The curl code decides, not the kind, because timedOut covers two cases. CURLE_COULDNT_CONNECT
  // with ETIMEDOUT never connected and counts as unreachable; CURLE_OPERATION_TIMEDOUT has the
  // same kind, but the peer may already have the request.
  const auto code = static_cast<CURLcode>(failure->curlCode);
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
}

namespace {

// `Get "URL"`, `Post "URL"`: how a failed exchange names itself.
bool isRequestLine(std::string_view text) {
  std::size_t space = text.find(" \"");
  // The minimum size keeps the opening quote from also serving as the closing one: in Get "" the
  // space is at 3 and the size is 6, which just passes.
  if (space == std::string_view::npos || space == 0 || !text.ends_with('"') || text.size() < space + 3) return false;
  if (text[0] < 'A' || text[0] > 'Z') return false;
  for (std::size_t i = 1; i < space; ++i) {
    if (text[i] < 'a' || text[i] > 'z') return false;
  }
  return true;
}

}  // namespace

std::string transportSentence(const Error& err) {
  const Error* sentence = transportCause(err);
  return sentence ? sentence->message() : err.message();
}

std::string withoutRequestLine(const Error& err) {
  const Error* sentence = transportCause(err);
  if (!sentence) return err.message();
  const Error* line = nullptr;  // the error whose cause is the sentence
  // Compares addresses, not texts, to find the direct parent of the sentence. When err itself is
  // the sentence there is no parent and the message stays whole.
  for (const Error* at = &err; at && at != sentence; at = at->cause()) {
    if (at->cause() == sentence) line = at;
  }
  std::string whole = err.message();
  if (!line) return whole;
  const std::string& lineText = line->message();
  const std::string separator = "：";
  if (!lineText.ends_with(separator + sentence->message())) return whole;
  std::string_view request(lineText.data(), lineText.size() - separator.size() - sentence->message().size());
  if (!isRequestLine(request) || !std::string_view(whole).ends_with(lineText)) return whole;
  return whole.substr(0, whole.size() - lineText.size()) + sentence->message();
}

Error transportFailure(int curlCode, long osErrno, const std::string& detail) {
  Told told = tell(curlCode, osErrno);
  // The library's own text is English; the code is what a help request
  // needs of it.
  (void)detail;
  std::string message =
      told.sentence ? std::string(told.sentence) : vantrel::format("网络传输失败（libcurl 错误代码 {}）", curlCode);
  return Error::withDetail(TransportFailure{told.kind, curlCode}, std::move(message));
}

}  // namespace vantrel::http

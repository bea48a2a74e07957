/*
 * Checks how a failed transfer is worded and recognised once callers have wrapped its error. The
 * tests build errors from a CURLcode and an errno, add context with wrap, and query the result
 * through those layers; no socket is opened.
 */
#include "http/transport_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vantrel::http {
namespace {

TEST(TransportError, ResultsReadTheSentenceWithoutTheRequestLine) {
  const Error refused = transportFailure(CURLE_COULDNT_CONNECT, ECONNREFUSED, "");
  const Error exchange = wrap("Post \"http://127.0.0.1:8188/upload/image\"", refused);
  struct Case {
    const char* name;
    Error err;
    std::string text;
  };
  // The request layer is dropped only when a transfer failure lies beneath it: the HTTP 500 row
  // keeps its Get prefix.
  const Case cases[] = {
      {"the exchange's own error", exchange, "连接被拒绝，这个地址和端口上没有程序在接收连接"},
      {"wrapped by the caller", wrap("ComfyUI 提交工作流失败", exchange),
       "ComfyUI 提交工作流失败：连接被拒绝，这个地址和端口上没有程序在接收连接"},
      {"no transfer failure", wrap("Get \"http://x/\"", Error("HTTP 500: boom")), "Get \"http://x/\"：HTTP 500: boom"},
      {"a context that is no request line", wrap("读取失败", refused), "读取失败：连接被拒绝，这个地址和端口上没有程序在接收连接"},
      {"joined errors are left as they are", join({exchange, Error("more")}), join({exchange, Error("more")}).message()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutRequestLine(c.err), c.text) << c.name;
  }
  EXPECT_EQ(transportSentence(wrap("ComfyUI 提交工作流失败", exchange)), refused.message());
  // An extra layer must still lead to the same cause, while an error without a transfer failure
  // yields null.
  EXPECT_EQ(transportCause(wrap("x", exchange)), transportCause(exchange));
  EXPECT_EQ(transportCause(Error("plain")), nullptr);
}

TEST(TransportError, OnlyFailuresBeforeAnyConnectionSayNothingWasSent) {
  struct Case {
    CURLcode code;
    long osErrno;
    bool before;
  };
  // ETIMEDOUT while connecting counts as before, but CURLE_OPERATION_TIMEDOUT does not: that limit
  // can also expire after bytes have gone out.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, true}, {CURLE_COULDNT_CONNECT, ETIMEDOUT, true},
      {CURLE_COULDNT_RESOLVE_HOST, 0, true},       {CURLE_OPERATION_TIMEDOUT, 0, false},
      {CURLE_SEND_ERROR, 0, false},                {CURLE_GOT_NOTHING, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerUnreachable(wrap("Post \"http://x/\"", transportFailure(c.code, c.osErrno, ""))), c.before) << c.code;
  }
  EXPECT_FALSE(peerUnreachable(Error("HTTP 500")));
}

}  // namespace
}  // namespace vantrel::http

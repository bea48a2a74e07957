/*
 * Tests how an answer from the bridge service becomes either data in the caller's target or an
 * error. A FakeServer sends raw bodies, which are read through requestBridgeJSON() or through
 * BridgeClient::exchange(), the latter also being checked for the headers and body it sends. An
 * answer that can be read as an envelope but reports failure gives a BridgeResponseError with the
 * HTTP status, while one that cannot be read gives a plain error. Targets usually start with a
 * marker value, so a test can see whether they were written at all.
 */
#include "bridge/envelope.h"

#include <gtest/gtest.h>

#include "bridge/client.h"
#include "support/fake_server.h"
#include "support/http_client.h"

namespace vantrel {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::testHTTPClient;

// A marker that differs from null, so that a target left alone can be told from one that was set
// to null.
const Json kUntouched = Json{{"untouched", true}};

struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  std::string message;    // expected error message when !ok
  int bridgeStatus;       // expected BridgeResponseError status; 0 = not one
  // Stands last with a default, so cases that expect no data can leave it out. It applies to
  // failures too: the target must then still hold the marker.
  Json target = kUntouched;  // expected target afterwards
};

// Success takes a good HTTP status and a code that counts as 0. Missing, null, true, "0" and the
// word "zero" all count as 0, but "1" and "NaN" do not. The error text is msg with its outer
// blanks removed, then error if msg is blank, then the HTTP status: " 租约已失效 " beside "x" gives
// 租约已失效.
TEST(BridgeEnvelopeTest, SuccessRuleAndMessages) {
  const std::string notJSON200 = "Bridge 服务返回非 JSON：HTTP 200";
  const EnvelopeCase cases[] = {
      {"data decoded", 200, R"({"code":0,"data":{"a":1},"msg":"ok"})", true, "", 0, Json{{"a", 1}}},
      {"data an array", 200, R"({"code":0,"data":[1,"x"]})", true, "", 0, Json::array({1, "x"})},
      {"201 is success", 201, R"({"code":0,"data":"x","msg":null,"error":null})", true, "", 0, Json("x")},
      {"blank msg, error used", 200, R"({"code":1,"msg":"   ","error":"坏了"})", false, "坏了", 200},
      {"msg before error, trimmed", 200, R"({"code":2,"msg":" 租约已失效 ","error":"x"})", false, "租约已失效", 200},
      {"no words", 200, R"({"code":1})", false, "Bridge 服务 HTTP 200", 200},
      {"409 although code 0", 409, R"({"code":0,"data":{"a":1}})", false, "Bridge 服务 HTTP 409", 409},
      {"500 with error", 500, R"({"code":0,"msg":"","error":"boom"})", false, "boom", 500},
      {"code as text 0", 200, R"({"code":"0","data":{"b":2}})", true, "", 0, Json{{"b", 2}}},
      {"code a word", 200, R"({"code":"zero"})", true, "", 0},
      {"code true", 200, R"({"code":true})", true, "", 0},
      {"code missing", 200, R"({"data":{"c":3}})", true, "", 0, Json{{"c", 3}}},
      {"code null", 200, R"({"code":null})", true, "", 0},
      {"code text 1", 200, R"({"code":"1"})", false, "Bridge 服务 HTTP 200", 200},
      {"code NaN", 200, R"({"code":"NaN"})", false, "Bridge 服务 HTTP 200", 200},
      {"data null", 200, R"({"code":0,"data":null})", true, "", 0},
      {"body null", 200, "null", true, "", 0},
      {"body empty", 200, "", false, notJSON200, 0},
      {"html page", 502, "<html><body>Bad Gateway</body></html>", false, "Bridge 服务返回非 JSON：HTTP 502", 0},
      {"msg a number", 200, R"({"code":0,"msg":5})", false, notJSON200, 0},
      {"error an object", 200, R"({"code":1,"error":{}})", false, notJSON200, 0},
      {"an array", 200, "[1]", false, notJSON200, 0},
      {"trailing text", 200, R"({"code":0} x)", false, notJSON200, 0},
  };

  FakeServer server;
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("GET", "/e", Reply::json(c.body, c.status));
    Json target = kUntouched;
    auto st = requestBridgeJSON(Context::background(), testHTTPClient(), "GET", server.url("/e"), nullptr,
                                &target);
    // Checked before the cases part, so it holds for failures as well: the 409 answer carries
    // {"a":1}, and none of it may reach the target.
    EXPECT_EQ(target, c.target);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    const BridgeResponseError* bridgeErr = as<BridgeResponseError>(wrap("外层", st.error()));
    if (c.bridgeStatus == 0) {
      EXPECT_EQ(bridgeErr, nullptr);
    } else {
      ASSERT_NE(bridgeErr, nullptr);
      EXPECT_EQ(bridgeErr->statusCode, c.bridgeStatus);
      EXPECT_EQ(bridgeErr->message, c.message);
    }
  }
}

// A poll answer nested 300,000 levels deep crashed the worker while the
// tree was copied; it is refused at the parse instead.
TEST(BridgeEnvelopeTest, DeeplyNestedAnswersAreRefused) {
  FakeServer server;
  // The brackets are balanced, so the text is well-formed JSON and only its depth can be the
  // reason for refusing it.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  server.reply("GET", "/bridge", Reply::json(R"({"code":0,"data":{"request":)" + deep + "}}"));
  Json target = kUntouched;
  BridgeClient client(server.url(), "");
  auto bridge = client.exchange(Context::background(), "GET", "/bridge", nullptr, &target);
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(), "Bridge 服务返回非 JSON：HTTP 200");
  // The refusal comes before anything is stored, so the caller's value survives.
  EXPECT_EQ(target, kUntouched);
}

TEST(BridgeEnvelopeTest, HeadersBodyAndAuthorization) {
  FakeServer server;
  server.reply("POST", "/bridge", Reply::json(R"({"code":0})"));
  server.reply("GET", "/bridge", Reply::json(R"({"code":0})"));
  BridgeClient client(server.url(), "tok-1");

  Json body = Json::parse(R"({"b":1,"a":[true,null,"图"],"c":{"z":0.5,"y":1e21}})");
  // The body is passed by pointer and may be null, as in the GET below. A null target means that
  // the caller does not want the data.
  ASSERT_TRUE(client.exchange(Context::background(), "POST", "/bridge", &body, nullptr));
  ASSERT_TRUE(client.exchange(Context::background(), "GET", "/bridge", nullptr, nullptr));

  // The form expected on the wire: no white space, keys sorted at each level, 1e21 written as
  // 1e+21 and the Chinese character sent as it is, not as an escape.
  const std::string compact = R"({"a":[true,null,"图"],"b":1,"c":{"y":1e+21,"z":0.5}})";
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& r : server.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    bool withBody = r.method == "POST";
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    // Content-Type goes out only together with a body, whereas Accept and Authorization are on
    // both requests.
    EXPECT_EQ(r.hasHeader("Content-Type"), withBody);
    if (withBody) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, compact);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

// A body of exactly the limit is read and decoded; one byte more is refused.
// The server generates the padding while sending.
TEST(BridgeEnvelopeTest, AnswerSizeLimit) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "moving 256 MiB takes minutes under ThreadSanitizer and involves no concurrency";
#endif
  FakeServer server;
  const std::string envelope = R"({"code":0,"data":{"k":1}})";
  // The two sizes lie one byte apart on either side of the limit, so a comparison that is off by
  // one fails one of the passes.
  for (auto [size, ok] : {std::pair{kMaxJSONAnswer, true}, std::pair{kMaxJSONAnswer + 1, false}}) {
    SCOPED_TRACE(std::to_string(size));
    Reply big = Reply::json(envelope);
    big.generatedSize = size;  // trailing spaces are valid JSON white space
    server.reply("GET", "/big", big);
    Json target;
    auto st = requestBridgeJSON(Context::background(), testHTTPClient(), "GET", server.url("/big"), nullptr,
                                &target);
    if (ok) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(target, (Json{{"k", 1}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "Bridge 服务响应超过 128MB");
      // The target starts as null in this test. The JSON at the front was complete, but an answer
      // that is too long must not be decoded even in part.
      EXPECT_TRUE(target.is_null());
    }
  }
}

}  // namespace
}  // namespace vantrel

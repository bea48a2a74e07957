#include "http/json_request.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_server.h"

namespace vantrel {
namespace {

using testing::FakeServer;
using testing::Reply;

const Json kUntouched = Json{{"untouched", true}};

struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  std::string message;    // expected error message when !ok
  int bridgeStatus;       // expected BridgeResponseError status; 0 = not one
  Json target = kUntouched;  // expected target afterwards
};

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
    auto st = requestJSONContext(Context::background(), http::bridgeHTTPClient(), "GET", server.url("/e"), nullptr,
                                 &target);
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

TEST(PlainJSONTest, StatusAndDecoding) {
  FakeServer server;
  http::Client& comfy = http::comfyHTTPClient();
  auto call = [&](Reply reply, Json* target) {
    server.reply("GET", "/p", reply);
    return requestJSONContext(Context::background(), comfy, "GET", server.url("/p"), nullptr, target);
  };

  // 600 three-byte characters: the message keeps 500 characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  auto st = call(Reply::text(chinese, 500), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 500: " + chinese.substr(0, 1500));

  // An invalid byte counts as one character and is kept as it is.
  std::string mixed = "\xff" + std::string(600, 'a');
  st = call(Reply::text(mixed, 400), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 400: " + mixed.substr(0, 500));

  st = call(Reply::text("", 404), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 404: ");

  Json target = kUntouched;
  EXPECT_TRUE(call(Reply::json(R"({"a":[1,2]})"), &target));
  EXPECT_EQ(target, (Json{{"a", {1, 2}}}));

  // The envelope means nothing here: the whole body is the answer.
  EXPECT_TRUE(call(Reply::json(R"({"code":1,"data":null})"), &target));
  EXPECT_EQ(target, (Json{{"code", 1}, {"data", nullptr}}));

  Reply empty = Reply::text("", 204);
  target = kUntouched;
  EXPECT_FALSE(call(empty, &target));
  EXPECT_TRUE(call(empty, nullptr));
  EXPECT_FALSE(call(Reply::text("not json"), &target));
  EXPECT_TRUE(call(Reply::text("not json"), nullptr));
}

// A poll answer nested 300,000 levels deep crashed the worker while the
// tree was copied; every answer is refused at the parse instead.
TEST(JSONRequestTest, DeeplyNestedAnswersAreRefusedInBothModes) {
  FakeServer server;
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  server.reply("GET", "/bridge", Reply::json(R"({"code":0,"data":{"request":)" + deep + "}}"));
  server.reply("GET", "/comfy", Reply::json(R"({"history":)" + deep + "}"));
  Json target = kUntouched;
  auto bridge = requestBridgeJSONContext(Context::background(), "GET", server.url("/bridge"), nullptr, BridgeOptions{}, &target);
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(), "Bridge 服务返回非 JSON：HTTP 200");
  auto comfy = requestJSONContext(Context::background(), http::comfyHTTPClient(), "GET", server.url("/comfy"), nullptr, &target);
  ASSERT_FALSE(comfy);
  EXPECT_NE(comfy.error().message().find("nesting"), std::string::npos) << comfy.error().message();
  EXPECT_EQ(target, kUntouched);
}

TEST(JSONRequestTest, HeadersBodyAndAuthorization) {
  FakeServer server;
  server.reply("POST", "/bridge", Reply::json(R"({"code":0})"));
  server.reply("GET", "/bridge", Reply::json(R"({"code":0})"));
  server.reply("POST", "/comfy", Reply::json("{}"));
  server.reply("GET", "/comfy", Reply::json("{}"));
  BridgeOptions options{.server = server.url(), .token = "tok-1", .comfy = "", .workflowDir = ""};

  Json body = Json::parse(R"({"b":1,"a":[true,null,"图"],"c":{"z":0.5,"y":1e21}})");
  ASSERT_TRUE(requestBridgeJSONContext(Context::background(), "POST", server.url("/bridge"), &body, options, nullptr));
  ASSERT_TRUE(requestBridgeJSONContext(Context::background(), "GET", server.url("/bridge"), nullptr, options, nullptr));
  ASSERT_TRUE(requestJSONContext(Context::background(), http::comfyHTTPClient(), "POST", server.url("/comfy"), &body,
                                 nullptr));
  ASSERT_TRUE(requestJSONContext(Context::background(), http::comfyHTTPClient(), "GET", server.url("/comfy"), nullptr,
                                 nullptr));

  const std::string compact = R"({"a":[true,null,"图"],"b":1,"c":{"y":1e+21,"z":0.5}})";
  for (const auto& r : server.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    bool bridge = r.path == "/bridge";
    bool withBody = r.method == "POST";
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Authorization"), bridge ? "Bearer tok-1" : "");
    EXPECT_EQ(r.hasHeader("Authorization"), bridge);
    EXPECT_EQ(r.hasHeader("Content-Type"), withBody);
    if (withBody) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, compact);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }

  // A decorator sees the finished request.
  ASSERT_TRUE(requestJSONContext(Context::background(), http::comfyHTTPClient(), "GET", server.url("/comfy"), nullptr,
                                 nullptr, [](http::Request& r) { r.headers.push_back({"X-Seen", r.headers[0].name}); }));
  EXPECT_EQ(server.requests("/comfy").back().header("X-Seen"), "Accept");
}

TEST(JSONRequestTest, ErrorsBeforeAndDuringTheExchangeComeBackUnchanged) {
  FakeServer server;
  server.reply("POST", "/x", Reply::json("{}"));

  Json unwritable = Json{{"n", std::nan("")}};
  EXPECT_FALSE(requestJSONContext(Context::background(), http::comfyHTTPClient(), "POST", server.url("/x"),
                                  &unwritable, nullptr));
  auto badURL = requestJSONContext(Context::background(), http::comfyHTTPClient(), "GET", "::not a url::", nullptr,
                                   nullptr);
  ASSERT_FALSE(badURL);
  EXPECT_NE(badURL.error().message().find("parse"), std::string::npos) << badURL.error().message();
  EXPECT_EQ(server.requests().size(), 0u);

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto st = requestJSONContext(cancelled, http::bridgeHTTPClient(), "POST", server.url("/x"), nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errCanceled()));
}

// A body of exactly the limit is read and decoded; one byte more is refused,
// in both modes. The server generates the padding while sending.
TEST(JSONRequestTest, AnswerSizeLimit) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "moving 512 MiB takes minutes under ThreadSanitizer and involves no concurrency";
#endif
  FakeServer server;
  const std::string envelope = R"({"code":0,"data":{"k":1}})";
  struct Case {
    http::Client* client;
    std::size_t size;
    bool ok;
  } cases[] = {
      {&http::bridgeHTTPClient(), kMaxJSONAnswer, true},
      {&http::bridgeHTTPClient(), kMaxJSONAnswer + 1, false},
      {&http::comfyHTTPClient(), kMaxJSONAnswer, true},
      {&http::comfyHTTPClient(), kMaxJSONAnswer + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.client->config().bridgeEnvelope ? " bridge" : " plain"));
    Reply big = Reply::json(envelope);
    big.generatedSize = c.size;  // trailing spaces are valid JSON white space
    server.reply("GET", "/big", big);
    // Decoding 128 MiB is slow under sanitizers; the bridge mode always
    // decodes, so the plain mode reads without a target.
    const bool bridge = c.client->config().bridgeEnvelope;
    Json target;
    auto st = requestJSONContext(Context::background(), *c.client, "GET", server.url("/big"), nullptr,
                                 bridge ? &target : nullptr);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      if (bridge) {
        EXPECT_EQ(target, (Json{{"k", 1}}));
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "Bridge 服务响应超过 128MB");
      EXPECT_TRUE(target.is_null());
    }
  }
}

}  // namespace
}  // namespace vantrel

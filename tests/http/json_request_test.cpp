/*
 * Each test gives a local FakeServer a canned reply for a method and path, sends real HTTP
 * requests to it through requestJSONContext, and checks the returned status. Where it matters, a
 * test also checks the decoded Json target or the requests that the server recorded. A null target
 * means that the answer is read but not decoded, which lets the tests tell transfer failures from
 * decoding failures.
 */
#include "http/json_request.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_server.h"
#include "support/http_client.h"

namespace vantrel {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::testHTTPClient;

// No reply in these tests contains this value, so a target that still equals it after a call was
// not written.
const Json kUntouched = Json{{"untouched", true}};

TEST(PlainJSONTest, StatusAndDecoding) {
  FakeServer server;
  http::Client& comfy = testHTTPClient();
  auto call = [&](Reply reply, Json* target) {
    server.reply("GET", "/p", reply);
    return requestJSONContext(Context::background(), comfy, "GET", server.url("/p"), nullptr, target);
  };

  // 600 three-byte characters: the message keeps 500 characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  auto st = call(Reply::text(chinese, 500), nullptr);
  ASSERT_FALSE(st);
  // The 500 kept characters of three bytes each are the 1500 bytes that substr counts. A limit in
  // bytes would end inside the 167th character.
  EXPECT_EQ(st.error().message(), "HTTP 500: " + chinese.substr(0, 1500));

  // An invalid byte counts as one character and is kept as it is.
  std::string mixed = "\xff" + std::string(600, 'a');
  st = call(Reply::text(mixed, 400), nullptr);
  ASSERT_FALSE(st);
  // The byte 0xff and 499 letters make up the 500 characters, so here bytes and characters count
  // alike.
  EXPECT_EQ(st.error().message(), "HTTP 400: " + mixed.substr(0, 500));

  st = call(Reply::text("", 404), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 404: ");

  // The answer replaces the old value as a whole: a merge would leave the key "untouched" behind
  // and fail the comparison.
  Json target = kUntouched;
  EXPECT_TRUE(call(Reply::json(R"({"a":[1,2]})"), &target));
  EXPECT_EQ(target, (Json{{"a", {1, 2}}}));

  // The envelope means nothing here: the whole body is the answer.
  EXPECT_TRUE(call(Reply::json(R"({"code":1,"data":null})"), &target));
  EXPECT_EQ(target, (Json{{"code", 1}, {"data", nullptr}}));

  // An empty body is no JSON document, so it fails when a target asks for decoding and passes
  // without one. The text "not json" behaves the same way.
  Reply empty = Reply::text("", 204);
  target = kUntouched;
  EXPECT_FALSE(call(empty, &target));
  EXPECT_TRUE(call(empty, nullptr));
  EXPECT_FALSE(call(Reply::text("not json"), &target));
  EXPECT_TRUE(call(Reply::text("not json"), nullptr));
}

// A poll answer nested 300,000 levels deep crashed the worker while the
// tree was copied; every answer is refused at the parse instead.
TEST(JSONRequestTest, DeeplyNestedAnswersAreRefused) {
  FakeServer server;
  // The brackets balance, so the document is well formed and only its depth can be the reason for
  // the refusal.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  server.reply("GET", "/comfy", Reply::json(R"({"history":)" + deep + "}"));
  Json target = kUntouched;
  auto comfy = requestJSONContext(Context::background(), testHTTPClient(), "GET", server.url("/comfy"), nullptr, &target);
  ASSERT_FALSE(comfy);
  EXPECT_NE(comfy.error().message().find("nesting"), std::string::npos) << comfy.error().message();
  // A refused answer must leave the caller's value as it was.
  EXPECT_EQ(target, kUntouched);
}

TEST(JSONRequestTest, HeadersAndBody) {
  FakeServer server;
  server.reply("POST", "/comfy", Reply::json("{}"));
  server.reply("GET", "/comfy", Reply::json("{}"));

  Json body = Json::parse(R"({"b":1,"a":[true,null,"图"],"c":{"z":0.5,"y":1e21}})");
  ASSERT_TRUE(requestJSONContext(Context::background(), testHTTPClient(), "POST", server.url("/comfy"), &body,
                                 nullptr));
  ASSERT_TRUE(requestJSONContext(Context::background(), testHTTPClient(), "GET", server.url("/comfy"), nullptr,
                                 nullptr));

  const std::string compact = R"({"a":[true,null,"图"],"b":1,"c":{"y":1e+21,"z":0.5}})";
  for (const auto& r : server.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    bool withBody = r.method == "POST";
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(r.hasHeader("Content-Type"), withBody);
    if (withBody) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, compact);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }

  // A decorator sees the finished request.
  ASSERT_TRUE(requestJSONContext(Context::background(), testHTTPClient(), "GET", server.url("/comfy"), nullptr,
                                 nullptr, [](http::Request& r) { r.headers.push_back({"X-Seen", r.headers[0].name}); }));
  // The decorator copies the name of the first header into X-Seen, so the value Accept shows that
  // the headers were set before it ran. The earlier POST and GET went to the same path, hence
  // back().
  EXPECT_EQ(server.requests("/comfy").back().header("X-Seen"), "Accept");
}

TEST(JSONRequestTest, ErrorsBeforeAndDuringTheExchangeComeBackUnchanged) {
  FakeServer server;
  server.reply("POST", "/x", Reply::json("{}"));

  // NaN has no JSON form, so the body cannot be written and the call fails before it sends
  // anything.
  Json unwritable = Json{{"n", std::nan("")}};
  EXPECT_FALSE(requestJSONContext(Context::background(), testHTTPClient(), "POST", server.url("/x"),
                                  &unwritable, nullptr));
  auto badURL = requestJSONContext(Context::background(), testHTTPClient(), "GET", "::not a url::", nullptr,
                                   nullptr);
  ASSERT_FALSE(badURL);
  EXPECT_NE(badURL.error().message().find("parse"), std::string::npos) << badURL.error().message();
  // Covers both calls above: neither may reach the server.
  EXPECT_EQ(server.requests().size(), 0u);

  // The context is cancelled before the call starts, and callers must be able to recognise this
  // through is() rather than by the message text.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto st = requestJSONContext(cancelled, testHTTPClient(), "POST", server.url("/x"), nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errCanceled()));
}

// A body of exactly the limit is read; one byte more is refused. The server
// generates the padding while sending.
TEST(JSONRequestTest, AnswerSizeLimit) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "moving 256 MiB takes minutes under ThreadSanitizer and involves no concurrency";
#endif
  FakeServer server;
  for (auto [size, ok] : {std::pair{kMaxJSONAnswer, true}, std::pair{kMaxJSONAnswer + 1, false}}) {
    SCOPED_TRACE(std::to_string(size));
    Reply big = Reply::json(R"({"code":0,"data":{"k":1}})");
    big.generatedSize = size;  // trailing spaces are valid JSON white space
    server.reply("GET", "/big", big);
    // Decoding 128 MiB is slow under sanitizers: the answer is read without
    // a target.
    auto st = requestJSONContext(Context::background(), testHTTPClient(), "GET", server.url("/big"), nullptr,
                                 nullptr);
    if (ok) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      // The refusal comes without a target too, so the limit applies to reading the answer, not to
      // decoding it.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "Bridge 服务响应超过 128MB");
    }
  }
}

}  // namespace
}  // namespace vantrel

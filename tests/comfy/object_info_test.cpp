/*
 * Checks how ComfyUI's node definitions are read, kept and used. The parser tests ask for some
 * classes of one answer and compare the decoded definitions with a plain JSON parse of the same
 * text. The cache tests put a fake server behind the cache and count its requests: an unchanged
 * count means that a lookup was served from the kept answer, a higher one that it was fetched
 * again. The last test runs a canvas through normalizeWorkflow with the cache of an endpoint, so
 * fetching, decoding and conversion are exercised together.
 */
#include "comfy/object_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "comfy/endpoint.h"
#include "core/intervals.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "workflow/library.h"

namespace vantrel {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using testing::testHTTPClient;

// KSampler carries an extra "deep" value that mixes arrays, objects, null, booleans and numbers,
// so that keeping or skipping a class has to get through nested data of different types.
const char* kObjectInfo = R"({
  "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": true}], "clip": ["CLIP"]}},
                     "input_order": {"required": ["text", "clip"]}},
  "KSampler": {"input": {"required": {"seed": ["INT", {"default": 0}]}}, "input_order": {"required": ["seed"]},
               "output": ["LATENT"], "deep": [[[1, {"a": [null, true, 1.5, -2, "x"]}]]]},
  "SaveImage": {"input": {}}
})";

TEST(ParseObjectInfo, KeepsOnlyTheWantedClasses) {
  auto info = parseObjectInfo(kObjectInfo, {"KSampler", "Missing"});
  // GoogleTest evaluates the streamed text when the check fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(info.has_value()) << info.error().message();
  Json whole = Json::parse(kObjectInfo);
  EXPECT_EQ(info->definitions, Json({{"KSampler", whole["KSampler"]}}));
  // The names cover the whole answer, wanted or not, while "Missing" appears in neither result: a
  // class that was asked for but not defined is no error here.
  EXPECT_EQ(info->classes, (std::unordered_set<std::string>{"CLIPTextEncode", "KSampler", "SaveImage"}));

  auto all = parseObjectInfo(kObjectInfo, {"CLIPTextEncode", "KSampler", "SaveImage"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->definitions, whole);
}

TEST(ParseObjectInfo, OtherShapes) {
  // Valid JSON without the wanted class gives an empty object, even when the top level is an
  // array, a number or a string.
  for (const char* text : {"[]", "7", R"("x")", "{}", R"({"A": 1, "B": [1, 2]})"}) {
    SCOPED_TRACE(text);
    auto info = parseObjectInfo(text, {"X"});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->definitions, Json::object());
  }
  // A wanted entry is kept as it stands even if it is not an object.
  auto scalar = parseObjectInfo(R"({"A": 1, "B": [1, {"c": 2}]})", {"A", "B"});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->definitions, Json::parse(R"({"A": 1, "B": [1, {"c": 2}]})"));

  // Not JSON: the JSON reader's own message, as for any other answer.
  auto broken = parseObjectInfo(R"({"A": {)", {"A"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), parseJSON(R"({"A": {)").error().message());
  // An answer that is not JSON at all (a proxy's page) is not quoted back.
  for (const char* text : {"<html>proxy page</html>", R"({"A": proxy page})", R"({"A": "proxy page)"}) {
    auto page = parseObjectInfo(text, {"A"});
    ASSERT_FALSE(page.has_value()) << text;
    EXPECT_EQ(page.error().message().find("proxy"), std::string::npos) << page.error().message();
  }

  // 600 arrays are opened and left unclosed; the reader has to answer with an error however deep
  // the nesting goes.
  std::string deep(600, '[');
  deep = R"({"A": )" + deep;
  EXPECT_FALSE(parseObjectInfo(deep, {"A"}).has_value());
}

// The inputs of a dynamic combo's options come in ComfyUI's order, which the
// decoded objects lose; the reader keeps it beside them, nested options
// included, and nowhere else.
TEST(ParseObjectInfo, KeepsTheOrderOfOptionInputs) {
  const char* text = R"({"Resize": {"input": {"required": {
    "resize_type": ["COMFY_DYNAMICCOMBO_V3", {"options": [
      {"key": "dims", "inputs": {"required": {"width": ["INT"], "height": ["INT"], "crop": [["a", "b"]]},
                                 "optional": {"z": ["INT"], "a": ["INT"]}}},
      {"key": "none", "inputs": {"required": {}}},
      {"key": "nested", "inputs": {"required": {"mode": ["COMFY_DYNAMICCOMBO_V3", {"options": [
        {"key": "m", "inputs": {"required": {"y": ["FLOAT"], "x": ["FLOAT"]}}}]}]}}}]}],
    "scale": ["FLOAT"], "other": ["INT", {"inputs": {"required": {"b": 1, "a": 2}}}]}},
    "input_order": {"required": ["resize_type", "scale", "other"]}}})";
  auto info = parseObjectInfo(text, {"Resize"});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  const Json& options = info->definitions["Resize"]["input"]["required"]["resize_type"][1]["options"];
  // The order is that of the text, not of the alphabet: crop comes last here and z before a.
  // Required and optional inputs get separate lists.
  EXPECT_EQ(options[0]["input_order"], Json::parse(R"({"required": ["width", "height", "crop"],
                                                       "optional": ["z", "a"]})"));
  // An option without inputs still gets its empty required list, but no optional list, since it
  // has no optional group.
  EXPECT_EQ(options[1]["input_order"], Json::parse(R"({"required": []})"));
  const Json& nested = options[2]["inputs"]["required"]["mode"][1]["options"][0];
  EXPECT_EQ(nested["input_order"], Json::parse(R"({"required": ["y", "x"]})"));
  EXPECT_EQ(options[2]["input_order"], Json::parse(R"({"required": ["mode"]})"));

  // Apart from those lists, the definition is the answer as it was sent.
  Json stripped = info->definitions;
  // This is a reference into the copy, so the erasing below leaves info untouched. Four lists are
  // taken out: those of the three options and that of the nested one. An input_order added
  // anywhere else, such as beside the "inputs" of "other", would remain and make the comparison
  // fail.
  Json& sent = stripped["Resize"]["input"]["required"]["resize_type"][1]["options"];
  for (Json& option : sent) option.erase("input_order");
  sent[2]["inputs"]["required"]["mode"][1]["options"][0].erase("input_order");
  EXPECT_EQ(stripped, Json::parse(text));
}

// A clock the test moves.
struct TestClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ObjectInfoCache::Now fn() {
    // The function reads the member at the time of the call, so moving now is seen by a cache that
    // already exists. It holds a pointer to this object, which is why the tests declare the clock
    // before the cache and so destroy it after.
    return [this] { return now; };
  }
};

TEST(ObjectInfoCache, FetchesOnceAndReuses) {
  FakeServer comfy;
  comfy.reply("GET", "/object_info", Reply::json(kObjectInfo));
  TestClock clock;
  // Slashes at the end of the base URL must not spoil the path: the reply is set up for
  // /object_info exactly.
  ObjectInfoCache cache(comfy.url() + "//", testHTTPClient(), clock.fn());

  auto first = cache.lookup(Context::background(), {"CLIPTextEncode"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE((*first)->contains("CLIPTextEncode"));
  // Another known class is decoded from the kept answer, without a fetch.
  auto second = cache.lookup(Context::background(), {"KSampler"});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE((*second)->contains("KSampler"));
  // The second lookup adds to what was decoded before; it does not replace it.
  EXPECT_TRUE((*second)->contains("CLIPTextEncode"));
  auto third = cache.lookup(Context::background(), {"KSampler", "CLIPTextEncode"});
  ASSERT_TRUE(third.has_value());
  // With both classes already decoded, the very same object is handed out again, not an equal
  // copy.
  EXPECT_EQ(third->get(), second->get());
  EXPECT_EQ(comfy.count("/object_info", "GET"), 1u);
}

TEST(ObjectInfoCache, FetchesAgain) {
  FakeServer comfy;
  comfy.reply("GET", "/object_info", Reply::json(kObjectInfo));
  TestClock clock;
  ObjectInfoCache cache(comfy.url(), testHTTPClient(), clock.fn());
  // Returns the number of fetches since the start of the test, so the numbers below add up from
  // step to step.
  auto lookup = [&](std::set<std::string> classes) {
    auto found = cache.lookup(Context::background(), classes);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    return comfy.count("/object_info", "GET");
  };
  EXPECT_EQ(lookup({"KSampler"}), 1u);
  // A class ComfyUI did not define: perhaps installed since.
  EXPECT_EQ(lookup({"KSampler", "NewPack"}), 2u);
  // The second fetch did not bring NewPack either, yet asking for a known class alone is served
  // from the kept answer.
  EXPECT_EQ(lookup({"KSampler"}), 2u);
  // ComfyUI was unreachable: it may have restarted with other nodes.
  cache.noteUnreachable();
  EXPECT_EQ(lookup({"KSampler"}), 3u);
  // The successful fetch ends the doubt left by noteUnreachable, so one call to it costs one
  // fetch.
  EXPECT_EQ(lookup({"KSampler"}), 3u);
  // The kept answer is too old.
  clock.now += intervals().objectInfoRefresh - std::chrono::milliseconds(1);
  // The clock has stood still since the third fetch, so the answer is now one millisecond short of
  // the limit and still good. The next millisecond makes its age equal to the limit, and that
  // already counts as too old.
  EXPECT_EQ(lookup({"KSampler"}), 3u);
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(lookup({"KSampler"}), 4u);
  EXPECT_EQ(lookup({"KSampler"}), 4u);
}

TEST(ObjectInfoCache, FailuresKeepNothing) {
  std::string closedURL;
  {
    FakeServer gone;
    // The server is destroyed at the end of this block, so the copied address leads to a port
    // where nothing listens.
    closedURL = gone.url();
  }
  ObjectInfoCache unreachable(closedURL, testHTTPClient());
  auto failed = unreachable.lookup(Context::background(), {"A"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "ComfyUI 没有运行，无法取得转换画布工作流所需的节点定义；请启动 ComfyUI 后重试："
            "连接被拒绝，这个地址和端口上没有程序在接收连接");

  FakeServer comfy;
  comfy.reply("GET", "/object_info", Reply::json(R"({"error": "x"})", 500));
  ObjectInfoCache cache(comfy.url(), testHTTPClient());
  auto serverError = cache.lookup(Context::background(), {"A"});
  ASSERT_FALSE(serverError.has_value());
  EXPECT_EQ(serverError.error().message(), R"(HTTP 500: {"error": "x"})");
  comfy.reply("GET", "/object_info", Reply::json(kObjectInfo));
  // The failed answer was not kept, so this lookup asks again at once. The count of 2 is the
  // failed request and this one.
  ASSERT_TRUE(cache.lookup(Context::background(), {"KSampler"}).has_value());
  EXPECT_EQ(comfy.count("/object_info", "GET"), 2u);
}

TEST(ObjectInfoCache, KeptAnswerServesWhileComfyUIIsNotRunning) {
  auto comfy = std::make_unique<FakeServer>();
  comfy->reply("GET", "/object_info", Reply::json(kObjectInfo));
  ObjectInfoCache cache(comfy->url(), testHTTPClient());
  ASSERT_TRUE(cache.lookup(Context::background(), {"KSampler"}).has_value());
  comfy.reset();  // ComfyUI stopped: nothing listens any more
  cache.noteUnreachable();
  for (int i = 0; i < 2; ++i) {
    // CLIPTextEncode was not asked for while the server ran, so it has to be decoded now from the
    // kept answer. The second round shows that a failed attempt to refresh does not discard that
    // answer.
    auto kept = cache.lookup(Context::background(), {"CLIPTextEncode"});
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_TRUE((*kept)->contains("CLIPTextEncode"));
    EXPECT_TRUE((*kept)->contains("KSampler"));
  }
}

// The whole road: a canvas normalised with the cache of its ComfyUI's
// endpoint.
TEST(ObjectInfoCache, NormalizesCanvases) {
  FakeServer comfy;
  comfy.reply("GET", "/object_info", Reply::json(R"({"error": "x"})", 500));
  // The canvas gives widget values as a bare list without input names. The node definition is what
  // ties "a cat" to the input text, so the conversion cannot do without the lookup.
  const char* canvas = R"({"nodes": [{"id": 6, "type": "CLIPTextEncode", "widgets_values": ["a cat"]}]})";
  ComfyEndpoint endpoint(comfy.url());
  ObjectInfoCache& cache = endpoint.objectInfo();
  auto refused = normalizeWorkflow(Context::background(), cache, Json::parse(canvas));
  ASSERT_FALSE(refused.has_value());
  // The cache's own message follows the words that normalizeWorkflow puts before it.
  EXPECT_EQ(refused.error().message(), R"(读取 ComfyUI 节点定义失败：HTTP 500: {"error": "x"})");

  comfy.reply("GET", "/object_info", Reply::json(kObjectInfo));
  for (int i = 0; i < 3; ++i) {
    auto workflow = normalizeWorkflow(Context::background(), cache, Json::parse(canvas));
    ASSERT_TRUE(workflow.has_value()) << workflow.error().message();
    EXPECT_EQ((*workflow)["6"]["inputs"]["text"], "a cat");
  }
  // One request was the refused one; the three conversions after it share the other.
  EXPECT_EQ(comfy.count("/object_info", "GET"), 2u);
}

}  // namespace
}  // namespace vantrel

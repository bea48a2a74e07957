// A prompt followed through ComfyUI's messages as ComfyUI writes them.
#include "comfy/prompt_progress.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Four nodes; "2" comes from ComfyUI's cache, "3" samples.
Json prompt() {
  return Json::parse(R"({
    "1": {"class_type": "LoadImage", "inputs": {}, "_meta": {"title": "参考图"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {}},
    "3": {"class_type": "KSampler", "inputs": {}, "_meta": {"title": "采样"}},
    "4": {"class_type": "SaveImage", "inputs": {}}
  })");
}

class Feed {
 public:
  explicit Feed(const Json* prompt) : progress_(prompt) {}
  // One text message, `after` the start.
  const RunProgress& say(const std::string& type, Json data, Clock::duration after = {}) {
    data["prompt_id"] = "p";
    auto event = parseComfyEvent(Json{{"type", type}, {"data", std::move(data)}}.dump());
    EXPECT_TRUE(event) << type;
    if (event) progress_.take(*event, start_ + after, Time::fromUnix(1'800'000'000, 0));
    return progress_.current();
  }

 private:
  PromptProgress progress_;
  const Clock::time_point start_ = Clock::now();
};

TEST(PromptProgressTest, NodesStepsPaceAndTheEnd) {
  const Json p = prompt();
  Feed feed(&p);
  feed.say("execution_start", {});
  RunProgress now = feed.say("execution_cached", {{"nodes", Json::array({"2"})}});
  EXPECT_EQ(now.nodesTotal, 3u);  // the cached node is not to run
  EXPECT_EQ(now.nodesDone, 0u);
  EXPECT_EQ(now.fraction, 0.0);

  now = feed.say("executing", {{"node", "1"}, {"display_node", "1"}});
  EXPECT_EQ(now.node, "1");
  EXPECT_EQ(now.nodeClass, "LoadImage");
  EXPECT_EQ(now.nodeTitle, "参考图");

  now = feed.say("executing", {{"node", "3"}, {"display_node", "3"}});
  EXPECT_EQ(now.nodesDone, 1u);
  EXPECT_EQ(now.nodeTitle, "采样");
  now = feed.say("progress", {{"value", 1}, {"max", 30}, {"node", "3"}}, 1s);
  EXPECT_FALSE(now.timeLeft) << "one step shows no pace yet";
  now = feed.say("progress", {{"value", 3}, {"max", 30}, {"node", "3"}}, 1s + 400ms);
  EXPECT_EQ(now.step, 3);
  EXPECT_EQ(now.steps, 30);
  ASSERT_TRUE(now.timeLeft);
  EXPECT_EQ(*now.timeLeft, 27 * 200ms);
  ASSERT_TRUE(now.fraction);
  EXPECT_DOUBLE_EQ(*now.fraction, (1 + 3.0 / 30) / 3);
  EXPECT_EQ(now.lastEvent.unixSeconds(), 1'800'000'000);

  // The sampler starts another round: its pace starts over.
  now = feed.say("progress", {{"value", 1}, {"max", 10}, {"node", "3"}}, 2s);
  EXPECT_FALSE(now.timeLeft);

  now = feed.say("executed", {{"node", "3"}, {"display_node", "3"}, {"output", Json::object()}});
  EXPECT_EQ(now.nodesDone, 2u);
  EXPECT_DOUBLE_EQ(*now.fraction, 2.0 / 3);
  now = feed.say("executing", {{"node", "4"}, {"display_node", "4"}});
  EXPECT_EQ(now.nodesDone, 2u);
  EXPECT_EQ(now.steps, 0);
  now = feed.say("execution_success", {});
  EXPECT_EQ(now.nodesDone, 3u);
  EXPECT_EQ(now.fraction, 1.0);
  EXPECT_EQ(now.timeLeft, 0ms);
  EXPECT_EQ(now.node, "");
}

TEST(PromptProgressTest, AnUnknownPromptShowsIdsAndStepsOnly) {
  // A run resumed after a restart: nothing says what the nodes are or how
  // many there are.
  Feed feed(nullptr);
  RunProgress now = feed.say("executing", {{"node", "7"}, {"display_node", "7"}});
  EXPECT_EQ(now.node, "7");
  EXPECT_EQ(now.nodeClass, "");
  EXPECT_EQ(now.nodesTotal, 0u);
  EXPECT_FALSE(now.fraction);
  now = feed.say("progress", {{"value", 5}, {"max", 20}, {"node", "7"}});
  EXPECT_DOUBLE_EQ(*now.fraction, 0.25);
  // A node that a prompt node became at run time is shown as that node.
  const Json p = prompt();
  Feed expanded(&p);
  now = expanded.say("executing", {{"node", "3.0.1"}, {"display_node", "3"}});
  EXPECT_EQ(now.node, "3");
  EXPECT_EQ(now.nodeClass, "KSampler");
}

}  // namespace
}  // namespace vantrel

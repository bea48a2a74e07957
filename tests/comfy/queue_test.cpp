/*
 * Checks how ComfyUI's queue is read and how a prompt is taken back from it. The first test hands
 * findInQueue parsed JSON directly: a recorded answer, the same answer with its pending list
 * reversed, and malformed ones. The releasePrompt tests go over HTTP to a FakeComfy of their own
 * and compare the place that is returned with what the fake was told to delete or interrupt.
 */
#include "comfy/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_comfy.h"

namespace vantrel {
namespace {

Json recordedBusyQueue() {
  std::ifstream in(VANTREL_SOURCE_DIR "/tests/fixtures/realcomfy/queue_busy.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto answer = parseJSON(text.str());
  // Text that does not parse is recorded as a failure here and becomes a null Json, so the empty
  // result is not dereferenced.
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer : Json();
}

TEST(QueuePlace, FromTheRecordedBusyQueue) {
  Json answer = recordedBusyQueue();
  Json reversed = answer;
  // Pending prompts come in heap order: their numbers, not their places,
  // say which runs first.
  std::reverse(reversed["queue_pending"].begin(), reversed["queue_pending"].end());
  struct Case {
    const char* id;
    bool running;
    bool pending;
    std::size_t ahead;
  };
  // The count ahead takes in the running prompt: vantrel-slow-2 has 1 ahead, vantrel-slow-3 has 2.
  // An id found nowhere gets both flags false and 0.
  const Case cases[] = {
      {"vantrel-slow-1", true, false, 0},
      {"vantrel-slow-2", false, true, 1},
      {"vantrel-slow-3", false, true, 2},
      {"vantrel-other", false, false, 0},
  };
  for (const Json& queue : {answer, reversed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      QueuePlace place = findInQueue(queue, c.id);
      EXPECT_EQ(place.running, c.running);
      EXPECT_EQ(place.pending, c.pending);
      EXPECT_EQ(place.ahead, c.ahead);
      EXPECT_EQ(place.held(), c.running || c.pending);
    }
  }
  // Malformed queues must read as not held. In ["a"] the id sits where the number belongs, so it
  // is no match.
  for (const char* odd : {R"({})", R"({"queue_running": "x", "queue_pending": [[1], 5, ["a"]]})", R"([1, 2])"}) {
    EXPECT_FALSE(findInQueue(Json::parse(odd), "a").held()) << odd;
  }
}

TEST(ReleasePrompt, DeletesPendingInterruptsRunningLeavesTheRest) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  for (const char* id : {"a", "b", "c"}) comfy.addToQueue(id);  // a runs, b and c wait

  auto pending = releasePrompt(Context::background(), endpoint, "b");
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  EXPECT_TRUE(pending->pending);
  EXPECT_EQ(comfy.deletedFromQueue(), std::vector<std::string>{"b"});
  EXPECT_TRUE(comfy.interrupted().empty());

  auto running = releasePrompt(Context::background(), endpoint, "a");
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->running);
  EXPECT_EQ(comfy.interrupted(), std::vector<std::string>{"a"});

  // Releasing b a second time must add no POST at all, so the counts are taken just before it.
  const std::size_t posts = comfy.server().count("/queue", "POST") + comfy.server().count("/interrupt", "POST");
  auto gone = releasePrompt(Context::background(), endpoint, "b");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->held());
  EXPECT_EQ(comfy.server().count("/queue", "POST") + comfy.server().count("/interrupt", "POST"), posts);
  auto requests = comfy.server().requests();
  auto deletion = std::find_if(requests.begin(), requests.end(),
                               [](const auto& r) { return r.method == "POST" && r.path == "/queue"; });
  ASSERT_NE(deletion, requests.end());
  EXPECT_EQ(Json::parse(deletion->body), Json::parse(R"({"delete": ["b"]})"));
}

TEST(ReleasePrompt, APromptThatStartsMeanwhileIsInterrupted) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  comfy.addToQueue("a");  // running by the time the deletion arrives
  // This one answer shows a as pending while the fake already runs it. Deleting alone would leave
  // it running, hence both a deletion and an interruption are expected.
  comfy.server().queue("GET", "/queue",
                       fakes::Reply::json(R"({"queue_running": [[1, "x", {}, {}, []]], "queue_pending": [[2, "a", {}, {}, []]]})"));
  auto released = releasePrompt(Context::background(), endpoint, "a");
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(comfy.deletedFromQueue(), std::vector<std::string>{"a"});
  EXPECT_EQ(comfy.interrupted(), std::vector<std::string>{"a"});
}

TEST(ReleasePrompt, UnansweredQueueIsAnError) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  // Without a queue answer the place is unknown; a value with held() false would wrongly say that
  // nothing was there.
  comfy.server().failTimes("GET", "/queue", 1, fakes::Reply::text("down", 502));
  EXPECT_FALSE(releasePrompt(Context::background(), endpoint, "a").has_value());
}

}  // namespace
}  // namespace vantrel

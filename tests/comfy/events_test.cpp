/*
 * Follows ComfyUI's stream messages from raw frames to a finished wait. Frames are first parsed
 * alone, then events are handed straight to a stream that was never started, to see who hears
 * them. Later tests run a stream against FakeComfy, where callbacks come from the stream's own
 * thread, and end with waitForHistoryContext, which asks for history once the stream reports the
 * end and polls when no stream is available. Tests that change the shared intervals put the
 * defaults back.
 */
#include "comfy/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "comfy/run.h"
#include "core/intervals.h"
#include "support/fake_comfy.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using fakes::FakeComfy;

// Gives four bytes, highest first, for the header fields of binary frames. For 1000, which is
// 0x3e8, the shifts by 24, 16, 8 and 0 yield 00 00 03 e8.
std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}

// Messages as ComfyUI 0.3.64 and 0.33 send them (their recorded shapes).
TEST(ComfyEventParse, ReadsComfyShapesAndSkipsTheRest) {
  // A case without a kind expects the parser to return nothing, be it for an unhandled type or
  // malformed text. For executing messages the node decides ends(): "2" means a node is running,
  // null that the prompt is over.
  struct Case {
    std::string text;
    std::optional<ComfyEvent::Kind> kind;
    std::string promptId;
    std::string node;
    bool ends;
  };
  using K = ComfyEvent::Kind;
  const Case cases[] = {
      {R"({"type":"execution_start","data":{"prompt_id":"p","timestamp":1}})", K::executionStart, "p", "", false},
      {R"({"type":"executing","data":{"node":"2","display_node":"2","prompt_id":"p"}})", K::executing, "p", "2", false},
      {R"({"type":"executing","data":{"node":null,"prompt_id":"p"}})", K::executing, "p", "", true},
      {R"({"type":"progress","data":{"value":3,"max":30,"prompt_id":"p","node":"3"}})", K::progress, "p", "3", false},
      {R"({"type":"executed","data":{"node":"9","output":{"images":[]},"prompt_id":"p"}})", K::executed, "p", "9", false},
      {R"({"type":"execution_success","data":{"prompt_id":"p","timestamp":2}})", K::success, "p", "", true},
      {R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"4","exception_message":"x"}})", K::error, "p",
       "4", true},
      {R"({"type":"execution_interrupted","data":{"prompt_id":"p","node_id":"4"}})", K::interrupted, "p", "4", true},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":"c"}})", std::nullopt, "", "",
       false},
      {R"({"type":"progress_state","data":{"prompt_id":"p","nodes":{}}})", std::nullopt, "", "", false},
      {R"({"type":"execution_success","data":"not an object"})", std::nullopt, "", "", false},
      {"not json", std::nullopt, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto event = parseComfyEvent(c.text);
    ASSERT_EQ(event.has_value(), c.kind.has_value());
    if (!event) continue;
    EXPECT_EQ(event->kind, *c.kind);
    EXPECT_EQ(event->promptId, c.promptId);
    EXPECT_EQ(event->node, c.node);
    EXPECT_EQ(event->ends(), c.ends);
  }
  auto progress = parseComfyEvent(R"({"type":"progress","data":{"value":3,"max":30,"prompt_id":"p","node":"3"}})");
  EXPECT_EQ(progress->value, 3);
  EXPECT_EQ(progress->max, 30);
  auto cached = parseComfyEvent(R"({"type":"execution_cached","data":{"nodes":["1","2"],"prompt_id":"p"}})");
  EXPECT_EQ(cached->nodes, (std::vector<std::string>{"1", "2"}));
}

// The older frame is event type 1, an image format number and the image bytes; it names no prompt,
// so promptId stays empty. In type 4 the second field is the length of a JSON block, and the image
// starts right after that block.
TEST(ComfyEventParse, ReadsBothPreviewFrames) {
  auto old = parseComfyPreview(be32(1) + be32(2) + "PNGDATA");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->imageType, "image/png");
  EXPECT_EQ(old->image, "PNGDATA");
  EXPECT_EQ(old->promptId, "");

  const std::string metadata = R"({"node_id":"3","prompt_id":"p","image_type":"image/jpeg"})";
  auto tagged = parseComfyPreview(be32(4) + be32(static_cast<std::uint32_t>(metadata.size())) + metadata + "JPG");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->promptId, "p");
  EXPECT_EQ(tagged->node, "3");
  EXPECT_EQ(tagged->image, "JPG");

  EXPECT_FALSE(parseComfyPreview(be32(4) + be32(1000) + "{}"));  // metadata longer than the frame
  EXPECT_FALSE(parseComfyPreview(be32(3) + be32(0)));            // another event type
  EXPECT_FALSE(parseComfyPreview("abc"));
}

// Events reach only their prompt's listeners; a preview without metadata is
// the running prompt's; a reset subscription hears nothing more.
TEST(ComfyEventStreamTest, RoutesEventsByPrompt) {
  ComfyEventStream stream("http://127.0.0.1:1", "client");
  std::vector<std::string> heardA, heardB;
  auto a = stream.listen("A", [&](const ComfyEvent& e) { heardA.push_back(e.node + "/" + e.image); });
  auto b = stream.listen("B", [&](const ComfyEvent& e) { heardB.push_back(e.node + "/" + e.image); });
  auto event = [](std::string prompt, std::string node, std::string image = "") {
    ComfyEvent e;
    e.kind = image.empty() ? ComfyEvent::Kind::executing : ComfyEvent::Kind::preview;
    e.promptId = std::move(prompt);
    e.node = std::move(node);
    e.image = std::move(image);
    return e;
  };
  // An untagged image goes to the prompt that last had an event: imgA after A's node 1, imgB after
  // B's node 2. Nobody listens for C, and B's node 4 comes after the reset, so each list ends with
  // two entries.
  stream.dispatch(event("A", "1"));
  stream.dispatch(event("", "", "imgA"));
  stream.dispatch(event("B", "2"));
  stream.dispatch(event("", "", "imgB"));
  stream.dispatch(event("C", "3"));
  b.reset();
  stream.dispatch(event("B", "4"));
  EXPECT_EQ(heardA, (std::vector<std::string>{"1/", "/imgA"}));
  EXPECT_EQ(heardB, (std::vector<std::string>{"2/", "/imgB"}));
}

ComfyEventStream::Options fastOptions() {
  ComfyEventStream::Options options;
  options.reconnectFirst = 5ms;
  options.reconnectMax = 20ms;
  return options;
}

// Collects a prompt's events from the stream's thread.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ComfyEvent> events;
  void add(const ComfyEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // Waits until at least n events have come in total and returns false after ten seconds. The
  // predicate checks the count first, so events that arrived before the call are not missed.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
};

TEST(ComfyEventStreamTest, ReconnectsWithTheSameIdAndHearsPreviews) {
  FakeComfy comfy;
  ComfyEventStream stream(comfy.url(), "c-1", fastOptions());
  Heard heard;
  // Subscribed before start, so no event can arrive unheard. sub is declared after heard and is
  // therefore destroyed first, which ends the callback before the object it writes to is gone.
  auto sub = stream.listen("p1", [&](const ComfyEvent& e) { heard.add(e); });
  stream.start();
  ASSERT_TRUE(comfy.waitForStream("c-1"));
  EXPECT_EQ(comfy.streamFlags("c-1").value("supports_preview_metadata", false), true);
  ASSERT_TRUE(comfy.emit("c-1", "progress", Json{{"value", 1}, {"max", 30}, {"prompt_id", "p1"}, {"node", "3"}}));
  ASSERT_TRUE(comfy.emitPreview("c-1", "p1", "3", "JPEG"));
  // Both messages must be in before the streams are dropped, or they could be lost with the
  // connection and the indices below would shift.
  ASSERT_TRUE(heard.waitFor(2));

  comfy.dropStreams();  // ComfyUI went away under the stream
  ASSERT_TRUE(comfy.waitForStream("c-1", 2));
  ASSERT_TRUE(comfy.emit("c-1", "execution_success", Json{{"prompt_id", "p1"}}));
  ASSERT_TRUE(heard.waitFor(3));
  // The stream's thread is still running and could add to events, so the reads below hold the same
  // mutex as add.
  std::lock_guard lock(heard.mu);
  EXPECT_EQ(heard.events[0].kind, ComfyEvent::Kind::progress);
  EXPECT_EQ(heard.events[1].kind, ComfyEvent::Kind::preview);
  EXPECT_EQ(heard.events[1].image, "JPEG");
  EXPECT_EQ(heard.events[2].kind, ComfyEvent::Kind::success);
  EXPECT_GE(stream.connections(), 2);
}

class StreamedHistoryWait : public ::testing::Test {
 protected:
  void SetUp() override {
    Intervals slow;
    // Only the stream can end these waits in time: a test that hangs here
    // polled instead of hearing the end.
    slow.historyPause = 600s;
    slow.historyDeadline = 3600s;
    setIntervals(slow);
  }
  void TearDown() override { setIntervals(Intervals{}); }

  FakeComfy comfy_;
  ComfyEndpoint endpoint_{comfy_.url()};
};

TEST_F(StreamedHistoryWait, EndOnTheStreamAsksHistoryAtOnce) {
  // The second case: ComfyUI says it ended a moment before its history
  // has the entry, and the quick retries find it.
  for (int lateBy : {0, 2}) {
    SCOPED_TRACE(lateBy);
    const std::string id = "p-late-" + std::to_string(lateBy);
    // History answers null 1 + lateBy times before the entry. With lateBy 2 that is three nulls
    // and then success, four queries in all: one before the end is heard, one right after it and
    // two retries. With 0 there are two.
    std::vector<Json> script(1 + lateBy, nullptr);
    script.push_back(FakeComfy::successEntry(FakeComfy::imageOutputs({"a.png"})));
    comfy_.scriptHistory(id, script);
    comfy_.addToQueue(id);
    const std::string client = "c-wait-" + std::to_string(lateBy);
    ComfyEventStream stream(comfy_.url(), client, fastOptions());
    stream.start();
    ASSERT_TRUE(comfy_.waitForStream(client));
    auto wait = std::async(std::launch::async, [&] {
      return waitForHistoryContext(Context::background(), endpoint_, id, nullptr, "", &stream);
    });
    // Holds the messages back until the first history query has arrived. If the end came earlier,
    // the number of queries checked below would depend on timing.
    ASSERT_TRUE(comfy_.server().waitFor("/history/" + id, 1));
    for (const auto& [type, data] : FakeComfy::promptMessages(id, {{"1", "LoadImage"}, {"3", "KSampler"}}, 3)) {
      ASSERT_TRUE(comfy_.emit(client, type, data));
    }
    // Thirty seconds is far below the 600 s pause, so a wait that fell back to polling fails here.
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    auto entry = wait.get();
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(comfy_.historyQueries(id), static_cast<std::size_t>(2 + lateBy));
  }
}

TEST(StreamlessHistoryWait, WithoutAStreamThePollingCarriesOnQuietly) {
  Intervals fast;
  fast.historyPause = 5ms;
  setIntervals(fast);
  FakeComfy comfy;
  comfy.setStreamAvailable(false);  // an older ComfyUI: /ws is a 404
  ComfyEndpoint endpoint(comfy.url());
  ComfyEventStream stream(comfy.url(), "c-none", fastOptions());
  stream.start();
  comfy.historyAfter("p9", 3, FakeComfy::successEntry(FakeComfy::imageOutputs({"a.png"})));
  comfy.addToQueue("p9");
  auto entry = waitForHistoryContext(Context::background(), endpoint, "p9", nullptr, "", &stream);
  // The defaults go back before the first ASSERT, since a fatal failure returns at once and would
  // leave the 5 ms pause to later tests.
  setIntervals(Intervals{});
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_FALSE(stream.connected());
  EXPECT_EQ(stream.connections(), 0);
}

}  // namespace
}  // namespace vantrel

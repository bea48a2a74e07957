/*
 * Drives a workflow's path through ComfyUI, from posting it to waiting for its history entry and
 * collecting the result, against fake servers. The rules for reading a history entry are tested on
 * plain JSON, the wait on scripted /history replies, lost and long-queued prompts on a fake with a
 * queue, and whole runs with a recovery store in a temporary directory. Pauses and deadlines are
 * shared settings: fixtures shorten them in SetUp and restore the defaults in TearDown, and a test
 * that needs others sets them in its body. Helper threads watch the fake's request counts to
 * restart it, finish a prompt or cancel at a known point, and are joined before the result is
 * checked.
 */
#include "comfy/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "comfy/job_progress.h"
#include "core/intervals.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "support/fake_comfy.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short pauses so that waits take milliseconds; restored afterwards.
class ShortIntervals : public ::testing::Test {
 protected:
  // The long deadline keeps a slow machine from turning a wait into a timeout, while the 5 ms
  // pause makes a series of polls cheap. Fields not set here keep their defaults.
  void SetUp() override {
    Intervals fast;
    fast.historyPause = 5ms;
    fast.historyDeadline = 60s;
    setIntervals(fast);
  }
  // Default-constructed Intervals are the normal settings, so this also undoes whatever a test
  // body set.
  void TearDown() override { setIntervals(Intervals{}); }
};

Json successWith(Json outputs) { return fakes::FakeComfy::successEntry(std::move(outputs)); }
// Success with an empty outputs object: the kind of entry the wait tolerates a few times before it
// gives up.
Json emptySuccess() { return successWith(Json::object()); }
// The text is neither a success nor a failure and `completed` is false, so this entry never ends a
// wait.
Json running() { return Json{{"status", {{"status_str", "running"}, {"completed", false}}}, {"outputs", Json::object()}}; }

// ---- completedHistory and historyCompletedWithoutOutputs ----

TEST(CompletedHistory, DecisionTable) {
  // A node with an empty image list still makes the outputs object non-empty. That is enough for
  // "finished" here; whether there is a file to fetch is not part of this decision.
  const Json outputs = {{"9", {{"images", Json::array()}}}};
  const Json none = Json::object();
  struct Case {
    Json status;  // the entry's `status`, or null for none
    Json outputs;
    bool finished;
    bool emptySuccess;
  };
  // Trimmed, case-insensitive text decides first: "Success" with outputs finishes even when
  // `completed` is false. Otherwise `completed` must be the boolean true; the string "true" and
  // the number 1 do not count. Without a usable status, outputs alone are enough. An empty
  // `status_str` falls back to `status`, so "" beside "success" is read as a success.
  const Case cases[] = {
      {nullptr, outputs, true, false},
      {"text, not an object", outputs, true, false},
      {Json::object(), outputs, true, false},
      {{{"status_str", "success"}}, outputs, true, false},
      {{{"status_str", "Success"}, {"completed", false}}, outputs, true, false},
      {{{"status", " SUCCESS "}}, outputs, true, false},
      {{{"status_str", "running"}, {"completed", true}}, outputs, true, false},
      {{{"status_str", "running"}, {"completed", "true"}}, outputs, false, false},
      {{{"status_str", "running"}, {"completed", 1}}, outputs, false, false},
      {{{"status_str", "running"}}, outputs, false, false},
      {{{"status_str", ""}, {"status", "success"}}, none, false, true},
      {{{"status_str", "success"}, {"completed", true}}, none, false, true},
      {{{"status_str", "success"}}, "not an object", false, true},
      {{{"completed", true}}, none, false, false},  // no text never counts as done without outputs
      {nullptr, none, false, false},
      {{{"status_str", "running"}}, none, false, false},
  };
  for (const Case& c : cases) {
    Json entry = {{"outputs", c.outputs}};
    // A null row leaves the key out altogether, which tests an absent status rather than a null
    // one.
    if (!c.status.is_null()) entry["status"] = c.status;
    auto finished = completedHistory(entry);
    // None of these rows reports a failure, so each must yield a value: "not finished yet" is the
    // value false, not an error.
    ASSERT_TRUE(finished.has_value()) << entry.dump();
    EXPECT_EQ(*finished, c.finished) << entry.dump();
    EXPECT_EQ(historyCompletedWithoutOutputs(entry), c.emptySuccess) << entry.dump();
  }
}

TEST(CompletedHistory, ReportedFailures) {
  // Longer than the 500 characters that the last row expects to be kept of it.
  std::string longDetail(600, 'd');
  struct Case {
    Json status;
    std::string message;
  };
  // The detail comes from `messages` if it holds anything. An execution_error whose second item is
  // an object with a node_id becomes a sentence about that node; when that item is a plain "3",
  // the whole list is shown as JSON. With messages absent, null or blank, the lowercased status
  // text stands in, so "ERROR" gives "error".
  const Case cases[] = {
      {{{"status_str", "error"}, {"messages", Json::parse(R"([["execution_error",{"node_id":"3"}]])")}},
       "ComfyUI 工作流执行失败：节点 3执行出错"},
      {{{"status_str", "error"}, {"messages", Json::parse(R"([["execution_error","3"]])")}},
       R"(ComfyUI 工作流执行失败：[["execution_error","3"]])"},
      {{{"status_str", "ERROR"}}, "ComfyUI 工作流执行失败：error"},
      {{{"status", "Failed"}, {"messages", nullptr}}, "ComfyUI 工作流执行失败：failed"},
      {{{"status_str", "failed"}, {"messages", "  "}}, "ComfyUI 工作流执行失败：failed"},
      {{{"status_str", "error"}, {"messages", longDetail}}, "ComfyUI 工作流执行失败：" + longDetail.substr(0, 500)},
  };
  for (const Case& c : cases) {
    // Outputs do not save a failed run.
    Json entry = {{"status", c.status}, {"outputs", {{"9", {{"images", {{{"filename", "a.png"}}}}}}}}};
    auto finished = completedHistory(entry);
    ASSERT_FALSE(finished.has_value()) << entry.dump();
    EXPECT_EQ(finished.error().message(), c.message);
    EXPECT_FALSE(historyCompletedWithoutOutputs(entry));
  }
}

// ---- waitForHistoryContext ----

// A ComfyUI whose /history answers come from a list, one per query; the
// last one repeats.
class HistoryWait : public ShortIntervals {
 protected:
  // Swaps the list and rewinds it in one step under the lock, so a request sees either the old
  // script or the new one from its start.
  void script(std::vector<fakes::Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    next_ = 0;
  }
  void SetUp() override {
    ShortIntervals::SetUp();
    server_.route("GET", "/history/*", [this](const fakes::RecordedRequest&) {
      std::lock_guard lock(mu_);
      // Without this check an empty list would make size() - 1 wrap around and the index below run
      // past the end.
      if (replies_.empty()) return fakes::Reply::json("{}");
      // With two replies, the first query gets index 0, the second index 1, and later ones index 1
      // again, as min() pins the index while next_ keeps counting.
      return replies_[std::min(next_++, replies_.size() - 1)];
    });
  }
  // The answer is an object keyed by prompt id, so the wait has to find the entry under the id it
  // asked for.
  static fakes::Reply entry(const Json& e, const std::string& id = "p1") {
    return fakes::Reply::json(Json{{id, e}}.dump());
  }
  // Valid JSON that only knows another prompt. Taking the first entry instead of looking up the id
  // would wrongly end the wait.
  static fakes::Reply missing() { return fakes::Reply::json(R"({"other":{"outputs":{"1":{}}}})"); }
  static fakes::Reply broken() { return fakes::Reply::text("upstream down", 502); }
  static std::vector<fakes::Reply> times(int n, const fakes::Reply& r) { return std::vector<fakes::Reply>(n, r); }
  static std::vector<fakes::Reply> concat(std::vector<std::vector<fakes::Reply>> parts) {
    std::vector<fakes::Reply> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  std::size_t queries() { return server_.count("/history/p1", "GET"); }

  // Guards replies_ and next_, which the test body writes and the route handler reads.
  std::mutex mu_;
  std::vector<fakes::Reply> replies_;
  std::size_t next_ = 0;
  // After the script: stopped first, so no late request reads a script
  // that is gone.
  fakes::FakeServer server_;
  // Must stay below server_, whose URL its initialiser needs.
  ComfyEndpoint endpoint_{server_.url()};
};

const Json kOutputs = fakes::FakeComfy::imageOutputs({"out.png"});
const std::string kNoOutputs = "ComfyUI 工作流已完成，但没有返回可下载产物；请检查启用的输出节点";

// Six answers that are no result, then the finished entry. Seven queries prove that none of the
// six ended the wait: no entry, a 502, a foreign id, a body that is not JSON, an entry that is no
// object, and a running one.
TEST_F(HistoryWait, PendingFailedAndForeignAnswersKeepWaiting) {
  script(concat({{fakes::Reply::json("{}"), broken(), missing(), fakes::Reply::text("not json"),
                  entry("not an object"), entry(running())},
                 {entry(successWith(kOutputs))}}));
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["outputs"], kOutputs);
  EXPECT_EQ(queries(), 7u);
}

TEST_F(HistoryWait, EntryIsLookedUpUnderTheIdAsSent) {
  // Upper case, a colon, a dot, an underscore and a dash are all allowed. If the id were escaped
  // or lowered on the way, either the path or the lookup in the answer would no longer match.
  const std::string id = "Run:7_a.b-C";
  script({entry(successWith(kOutputs), id)});
  auto got = waitForHistoryContext(Context::background(), endpoint_, id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto requests = server_.requests();
  // A single request also shows that an entry found by the first query needs no question to
  // /queue.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/history/" + id);
}

// A prompt id from a checkpoint, a job record or ComfyUI's answer becomes a
// path segment: one that would leave /history/ (a dot segment) or is not
// an id at all is refused before ComfyUI is asked anything.
TEST_F(HistoryWait, PromptIdsThatAreNoPlainSegmentAreRefused) {
  // The last item is one character over the limit: 129 are refused, and the 128 used further down
  // are accepted. "%2e%2e" stands for a dot segment in escaped form, and the item before the last
  // is bytes outside ASCII.
  const std::string refused[] = {"", ".", "..", "../queue", "a/b", "a\\b", "a b", "a?b", "a#b", "%2e%2e",
                                 "p\n1", "\xE4\xB8\xAD", std::string(129, 'a')};
  for (const std::string& id : refused) {
    auto waited = waitForHistoryContext(Context::background(), endpoint_, id);
    ASSERT_FALSE(waited.has_value()) << id;
    EXPECT_TRUE(waited.error().message().starts_with("ComfyUI prompt_id 无效")) << waited.error().message();
    // The lookup of a posted prompt must apply the same rule to ids as the wait, down to the
    // message.
    auto located = locateSubmittedPrompt(Context::background(), endpoint_, id);
    ASSERT_FALSE(located.has_value()) << id;
    EXPECT_EQ(located.error().message(), waited.error().message());
  }
  // Has to come before the accepted id below, which does send a request.
  EXPECT_TRUE(server_.requests().empty());
  script({entry(successWith(kOutputs), std::string(128, 'a'))});
  EXPECT_TRUE(waitForHistoryContext(Context::background(), endpoint_, std::string(128, 'a')));
}

// A success without outputs is not final at once, since outputs may still turn up in a later
// answer. The tenth such entry ends the wait with kNoOutputs, and only entries of another kind set
// the count back to zero.
TEST_F(HistoryWait, NoOutputCounter) {
  struct Case {
    const char* name;
    std::vector<fakes::Reply> replies;
    bool succeeds;
    std::size_t queries;
  };
  // The expected queries are the length of the script up to the deciding answer: 9 + 1 = 10 when
  // outputs arrive in time, 9 + 1 + 9 + 1 = 20 after a reset, 9 + 1 + 10 = 20 when the count has
  // to run in full again, and 5 + 3 + 5 = 13 when the three answers between leave it at five.
  const Case cases[] = {
      {"nine empty successes, then outputs", concat({times(9, entry(emptySuccess())), {entry(successWith(kOutputs))}}),
       true, 10},
      {"ten empty successes", times(10, entry(emptySuccess())), false, 10},
      // An entry that is something else starts the count again.
      {"reset by a running entry",
       concat({times(9, entry(emptySuccess())), {entry(running())}, times(9, entry(emptySuccess())),
               {entry(successWith(kOutputs))}}),
       true, 20},
      {"reset by completed without text",
       concat({times(9, entry(emptySuccess())), {entry(Json{{"status", {{"completed", true}}}})},
               times(10, entry(emptySuccess()))}),
       false, 20},
      // Missing entries and failed queries leave the count alone.
      {"not reset by missing or failed answers",
       concat({times(5, entry(emptySuccess())), {missing(), broken(), fakes::Reply::json("{}")},
               times(5, entry(emptySuccess()))}),
       false, 13},
  };
  for (const Case& c : cases) {
    // The server keeps its request log across rows, so it is emptied for queries() to count this
    // row alone.
    server_.clearRequests();
    script(c.replies);
    auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
    EXPECT_EQ(got.has_value(), c.succeeds) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), kNoOutputs) << c.name;
    }
    EXPECT_EQ(queries(), c.queries) << c.name;
  }
}

// The first answer has no entry and must be waited past; the second reports the error and must end
// the wait. Its messages hold no execution_error, so they appear in the error as JSON.
TEST_F(HistoryWait, ReportedFailureEndsTheWait) {
  script({fakes::Reply::json("{}"), entry(fakes::FakeComfy::errorEntry(Json::array({"boom"})))});
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(ComfyUI 工作流执行失败：["boom"])");
}

TEST_F(HistoryWait, DeadlineEndsTheWait) {
  Intervals short_;
  short_.historyPause = 5ms;
  short_.historyDeadline = 200ms;
  // Replaces the fixture's 60 s deadline for this test only; TearDown puts the defaults back.
  setIntervals(short_);
  script({broken()});
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "ComfyUI 任务超时");
  // A lower bound is all that can be promised: at a 5 ms pause many queries fit into 200 ms, but
  // how many depends on the machine. Two are enough to show that a failed query is retried.
  EXPECT_GE(queries(), 2u);
}

// The context is looked at before the first request, so no script is needed and the query count
// stays at zero.
TEST_F(HistoryWait, CancelledContextStopsAtOnce) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto got = waitForHistoryContext(ctx, endpoint_, "p1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), errCanceled()));
  EXPECT_EQ(queries(), 0u);
}

// Tells when the wait reports a stage; after reporting where ComfyUI holds
// the prompt, its next step is the pause before the next query.
class StageSignal : public JobProgress {
 public:
  void jobStarted(const std::string&, const std::string&, bool) override {}
  void jobStage(const std::string&, JobStage, std::size_t) override { reported.release(); }
  void jobEnded(const std::string&, const JobOutcome*) override {}

  // A semaphore remembers a release, so a stage reported before the other thread starts to wait is
  // not lost.
  std::counting_semaphore<> reported{0};
};

TEST_F(HistoryWait, CancelDuringPause) {
  Intervals slow;
  // With a pause of 60 s, the wait can return within the 10 s checked below only if cancelling
  // breaks into the pause itself.
  slow.historyPause = 60s;
  setIntervals(slow);
  script({fakes::Reply::json("{}")});
  // The prompt id is the second item of a queue entry. Finding p1 among the running ones gives the
  // wait a stage to report, which is the signal the canceller needs.
  server_.reply("GET", "/queue", fakes::Reply::json(R"({"queue_running": [[0, "p1", {}, {}, []]], "queue_pending": []})"));
  StageSignal progress;
  Context ctx = Context::background().withCancel();
  // By the time a stage is reported, the history has been asked once and the next query is a whole
  // pause away. This is why exactly one query is expected.
  std::thread canceller([&] {
    progress.reported.acquire();
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = waitForHistoryContext(ctx, endpoint_, "p1", &progress);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), errCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(queries(), 1u);
}

TEST_F(HistoryWait, CancelDuringRequest) {
  // The gate keeps the request open, so the cancel arrives while the answer is outstanding and the
  // wait has to abandon the request rather than read a reply.
  fakes::Reply held = fakes::Reply::json("{}");
  held.gate = server_.gate();  // never released while the test runs
  script({held});
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Counted as it arrives: the answer is still held back.
    server_.waitFor("/history/p1", 1);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = waitForHistoryContext(ctx, endpoint_, "p1");
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), errCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- lost prompts ----

// Queue checks every 20 ms of waiting instead of every 5 s.
class LostPrompt : public ShortIntervals {
 protected:
  // Does not call the base SetUp, because setIntervals replaces the whole set anyway; the
  // inherited TearDown still restores the defaults. Some 25 pauses of 2 ms fit into one queue
  // interval, which lets a test tell the two rates apart.
  void SetUp() override {
    Intervals fast;
    fast.historyPause = 2ms;
    fast.queueCheck = 50ms;
    fast.historyDeadline = 60s;
    setIntervals(fast);
  }
  fakes::FakeComfy comfy_;
  ComfyEndpoint endpoint_{comfy_.url()};
};

TEST_F(LostPrompt, RestartedComfyUIEndsTheWaitNamingThePrompt) {
  comfy_.addToQueue("p1");
  // A null entry scripts a history that does not hold the prompt, so the wait has to rely on what
  // the queue says.
  comfy_.scriptHistory("p1", {Json()});
  // When the third queue query arrives, two earlier answers have already shown p1 in the queue.
  // The restart then takes away a prompt the wait has seen, not one it never found.
  std::thread restart([&] {
    comfy_.server().waitFor("/queue", 3);
    comfy_.restart();
  });
  const auto began = std::chrono::steady_clock::now();
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  const auto waited = std::chrono::steady_clock::now() - began;
  restart.join();
  ASSERT_FALSE(got.has_value());
  // It was running (first in the queue): it may have run, so the user is
  // told to generate it again.
  EXPECT_EQ(got.error().message(),
            "ComfyUI 丢失了任务 p1：它的队列和历史记录里都已没有这个任务，可能是 ComfyUI 重启过；请在网页上重新生成");
  // The typed error matters beyond its text: `neverRan` separates a prompt that may be submitted
  // again from one that may already have done its work.
  ASSERT_NE(as<PromptLost>(got.error()), nullptr);
  EXPECT_FALSE(as<PromptLost>(got.error())->neverRan);
  // Two queue answers without the prompt after the restart end it (the
  // third query may already have been answered after the restart).
  EXPECT_GE(comfy_.queueQueries(), 4u);
  EXPECT_LE(comfy_.queueQueries(), 5u);
  // The queue is asked at most once per interval, not after every history
  // answer: a bound from the time waited, which holds however slowly the
  // machine answers (comparing with the history queries does not).
  EXPECT_LE(comfy_.queueQueries(), 1u + static_cast<std::size_t>(waited / 50ms));
}

TEST_F(LostPrompt, UnreachableComfyUIIsWaitedForAndAQueuedPromptKeepsTheWait) {
  // Down for a while (every history and queue request fails), then back
  // with the prompt still queued; it finishes after a few more queue checks.
  comfy_.addToQueue("p1");
  comfy_.server().failTimes("GET", "/history/*", 50, fakes::Reply::text("down", 502));
  // Two queue queries fail in a row. If a failed query counted as an answer without the prompt,
  // these two would be enough to report p1 as lost.
  comfy_.server().failTimes("GET", "/queue", 2, fakes::Reply::text("down", 502));
  std::thread finish([&] {
    // Two of these queries fail and later ones find p1 queued. Only then does its history entry
    // appear, so the wait has to live through both phases.
    comfy_.server().waitFor("/queue", 6);
    comfy_.historyAfter("p1", 0, successWith(kOutputs));
  });
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  finish.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GE(comfy_.server().count("/queue"), 6u);
}

TEST_F(LostPrompt, HistoryAnswerInBetweenStartsTheCountAgain) {
  // Queue misses around an entry that is in history but not finished: the
  // prompt is not lost.
  const Json pending = running();
  // p1 is never put into the queue, so each null step is a miss in both places: miss, pending,
  // miss, pending, miss, success. Two misses in a row would mean the prompt is lost; the pending
  // entries between them keep the count from getting there.
  comfy_.scriptHistory("p1", {Json(), pending, Json(), pending, Json(), successWith(kOutputs)});
  Intervals everyMiss;
  everyMiss.historyPause = 10ms;
  // Shorter than the pause, so a queue check is due at every empty history answer. Three empty
  // answers then give exactly three queue queries.
  everyMiss.queueCheck = 1ms;
  everyMiss.historyDeadline = 60s;
  setIntervals(everyMiss);
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(comfy_.queueQueries(), 3u);
}

// A prompt counts as arrived when its id is in either the queue or the history. Finding it in
// neither, from a ComfyUI that does answer, is a plain false and not an error.
TEST_F(LostPrompt, LocatingAPostedPrompt) {
  struct Case {
    const char* name;
    const char* where;  // "queue", "history" or ""
    bool found;
  };
  const Case cases[] = {{"queued", "queue", true}, {"finished", "history", true}, {"never arrived", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left in the queue and the history; otherwise the last row would
    // find p1 there.
    comfy_.restart();
    if (std::string(c.where) == "queue") comfy_.addToQueue("p1");
    if (std::string(c.where) == "history") comfy_.historyAfter("p1", 0, successWith(kOutputs));
    auto found = locateSubmittedPrompt(Context::background(), endpoint_, "p1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.found);
  }
  // Unanswered questions are asked again; a ComfyUI that stays away for the
  // whole deadline leaves no evidence.
  comfy_.server().failTimes("GET", "/queue", 3, fakes::Reply::text("down", 502));
  comfy_.addToQueue("p2");
  auto late = locateSubmittedPrompt(Context::background(), endpoint_, "p2");
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(*late);
  Intervals shortDeadline;
  shortDeadline.historyPause = 2ms;
  shortDeadline.historyDeadline = 30ms;
  setIntervals(shortDeadline);
  // Far more failures than a 30 ms deadline with 2 ms pauses can use up, so no queue answer gets
  // through before the lookup ends.
  comfy_.server().failTimes("GET", "/queue", 1000, fakes::Reply::text("down", 502));
  auto away = locateSubmittedPrompt(Context::background(), endpoint_, "p2");
  ASSERT_TRUE(away.has_value());
  // p2 is still in the fake's queue, yet the answer is false: it means that nothing showed the
  // prompt, not that the prompt is known to be absent.
  EXPECT_FALSE(*away);
}

// ---- long queues ----

// Waits on the fake's queue queries until `span` has passed.
void waitWhileAsked(fakes::FakeComfy& comfy, std::chrono::milliseconds span) {
  // The clock is read only between queries, so this returns on the first query after the span has
  // passed. It needs a wait under way in another thread that keeps asking; without one it would
  // block in waitFor.
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) comfy.server().waitFor("/queue", comfy.queueQueries() + 1);
}

TEST_F(LostPrompt, AQueuedPromptIsWaitedForPastTheDeadlineWithOneLineOnTheQueue) {
  Intervals held;
  held.historyPause = 2ms;
  held.queueCheck = 1ms;
  // The prompt stays queued for at least 400 ms, four times this deadline. The wait survives only
  // because time in which the prompt is seen in the queue is not charged against it.
  held.historyDeadline = 100ms;
  held.queueNotice = 20ms;
  setIntervals(held);
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The lock is for lines logged from more than one thread; the vector is read only after the sink
  // has been removed.
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  comfy_.addToQueue("p0");  // running ahead of it
  comfy_.addToQueue("p1");
  std::thread finish([&] {
    waitWhileAsked(comfy_, 400ms);
    comfy_.historyAfter("p1", 0, successWith(kOutputs));
  });
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  finish.join();
  // The sink refers to locals of this test, so it is taken out before an assertion below can
  // return from the function.
  setLogSink({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One line only, although 400 ms hold twenty spans of the 20 ms notice time: the notice is not
  // repeated while the prompt keeps its place. p0 is the one prompt ahead that it counts.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Vantrel ComfyUI 任务 p1 仍在 ComfyUI 队列中，前面还有 1 个任务；会一直等到它完成\n"});
}

TEST_F(LostPrompt, TimeWithoutThePromptInTheQueueCountsTowardsTheDeadline) {
  // Queued for longer than the deadline, then ComfyUI stops answering:
  // from then on the deadline runs, and ends the wait.
  Intervals held;
  held.historyPause = 2ms;
  held.queueCheck = 1ms;
  held.historyDeadline = 100ms;
  setIntervals(held);
  comfy_.addToQueue("p1");
  std::thread away([&] {
    waitWhileAsked(comfy_, 300ms);
    // Only the history route starts to fail; the fake's queue is left as it was. The wait still
    // has to time out.
    comfy_.server().reply("GET", "/history/*", fakes::Reply::text("down", 502));
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = waitForHistoryContext(Context::background(), endpoint_, "p1");
  away.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "ComfyUI 任务超时");
  // 300 ms in the queue and a deadline of 100 ms after it make 400 ms, with 10 ms of tolerance. A
  // deadline counted from the start would have ended the wait after about 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
}

// ---- submitPrompt ----

TEST(SubmitPrompt, SendsWorkflowWithTheEndpointsClientId) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  // Only the first id is set. The fake numbers later prompts itself, which makes the second one
  // "prompt-2".
  comfy.setPromptIds({"abc"});
  const Json workflow = {{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 5}}}}}};
  auto first = submitPrompt(Context::background(), endpoint, workflow);
  auto second = submitPrompt(Context::background(), endpoint, workflow);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, "abc");
  EXPECT_EQ(*second, "prompt-2");
  auto prompts = comfy.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["prompt"], workflow);
  // Just `prompt` and `client_id`: without a planned id, no empty `prompt_id` is sent along.
  EXPECT_EQ(prompts[0].size(), 2u);
  // One session per endpoint: every prompt names it, so ComfyUI tells its
  // events to the one client watching them; another endpoint has its own.
  const std::string id1 = prompts[0].value("client_id", "");
  EXPECT_EQ(id1, endpoint.clientId());
  EXPECT_EQ(prompts[1].value("client_id", ""), id1);
  EXPECT_NE(ComfyEndpoint(comfy.url()).clientId(), id1);
}

TEST(SubmitPrompt, PlannedIdGoesAlongAndTheAnsweredIdWins) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  const Json workflow = {{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 5}}}}}};
  // The fake takes over a prompt_id it is given, so here the planned and the answered id are the
  // same.
  auto honoured = submitPrompt(Context::background(), endpoint, workflow, "planned-1");
  ASSERT_TRUE(honoured.has_value()) << honoured.error().message();
  EXPECT_EQ(*honoured, "planned-1");
  // An older ComfyUI ignores prompt_id and answers its own.
  comfy.setIgnorePromptId(true);
  auto ignored = submitPrompt(Context::background(), endpoint, workflow, "planned-2");
  ASSERT_TRUE(ignored.has_value());
  // Callers have to go on with the returned id. Waiting for "planned-2" would look for a prompt
  // this ComfyUI never heard of.
  EXPECT_EQ(*ignored, "prompt-2");
  auto prompts = comfy.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["prompt_id"], "planned-1");
  EXPECT_EQ(prompts[1]["prompt_id"], "planned-2");
}

TEST(NewPromptID, LowerCaseVersion4UUIDs) {
  const std::string a = newPromptID();
  const std::string b = newPromptID();
  const std::string client = ComfyEndpoint("http://127.0.0.1:1").clientId();  // the same form
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b, client}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      // The groups are 8-4-4-4-12 hex digits, which puts the dashes at these indexes and makes 36
      // characters in all.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i]))
          << id;
    }
    // Index 14 is the version digit. Index 19 carries the variant, whose two top bits are 1 and 0,
    // so that only 8, 9, a and b can stand there.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(SubmitPrompt, RefusalsAndMissingId) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  // Queued replies are used up in order, one per post: a 400 whose body must show up in the error,
  // then a 200 whose prompt_id is a single blank and counts as missing.
  comfy.server().queue("POST", "/prompt", fakes::Reply::json(R"({"error":"bad"})", 400));
  comfy.server().queue("POST", "/prompt", fakes::Reply::json(R"({"prompt_id":" ","number":1})"));
  auto refused = submitPrompt(Context::background(), endpoint, Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"(ComfyUI 提交工作流失败：HTTP 400: {"error":"bad"})");
  auto noId = submitPrompt(Context::background(), endpoint, Json::object());
  ASSERT_FALSE(noId.has_value());
  EXPECT_EQ(noId.error().message(), "ComfyUI 未返回 prompt_id");
}

// ---- runComfyRequest ----

class RunComfy : public ShortIntervals {
 protected:
  void SetUp() override {
    ShortIntervals::SetUp();
    base_ = temp_.path();
    options_ = BridgeOptions{"http://bridge.test", "token", comfy_.url(), (base_ / "workflows").string()};
    auto opened = RecoveryStore::openAt(base_, options_.storeKey());
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // store_ without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // Lets go of the store before the members are destroyed, the temporary directory among them.
    store_.reset();
    ShortIntervals::TearDown();
  }

  // Node 3 takes its text from node 6 through ["6", 0], and the Note is an annotation that must
  // not be sent. There are no workflowFields, so a run has to discover a mapping. Each call builds
  // a new value, which lets a test compare its own copy with a fresh one to show that the run left
  // it alone.
  static JsonMap payload() {
    return Json::parse(R"({
      "mode": "image",
      "workflowJson": {
        "3": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 20, "positive": ["6", 0]}},
        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
        "20": {"class_type": "Note", "inputs": {"text": "remember"}}
      }
    })");
  }

  // An empty promptId makes the run submit the workflow, a given one makes it only wait and
  // collect. onWithdrawing stays empty, so a prompt lost under this helper is not submitted again;
  // the test of that case builds its own plan. Errors come back as they are, a success as its JSON
  // form.
  Result<JsonMap> run(JsonMap& p, const std::string& promptId, std::function<Status()> onSubmitting,
                      std::function<Status(const std::string&)> onSubmitted, const Context& ctx = Context::background()) {
    PromptPlan plan{.promptId = promptId,
                    .plannedPromptId = {},
                    .onSubmitting = std::move(onSubmitting),
                    .onPosting =
                        [this](const Json* discovered) {
                          // Null means that the payload brought its own fields and nothing was
                          // discovered; discovered_ then stays empty.
                          if (discovered) discovered_ = *discovered;
                          return Status{};
                        },
                    .onSubmitted = std::move(onSubmitted),
                    .onWithdrawing = {},
                    .sightings = {}};
    // A test may run twice, and the second run must not be judged by the mapping of the first.
    discovered_.reset();
    auto collected = runComfyRequest(ctx, *endpoint_, options_.workflowDir, *store_, WorkflowRequest::read(p), plan);
    if (!collected) return std::unexpected(collected.error());
    return collected->toJSON(OutputServerAddress{});
  }

  std::optional<Json> discovered_;  // the mapping the last run discovered

  fakes::FakeComfy comfy_;
  // Replaced by a test that runs against another ComfyUI.
  std::unique_ptr<ComfyEndpoint> endpoint_ = std::make_unique<ComfyEndpoint>(comfy_.url());
  testing::TempDir temp_{"run"};
  fs::path base_;
  BridgeOptions options_;
  std::unique_ptr<RecoveryStore> store_;
};

TEST_F(RunComfy, SubmitsOnceBetweenTheCallbacks) {
  // Two answers without the entry and then the result, hence the three history queries expected at
  // the end.
  comfy_.historyAfter("prompt-1", 2, successWith(kOutputs));
  // Each callback notes the counts at the moment it is called, which fixes the order: nothing
  // posted at "submitting", one post and no history query yet at "submitted".
  std::vector<std::string> events;
  JsonMap p = payload();
  auto result = run(
      p, "",
      [&]() -> Status {
        events.push_back("submitting, prompts so far " + std::to_string(comfy_.prompts().size()));
        return {};
      },
      [&](const std::string& id) -> Status {
        events.push_back("submitted " + id + ", prompts so far " + std::to_string(comfy_.prompts().size()) +
                         ", history queries " + std::to_string(comfy_.historyQueries(id)));
        return {};
      });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(events, (std::vector<std::string>{"submitting, prompts so far 0",
                                              "submitted prompt-1, prompts so far 1, history queries 0"}));
  EXPECT_EQ((*result)["mode"], "image");
  ASSERT_EQ((*result)["images"].size(), 1u);
  EXPECT_EQ((*result)["images"][0]["name"], "out.png");
  EXPECT_EQ(comfy_.historyQueries("prompt-1"), 3u);

  // The discovered mapping is handed over before the POST; the payload is
  // left as sent; annotation nodes never reach ComfyUI.
  ASSERT_TRUE(discovered_.has_value());
  EXPECT_TRUE(discovered_->is_array());
  EXPECT_FALSE(discovered_->empty());
  EXPECT_EQ(p, payload());
  auto prompts = comfy_.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0]["prompt"].contains("3"));
  EXPECT_FALSE(prompts[0]["prompt"].contains("20"));
}

TEST_F(RunComfy, APromptLostBeforeItRanIsSubmittedOnceMoreUnderANewId) {
  Intervals fast;
  fast.historyPause = 2ms;
  // Below the pause, so that every empty history answer also brings a queue check and the loss
  // shows after a few milliseconds.
  fast.queueCheck = 1ms;
  fast.historyDeadline = 60s;
  setIntervals(fast);
  struct Case {
    const char* name;
    bool behindAnother;  // waiting in the queue, never running
    bool mayResubmit;    // the plan has onWithdrawing
    const char* error;   // "" for a result of the second submission
  };
  const std::string lost = "ComfyUI 丢失了任务 p1：它的队列和历史记录里都已没有这个任务，可能是 ComfyUI 重启过";
  const Case cases[] = {
      {"waiting, then lost", true, true, ""},
      {"waiting, second submission used up", true, false, ""},
      {"running, then lost", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comfy_.restart();
    // comfy_ serves all rows, so prompts are counted as a difference from the start of the row.
    const std::size_t promptsBefore = comfy_.prompts().size();
    // The first prompt in the queue counts as running. Putting another one ahead keeps p1 pending,
    // which is what makes its loss a "never ran".
    if (c.behindAnother) comfy_.addToQueue("long");
    comfy_.addToQueue("p1");
    // A resubmitted prompt finishes at once.
    comfy_.setPromptHook([this](const Json&, const std::string& id) { comfy_.historyAfter(id, 0, successWith(kOutputs)); });
    // Earlier rows have already raised this count. The second query from here on means that the
    // first one was answered while p1 was still in the queue.
    const std::size_t asked = comfy_.queueQueries();
    std::thread restart([&] {
      comfy_.server().waitFor("/queue", asked + 2);
      comfy_.restart();
    });
    std::vector<std::string> withdrawn;
    PromptPlan plan;
    plan.promptId = "p1";
    if (c.mayResubmit) {
      // Notes the lost id, the id chosen for the second submission and how many prompts were
      // posted by then. The new id must be known here already, and the POST has to use the same
      // one.
      plan.onWithdrawing = [&](const std::string& gone, const std::string& next) {
        withdrawn = {gone, next, std::to_string(comfy_.prompts().size() - promptsBefore)};
        return Status{};
      };
    }
    JsonMap p = payload();
    auto result = runComfyRequest(Context::background(), *endpoint_, options_.workflowDir, *store_,
                                  WorkflowRequest::read(p), plan);
    restart.join();
    // Both conditions are needed: a prompt that may have run must not run twice, and a plan
    // without the callback allows no second submission. The other two rows each lack one of them.
    const bool resubmits = c.behindAnother && c.mayResubmit;
    if (resubmits) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      ASSERT_EQ(withdrawn.size(), 3u);
      EXPECT_EQ(withdrawn[0], "p1");
      EXPECT_EQ(withdrawn[2], "0");  // told before the POST
      ASSERT_EQ(comfy_.prompts().size(), promptsBefore + 1);
      // A new lowercase UUID, as ComfyUI requires.
      const std::string next = stringValue(comfy_.prompts().back(), "prompt_id");
      EXPECT_EQ(next, withdrawn[1]);
      EXPECT_EQ(next.size(), 36u);
      EXPECT_EQ(next, asciiLower(next));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(withdrawn.empty());
    EXPECT_EQ(comfy_.prompts().size(), promptsBefore);
    EXPECT_EQ(result.error().message(), lost + "；请在网页上重新生成");
    // The row whose second submission is used up fails with `neverRan` true: the flag tells what
    // happened to the prompt, not whether it was submitted again.
    EXPECT_EQ(as<PromptLost>(result.error())->neverRan, c.behindAnother);
  }
}

TEST_F(RunComfy, AWorkflowSavedInComfyUIRunsByItsId) {
  // The saved file wraps its graph in "prompt". The run has to unwrap it, since node 9 is expected
  // directly under the posted prompt.
  comfy_.saveWorkflow("api flow.json", R"({"prompt": {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "saved"}}}})");
  comfy_.historyAfter("prompt-1", 0, successWith(kOutputs));
  // The prefix selects the workflows kept by ComfyUI, and the id leaves off the ".json" of the
  // saved name.
  JsonMap p = Json::parse(R"({"mode": "image", "workflowId": "comfyui:api flow"})");
  auto result = run(p, "", {}, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto prompts = comfy_.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["prompt"]["9"]["inputs"]["filename_prefix"], "saved");
}

TEST_F(RunComfy, CallbacksAreOptional) {
  comfy_.historyAfter("prompt-1", 0, successWith(kOutputs));
  JsonMap p = payload();
  // Calling an empty std::function throws, so the run has to check each callback before it uses
  // it.
  auto result = run(p, "", {}, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(comfy_.prompts().size(), 1u);
}

TEST_F(RunComfy, GivenFieldsAreKeptAndEmptyOnesReplaced) {
  // The two runs below are numbered by the fake as prompt-1 and prompt-2, so both results are set
  // up beforehand.
  comfy_.historyAfter("prompt-1", 0, successWith(kOutputs));
  comfy_.historyAfter("prompt-2", 0, successWith(kOutputs));
  JsonMap given = payload();
  given["workflowFields"] = Json::parse(R"([{"nodeId":"3","fieldName":"seed","source":"seed"}])");
  const Json fields = given["workflowFields"];
  ASSERT_TRUE(run(given, "", {}, {}).has_value());
  EXPECT_EQ(given["workflowFields"], fields);
  EXPECT_FALSE(discovered_.has_value());

  JsonMap empty = payload();
  // An empty list counts the same as no list at all: the mapping is discovered instead of the run
  // going on with no fields.
  empty["workflowFields"] = Json::array();
  ASSERT_TRUE(run(empty, "", {}, {}).has_value());
  ASSERT_TRUE(discovered_.has_value());
  EXPECT_FALSE(discovered_->empty());
}

// A run stopped on its way goes no further at ComfyUI: cancelled or with
// "submitting" not saved it posts nothing; with the prompt id not saved it
// waits for nothing.
TEST_F(RunComfy, AStoppedRunGoesNoFurther) {
  // The same error objects go into the callbacks and into the table, so that is() can recognise
  // the cause inside the message wrapped around it.
  const Error notSaved("bridge unreachable");
  const Error lost("lease lost");
  struct Case {
    const char* name;
    bool cancelledFirst;
    // What the callbacks answer; `cancel` stops the run's context.
    std::function<Status(const Context& cancel)> onSubmitting;
    std::function<Status()> onSubmitted;
    Error cause;          // recognised inside the run's error
    std::string message;  // the run's error when it wraps the cause
    int submittingCalls;
    std::size_t posted;
  };
  // The rows stop at successive points: before any callback, after an onSubmitting that succeeds
  // but finds the context cancelled, on the error of onSubmitting, and after the POST on the error
  // of onSubmitted. That gives 0, 1, 1 and 1 calls, and 0, 0, 0 and 1 posts.
  const Case cases[] = {
      {"cancelled before the run", true, nullptr, nullptr, errCanceled(), "", 0, 0},
      // The lease was lost while "submitting" was being reported.
      {"cancelled between the callback and the submission", false,
       [](const Context& run) {
         run.cancel();
         return Status{};
       },
       nullptr, errCanceled(), "", 1, 0},
      {"submitting not saved", false, [&](const Context&) -> Status { return fail(notSaved); }, nullptr, notSaved,
       "保存 ComfyUI 提交状态失败：bridge unreachable", 1, 0},
      {"prompt id not saved", false, nullptr, [&]() -> Status { return fail(lost); }, lost,
       "保存 ComfyUI prompt_id 失败：lease lost", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comfy_.server().clearRequests();
    Context ctx = Context::background().withCancel();
    if (c.cancelledFirst) ctx.cancel();
    int submittingCalls = 0;
    JsonMap p = payload();
    auto result = run(
        p, "",
        [&]() -> Status {
          ++submittingCalls;
          return c.onSubmitting ? c.onSubmitting(ctx) : Status{};
        },
        [&](const std::string&) -> Status { return c.onSubmitted ? c.onSubmitted() : Status{}; }, ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is(result.error(), c.cause)) << result.error().message();
    // The cancelled rows leave the message empty and are judged by their cause alone.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(submittingCalls, c.submittingCalls);
    EXPECT_EQ(comfy_.server().count("/prompt", "POST"), c.posted);
    // Matters most for the last row, which has posted a prompt and so has an id it could wait for.
    for (const auto& r : comfy_.server().requests()) EXPECT_FALSE(r.path.starts_with("/history/")) << r.path;
  }
}

TEST_F(RunComfy, KnownPromptIdOnlyWaitsAndCollects) {
  comfy_.historyAfter("earlier", 1, successWith(kOutputs));
  // Nothing of this payload may be used: no workflow to load, a reference
  // that would fail to decode, a capitalised mode passed on as it is.
  JsonMap p = Json::parse(R"({"mode":"Video","referenceImages":[{"id":"r","dataUrl":"data:image/png;base64,!"}]})");
  const JsonMap before = p;
  // Shared by both callbacks: with the id already known there is no submission, so neither of them
  // may be called.
  bool called = false;
  auto result = run(
      p, "earlier",
      [&]() -> Status {
        called = true;
        return {};
      },
      [&](const std::string&) -> Status {
        called = true;
        return {};
      });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ((*result)["mode"], "Video");
  EXPECT_TRUE(result->contains("images"));
  EXPECT_FALSE(called);
  EXPECT_EQ(p, before);
  // Only the wait's questions: the history, and the queue while the prompt
  // is not in the history yet.
  for (const auto& r : comfy_.server().requests()) {
    EXPECT_TRUE(r.method == "GET" && (r.path == "/history/earlier" || r.path == "/queue")) << r.method << " " << r.path;
  }
  // One answer without the entry, then the result.
  EXPECT_EQ(comfy_.historyQueries("earlier"), 2u);
}

TEST_F(RunComfy, PreparationErrorsComeBackUnchanged) {
  JsonMap p = Json::parse(R"({"mode":"image"})");
  // This callback would fail with a message of its own, so the text expected below also proves
  // that preparation fails before "submitting" is reported.
  auto result = run(p, "", []() -> Status { return fail("must not be called"); }, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "任务没有 workflowJson 或 workflowId");
  EXPECT_TRUE(comfy_.server().requests().empty());
}

TEST_F(RunComfy, WaitEndsWhenTheLeaseIsLost) {
  comfy_.scriptHistory("prompt-1", {Json()});  // queued for ever
  Context ctx = Context::background().withCancel();
  JsonMap p = payload();
  std::thread canceller([&] {
    // A second history query means that the prompt was posted and the wait is under way, so the
    // cancel hits the wait and not the submission.
    comfy_.server().waitFor("/history/prompt-1", 2);
    ctx.cancel();
  });
  auto result = run(p, "", {}, {}, ctx);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is(result.error(), errCanceled()));
  EXPECT_EQ(comfy_.prompts().size(), 1u);
}

// ---- prompts given up ----

TEST_F(RunComfy, APromptGivenUpIsTakenBackFromComfyUI) {
  Intervals limited;
  limited.historyPause = 2ms;
  limited.queueCheck = 1ms;
  // A prompt seen in the queue is waited for past historyDeadline; this limit ends even such a
  // wait, and it is the only one shortened here to do so.
  limited.historyHeldLimit = 50ms;
  setIntervals(limited);
  struct Case {
    const char* name;
    bool behindAnother;
    std::vector<std::string> deleted;
    std::vector<std::string> interrupted;
  };
  // A pending prompt is deleted from the queue by its id, a running one has to be interrupted.
  // Expecting the other list to be empty also guards p0: giving up p1 must not interrupt the
  // prompt running ahead of it.
  const Case cases[] = {{"pending behind another", true, {"p1"}, {}}, {"running", false, {}, {"p1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row starts with an empty queue and no recorded withdrawals; endpoint_
    // has to be replaced to point at it.
    fakes::FakeComfy comfy;
    endpoint_ = std::make_unique<ComfyEndpoint>(comfy.url());
    if (c.behindAnother) comfy.addToQueue("p0");
    comfy.addToQueue("p1");
    JsonMap p = payload();
    auto result = run(p, "p1", {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("ComfyUI 任务超时：")) << result.error().message();
    EXPECT_EQ(comfy.deletedFromQueue(), c.deleted);
    EXPECT_EQ(comfy.interrupted(), c.interrupted);
  }
}

TEST_F(RunComfy, ALostLeaseLeavesThePromptInComfyUI) {
  comfy_.addToQueue("p1");
  Context ctx = Context::background().withCancel();
  std::thread lose([&] {
    // The second queue query shows that the wait has already had an answer with p1 in the queue.
    comfy_.server().waitFor("/queue", 2);
    ctx.cancel();
  });
  Intervals fast;
  fast.historyPause = 2ms;
  fast.queueCheck = 1ms;
  setIntervals(fast);
  JsonMap p = payload();
  auto result = run(p, "p1", {}, {}, ctx);
  lose.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is(result.error(), errCanceled()));
  // Taking a prompt back would go through one of these two POSTs. A cancelled context must send
  // neither, unlike a wait that ran out.
  EXPECT_EQ(comfy_.server().count("/queue", "POST"), 0u);
  EXPECT_EQ(comfy_.server().count("/interrupt", "POST"), 0u);
}

TEST_F(RunComfy, AComfyUIThatIsNotRunningIsWaitedForThenNamed) {
  Intervals waiting;
  waiting.comfyProbe = 2ms;
  // Probes go on every 2 ms until this limit, after which the run fails with a message that says
  // ComfyUI is not running.
  waiting.comfyWaitLimit = 30ms;
  setIntervals(waiting);
  {
    // Lives only for this block: its URL is well formed, but nothing listens there once the block
    // ends.
    fakes::FakeServer gone;
    endpoint_ = std::make_unique<ComfyEndpoint>(gone.url());
  }
  int submitting = 0;
  JsonMap p = payload();
  auto result = run(p, "", [&]() -> Status { return ++submitting, Status{}; }, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("ComfyUI 没有运行：")) << result.error().message();
  // The user is to read that ComfyUI is not running, without the HTTP client's description of the
  // failed request.
  EXPECT_EQ(result.error().message().find("Post \""), std::string::npos);
  // ComfyUI is tried repeatedly, but "submitting" is reported a single time.
  EXPECT_EQ(submitting, 1);
}

}  // namespace
}  // namespace vantrel

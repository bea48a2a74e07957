#include "comfy/availability.h"

#include "comfy/endpoint.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/intervals.h"
#include "http/transport_error.h"
#include "support/fake_comfy.h"
#include "support/fake_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Built from the curl code and errno of a refused connection, so the error carries a
// TransportFailure rather than text alone.
Error refused() {
  return wrap("Post \"http://127.0.0.1:9/prompt\"", http::transportFailure(CURLE_COULDNT_CONNECT, ECONNREFUSED, ""));
}

// The server is destroyed on return, which leaves a well-formed URL whose port it no longer
// serves.
std::string closedURL() {
  fakes::FakeServer gone;
  return gone.url();
}

class Availability : public ::testing::Test {
 protected:
  // The intervals are shared state outside the fixture, so TearDown has to put the defaults back
  // for later tests.
  void SetUp() override {
    Intervals fast;
    fast.comfyProbe = 2ms;
    fast.comfyWaitLimit = 40ms;
    setIntervals(fast);
  }
  void TearDown() override { setIntervals(Intervals{}); }
};

TEST_F(Availability, WaitsUntilAProbeAnswers) {
  // An HTTP 500 from the probe does not end the wait: the observer sees all three outcomes and
  // only the last one succeeds. A fourth probe would read from an empty deque.
  std::deque<Status> outcomes{fail(refused()), fail("ComfyUI 的 /system_stats 回应 HTTP 500"), Status{}};
  ComfyAvailability comfy("http://comfy.test", [&]() -> Status {
    Status next = outcomes.front();
    outcomes.pop_front();
    return next;
  });
  EXPECT_FALSE(comfy.up());
  EXPECT_FALSE(comfy.down());
  int seen = 0;
  ASSERT_TRUE(comfy.waitUntilUp(Context::background(), std::nullopt, [&](const Status&) { ++seen; }).has_value());
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(comfy.up());
}

// Probes tell the observer of the changes they find as exchanges do: the
// first one that finds ComfyUI gone, and the first that finds it back.
TEST_F(Availability, ProbesTellWhatTheyChange) {
  std::deque<Status> outcomes{fail(refused()), fail(refused()), Status{}, Status{}};
  ComfyAvailability comfy("http://comfy.test", [&]() -> Status {
    Status next = outcomes.front();
    outcomes.pop_front();
    return next;
  });
  std::vector<bool> told;
  comfy.setChangeObserver([&](const Status& outcome) { told.push_back(outcome.has_value()); });
  for (int i = 0; i < 4; ++i) (void)comfy.probe();
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  EXPECT_TRUE(comfy.up());
}

TEST_F(Availability, LimitAndCancellationEndTheWait) {
  int probes = 0;
  ComfyAvailability comfy("http://comfy.test", [&]() -> Status {
    ++probes;
    return fail(refused());
  });
  // Long beside the 2 ms pause, for Windows' coarse sleeps.
  Status limited = comfy.waitUntilUp(Context::background(), 200ms);
  ASSERT_FALSE(limited.has_value());
  // Running out of time returns the last probe's own failure, not a timeout error.
  EXPECT_TRUE(as<http::TransportFailure>(limited.error()));
  EXPECT_TRUE(comfy.down());
  EXPECT_GE(probes, 2);

  // Cancelled after the third probe: the pause ends and no fourth follows.
  Context ctx = Context::background().withCancel();
  int observed = 0;
  probes = 0;
  Status cancelled = comfy.waitUntilUp(ctx, std::nullopt, [&](const Status&) {
    if (++observed == 3) ctx.cancel();
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(is(cancelled.error(), errCanceled()));
  EXPECT_EQ(probes, 3);
}

TEST_F(Availability, OutcomesOfExchanges) {
  ComfyAvailability comfy("http://comfy.test", [] { return Status{}; });
  comfy.note(fail(refused()));
  EXPECT_TRUE(comfy.down());
  // Unlike a probe's HTTP 500 during a wait, any answer to an exchange counts as up here.
  comfy.note(fail("HTTP 500: loading"));  // it answered
  EXPECT_TRUE(comfy.up());
  comfy.note(fail(refused()));
  comfy.note({});
  EXPECT_TRUE(comfy.up());
}

TEST_F(Availability, ASubmissionWaitsOnlyForAComfyUIThatIsNotRunning) {
  // Not running for the whole limit: the sentence says so, and what to do.
  const std::string closed = closedURL();
  ComfyEndpoint stopped(closed);
  // The fixture's 40 ms limit applies here, which is why the expected sentence speaks of 0
  // seconds.
  Status gaveUp = waitForComfyBeforeSubmission(Context::background(), stopped.availability(), refused());
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(gaveUp.error().message().starts_with("ComfyUI 没有运行：等了 0 秒仍无法连接 " + closed +
                                                   "（连接被拒绝，这个地址和端口上没有程序在接收连接）；请启动 ComfyUI"))
      << gaveUp.error().message();
  EXPECT_TRUE(stopped.availability().down());

  // Running: the failure was another host's, and comes back unchanged.
  fakes::FakeComfy comfy;
  ComfyEndpoint running(comfy.url());
  Status other = waitForComfyBeforeSubmission(Context::background(), running.availability(), refused());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), refused().message());
  EXPECT_EQ(comfy.server().count("/system_stats"), 1u);

  // Failures that are answers are not waited for, nor probed.
  Status answered = waitForComfyBeforeSubmission(Context::background(), running.availability(), Error("HTTP 400: bad"));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message(), "HTTP 400: bad");
  EXPECT_EQ(comfy.server().count("/system_stats"), 1u);
}

// Not only probes: any exchange that finds nobody marks ComfyUI down at
// once and tells the observer (the console and the page) once; an answer
// marks it up; an exchange its caller ended says nothing.
TEST_F(Availability, ExchangesTellWhetherComfyUIRuns) {
  fakes::FakeComfy comfy;
  const std::string address = comfy.url();
  ComfyEndpoint up(address);
  std::vector<std::string> told;
  auto tell = [&](const Status& outcome) { told.push_back(outcome ? "answered" : outcome.error().message()); };
  up.availability().setChangeObserver(tell);
  Json answer;
  ASSERT_TRUE(up.exchange(Context::background(), "GET", "/queue", nullptr, &answer));
  EXPECT_TRUE(up.availability().up());

  ComfyEndpoint gone(closedURL());
  gone.availability().setChangeObserver(tell);
  ASSERT_FALSE(gone.exchange(Context::background(), "GET", "/queue", nullptr, &answer));
  EXPECT_TRUE(gone.availability().down());
  ASSERT_FALSE(gone.exchange(Context::background(), "POST", "/prompt", &answer, &answer));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("连接被拒绝"), std::string::npos) << told[0];
  // The first answer after that is told too, once: a ComfyUI restarted
  // while a job waited for it shows as running again at once, so that its
  // next stop is told as well.
  gone.availability().note({});
  gone.availability().note({});
  EXPECT_TRUE(gone.availability().up());
  EXPECT_EQ(told, (std::vector<std::string>{told[0], "answered"}));

  // An error status is an answer: ComfyUI runs.
  comfy.server().queue("GET", "/queue", fakes::Reply::json("{}", 500));
  ComfyEndpoint refusing(address);
  EXPECT_FALSE(refusing.exchange(Context::background(), "GET", "/queue", nullptr, &answer));
  EXPECT_FALSE(refusing.availability().down());

  Context ended = Context::background().withCancel();
  ended.cancel();
  ComfyEndpoint cut(closedURL());
  EXPECT_FALSE(cut.exchange(ended, "GET", "/queue", nullptr, &answer));
  EXPECT_FALSE(cut.availability().down());
}

// A ComfyUI that keeps restarting answers between its refusals; the waits
// of one submission still end within one limit from the first refusal.
TEST_F(Availability, ARestartingComfyUIDoesNotMakeTheWaitEndless) {
  int probes = 0;
  ComfyAvailability comfy("http://comfy.test", [&]() -> Status {
    // Up at every third probe, for a moment.
    return ++probes % 3 == 0 ? Status{} : fail(refused());
  });
  ComfyOutage outage;
  Status waited;
  int waits = 0;
  for (; waits < 10000 && waited; ++waits) waited = waitForComfyBeforeSubmission(Context::background(), comfy, refused(), &outage);
  ASSERT_FALSE(waited);
  EXPECT_LT(waits, 10000);
  EXPECT_GE(outage.returns, 1);
  EXPECT_TRUE(waited.error().message().starts_with("ComfyUI 反复停止运行：从第一次无法连接 http://comfy.test 起已过 0 秒，其间它恢复了 " +
                                                   std::to_string(outage.returns) + " 次又停止"))
      << waited.error().message();
  // Once the limit has passed, a further refusal fails at once.
  const int before = probes;
  EXPECT_FALSE(waitForComfyBeforeSubmission(Context::background(), comfy, refused(), &outage));
  EXPECT_LE(probes - before, 2);
}

}  // namespace
}  // namespace vantrel

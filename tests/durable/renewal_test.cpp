/*
 * Runs renewLeaseLoop against a fake bridge and checks when it reports a lease as lost, when it
 * stays quiet and what it sends. A test gives a request an expiry relative to now, scripts the
 * bridge's answers, and calls run(), which blocks until the loop ends by itself or a helper thread
 * cancels it. The Outcome and the requests recorded by the bridge are then compared. The last test
 * looks at PromptCheckpoint alone, the value that travels with renewals.
 */
#include "durable/renewal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "bridge/endpoints.h"
#include "bridge/envelope.h"
#include "durable_support.h"
#include "platform/clock.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

constexpr const char* kLease = "/api/bridge/comfy/lease";

// A later report would overwrite the reason in lost, so calls is what proves that the loss was
// reported once.
struct Outcome {
  std::optional<Error> lost;
  int calls = 0;
};

class RenewalTest : public ::testing::Test {
 protected:
  testing::FastIntervals fast;
  testing::LogCapture log;
  FakeServer bridge;
  BridgeClient client{bridge.url(), "secret"};

  // Without validFor the request has no expiry at all; a negative value puts the expiry in the
  // past.
  BridgeRequest request(std::optional<std::chrono::milliseconds> validFor) {
    BridgeRequest r;
    r.id = "req-1";
    r.leaseToken = "lease-1";
    if (validFor) r.leaseExpiresAt = platform::now().add(*validFor);
    return r;
  }

  // Runs the loop until it ends by itself or `stopAfter` passes.
  Outcome run(const BridgeRequest& req, std::chrono::milliseconds stopAfter, const PromptCheckpoint& cp = {}) {
    Outcome result;
    // Two contexts, one for each direction: ctx ends the loop from the stopper, ended releases the
    // stopper once the loop is done.
    Context ctx = Context::background().withCancel();
    Context ended = Context::background().withCancel();
    std::thread stopper([&] {
      if (ended.sleep(stopAfter)) ctx.cancel();
    });
    renewLeaseLoop(
        ctx, cp,
        [&](const Error& reason) {
          ++result.calls;
          result.lost = reason;
        },
        client, req);
    // Has to come before join(), or a loop that ends at once would still cost the full stopAfter,
    // 5 s in many tests.
    ended.cancel();
    stopper.join();
    return result;
  }
};

TEST_F(RenewalTest, MissingOrPastExpiryIsLostAtOnce) {
  for (auto validFor : {std::optional<std::chrono::milliseconds>(), std::optional(-1000ms)}) {
    Outcome r = run(request(validFor), 5s);
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(is(*r.lost, errLeaseExpired()));
    EXPECT_EQ(r.lost->message(), "Bridge 租约已到期");
  }
  EXPECT_EQ(bridge.count(kLease), 0u);
}

TEST_F(RenewalTest, ExpiryBeforeFirstTickIsLostWithoutRenewal) {
  Intervals slow = testing::FastIntervals::fast();
  // The 150 ms lease runs out long before the first 10 s tick, so the loop has to watch the expiry
  // apart from its renewal timer.
  slow.leaseRenewal = 10s;
  setIntervals(slow);
  Outcome r = run(request(150ms), 5s);
  ASSERT_EQ(r.calls, 1);
  EXPECT_TRUE(is(*r.lost, errLeaseExpired()));
  EXPECT_EQ(bridge.count(kLease), 0u);
}

TEST_F(RenewalTest, RefusalsEndTheRenewalWithTheirReason) {
  struct Case {
    const char* name;
    Reply answer;
    std::function<bool(const Error&)> check;
  };
  const Case cases[] = {
      {"conflict", testing::envelope(nullptr, 409, 1, "refused"),
       [](const Error& e) { return as<BridgeResponseError>(e) && as<BridgeResponseError>(e)->statusCode == 409; }},
      {"not accepted", testing::envelope(Json{{"accepted", false}}), [](const Error& e) { return is(e, errLeaseNotAccepted()); }},
      {"no data", Reply::json(R"({"code":0})"), [](const Error& e) { return is(e, errLeaseNotAccepted()); }},
      {"expiry not in future", testing::envelope(Json{{"accepted", true}, {"leaseExpiresAt", testing::inFuture(-1s)}}),
       [](const Error& e) { return is(e, errLeaseExpired()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.reply("POST", kLease, c.answer);
    // The lease lasts 10 s but the run is stopped at 5 s, so a report can only come from the
    // bridge's answer and not from the expiry.
    Outcome r = run(request(10s), 5s);
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(c.check(*r.lost)) << r.lost->message();
  }
}

TEST_F(RenewalTest, TransientFailureIsPrintedAndRenewalMovesTheTimer) {
  // The first attempt fails, later ones extend the lease well past its
  // original end; the lease must survive that original end.
  bridge.failTimes("POST", kLease, 1, Reply::text("down", 502));
  bridge.reply("POST", kLease, testing::leaseAccepted(10s));
  Outcome r = run(request(400ms), 1200ms);
  // The streamed message is evaluated only on failure, which is when lost holds a value.
  EXPECT_EQ(r.calls, 0) << r.lost->message();
  // One failed attempt and at least two successful ones within 1200 ms, three times the original
  // 400 ms lease.
  EXPECT_GE(bridge.count(kLease), 3u);
  EXPECT_EQ(log.countContaining("Vantrel 租约续期失败（请求 req-1）："), 1u);
  // Same token every time, and the bearer credential.
  for (const auto& rec : bridge.requests(kLease)) {
    auto body = parseJSON(rec.body).value();
    EXPECT_EQ(body["leaseToken"], "lease-1");
    EXPECT_EQ(body["requestId"], "req-1");
    EXPECT_FALSE(body.contains("checkpoint"));
    EXPECT_EQ(rec.header("Authorization"), "Bearer secret");
  }
}

TEST_F(RenewalTest, AttemptCutOffAtExpiryReportsBothErrors) {
  auto gate = bridge.gate();
  // The answer would extend the lease, but the gate holds it back, so the 300 ms expiry falls in
  // the middle of the attempt.
  Reply held = testing::leaseAccepted(10s);
  held.gate = gate;
  bridge.reply("POST", kLease, held);
  Outcome r = run(request(300ms), 5s);
  gate->release();
  ASSERT_EQ(r.calls, 1);
  EXPECT_TRUE(is(*r.lost, errLeaseExpired()));
  // The expiry comes first and the error of the interrupted attempt follows after a newline.
  EXPECT_TRUE(r.lost->message().starts_with("Bridge 租约已到期\n")) << r.lost->message();
}

TEST_F(RenewalTest, CancelDuringAttemptReportsNothing) {
  auto gate = bridge.gate();
  Reply held = testing::leaseAccepted(10s);
  held.gate = gate;
  bridge.reply("POST", kLease, held);
  // Here the stop at 400 ms comes first, with the 10 s lease still valid: a cancelled loop is no
  // lost lease.
  Outcome r = run(request(10s), 400ms);
  gate->release();
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(bridge.count(kLease), 1u);
}

TEST_F(RenewalTest, CheckpointAtEachRenewal) {
  bridge.reply("POST", kLease, testing::leaseAccepted(10s));
  PromptCheckpoint cp("submitting", "");
  std::thread changer([&] {
    // Waiting for the first renewal ensures that its body was built with "submitting"; only later
    // ones can see the prompt id.
    ASSERT_TRUE(bridge.waitFor(kLease, 1));
    cp.set("prompt-7");
  });
  Outcome r = run(request(10s), 600ms, cp);
  changer.join();
  EXPECT_EQ(r.calls, 0);
  auto recs = bridge.requests(kLease);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(parseJSON(recs.front().body).value()["checkpoint"], (Json{{"state", "submitting"}}));
  EXPECT_EQ(parseJSON(recs.back().body).value()["checkpoint"], (Json{{"promptId", "prompt-7"}, {"state", "submitted"}}));
}

TEST(PromptCheckpoint, GetLeavesOutEmptyTexts) {
  EXPECT_TRUE(PromptCheckpoint().get().is_null());
  EXPECT_EQ(PromptCheckpoint("submitting", "").get(), (Json{{"state", "submitting"}}));
  PromptCheckpoint cp;
  // set() alone also moves the state to "submitted", whatever it was before.
  cp.set("p1");
  EXPECT_EQ(cp.get(), (Json{{"promptId", "p1"}, {"state", "submitted"}}));
}

}  // namespace
}  // namespace vantrel

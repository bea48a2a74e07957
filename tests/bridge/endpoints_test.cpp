/*
 * Runs the calls a worker makes to the bridge over real HTTP against a fake one: polling for work,
 * renewing a lease, submitting a result, and judging from an error whether the lease is lost.
 * Apart from the closing table, a test starts a FakeBridge and a client for it, sets replies or a
 * clean-up policy, makes the call, then checks both the returned value and the requests the fake
 * recorded. A queued reply answers one request, in order, and has to be queued before the call;
 * once the queue is empty the fake follows its default behaviour. The retry test also shortens the
 * process-wide intervals and restores them when it ends.
 */
#include "bridge/endpoints.h"

#include <gtest/gtest.h>

#include <mutex>

#include "bridge/envelope.h"
#include "core/intervals.h"
#include "platform/clock.h"
#include "support/fake_bridge.h"

namespace vantrel {
namespace {

using std::chrono::milliseconds;
using testing::FakeBridge;
using testing::Reply;
using testing::envelope;

// An outbox stand-in: offers its first candidate, records confirmations and
// forgets the item unless told to fail.
class FakeCleanup : public OutboxCleanup {
 public:
  // The front item is the one the next poll names, so the order here decides the order of
  // clean-up.
  std::vector<CleanupItem> candidates;
  // Filled before confirmError is looked at, so a confirmation that fails is recorded as well.
  std::vector<CleanupItem> confirmed;
  // Tells an outbox that was not asked from one that was asked and had nothing to offer.
  int candidateCalls = 0;
  std::optional<Error> confirmError;

  // Offers the item without removing it, so polls go on naming the same one until confirmCleanup()
  // drops it.
  std::optional<CleanupItem> cleanupCandidate() override {
    ++candidateCalls;
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
  }
  Status confirmCleanup(const CleanupItem& item) override {
    confirmed.push_back(item);
    if (confirmError) return fail(*confirmError);
    // Matches on the request id alone; tests that care about the lease token check it in
    // confirmed.
    std::erase_if(candidates, [&](const CleanupItem& c) { return c.requestId == item.requestId; });
    return {};
  }
};

// Scope guard for the two retry waits. The intervals are shared by the whole process, so leaving
// them changed would alter the timing of later tests.
class ShortIntervals {
 public:
  explicit ShortIntervals(milliseconds first, milliseconds second) : saved_(intervals()) {
    // Starts from the current values so that the intervals not named here stay as they were.
    Intervals fast = saved_;
    fast.resultRetryFirst = first;
    fast.resultRetrySecond = second;
    setIntervals(fast);
  }
  ~ShortIntervals() { setIntervals(saved_); }

 private:
  Intervals saved_;
};

// A request as the bridge hands it out. The default token matters only to tests that later renew
// or submit under it.
Json request(const std::string& id, const std::string& token = "lt-1") {
  return Json{{"id", id}, {"leaseToken", token}, {"payload", {{"prompt", "a cat"}}}, {"kind", "image"}};
}

// Walks one item through three polls: named and refused, named again and confirmed, then gone so
// that the next item takes its place.
TEST(PollTest, ExecutePollNamesOneItemAndForgetsItOnlyWhenConfirmed) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  FakeCleanup outbox;
  outbox.candidates = {{"done-1", "tok a&b"}, {"done-2", "t2"}};

  // Not yet acknowledged by the service: named, kept.
  bridge.setCleanupPolicy([](const std::string&, const std::string&) { return false; });
  auto first = pollRequest(Context::background(), client, &outbox, "execute");
  ASSERT_TRUE(first) << first.error().message();
  // A poll that finds no work succeeds with an empty optional, which is why the result and its
  // content are checked separately.
  EXPECT_FALSE(*first);
  EXPECT_TRUE(outbox.confirmed.empty());
  auto polls = bridge.polls();
  ASSERT_EQ(polls.size(), 1u);
  // The keys are sorted and the values form-encoded: in "tok a&b" the space becomes + and the
  // ampersand %26, giving tok+a%26b. An unescaped ampersand would cut the token in two.
  EXPECT_EQ(polls[0].query, "cleanupLeaseToken=tok+a%26b&cleanupRequestId=done-1&queue=execute");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer " + bridge.token());

  // Confirmed: the same item is named again and now forgotten; the request
  // of the same answer is returned.
  bridge.setCleanupPolicy([](const std::string& id, const std::string& token) { return id == "done-1" && token == "tok a&b"; });
  bridge.enqueue("execute", request("req-1"));
  auto second = pollRequest(Context::background(), client, &outbox, "execute");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->id, "req-1");
  // The item was named in two polls but confirmed in one, so exactly one entry is expected.
  ASSERT_EQ(outbox.confirmed.size(), 1u);
  EXPECT_EQ(outbox.confirmed[0].requestId, "done-1");
  EXPECT_EQ(outbox.confirmed[0].leaseToken, "tok a&b");
  EXPECT_EQ(bridge.polls().back().param("cleanupRequestId"), "done-1");

  // Next poll names the next item.
  ASSERT_TRUE(pollRequest(Context::background(), client, &outbox, "execute"));
  EXPECT_EQ(bridge.polls().back().param("cleanupRequestId"), "done-2");
}

TEST(PollTest, OnlyExecutePollsWithAnOutboxCarryCleanupKeys) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  // Acknowledges whatever it is asked about, so an empty confirmed list below comes from the poll
  // not naming anything.
  bridge.setCleanupPolicy([](const std::string&, const std::string&) { return true; });
  FakeCleanup outbox;
  outbox.candidates = {{"done-1", "t1"}};

  ASSERT_TRUE(pollRequest(Context::background(), client, &outbox, "inspect"));
  ASSERT_TRUE(pollRequest(Context::background(), client, nullptr, "execute"));
  auto polls = bridge.polls();
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "queue=inspect");
  EXPECT_EQ(polls[1].query, "queue=execute");
  // The outbox is not even asked on an inspect poll, so no item is picked that the query would
  // then leave out.
  EXPECT_EQ(outbox.candidateCalls, 0);
  EXPECT_TRUE(outbox.confirmed.empty());

  // An acknowledgement to a poll that named nothing removes nothing.
  FakeCleanup empty;
  ASSERT_TRUE(pollRequest(Context::background(), client, &empty, "execute"));
  EXPECT_EQ(bridge.polls().back().query, "queue=execute");
  EXPECT_TRUE(empty.confirmed.empty());
}

// The fake's own rule: it confirms a clean-up once it has taken that
// result under that lease token.
TEST(PollTest, FakeBridgeConfirmsOnlyResultsItTook) {
  // No clean-up policy is set here, which leaves the fake's own bookkeeping in charge.
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  FakeCleanup outbox;
  outbox.candidates = {{"req-1", "lt-1"}};
  ASSERT_TRUE(pollRequest(Context::background(), client, &outbox, "execute"));
  EXPECT_TRUE(outbox.confirmed.empty());

  // Uses the same id and token as the outbox item; the fake matches both before it confirms the
  // clean-up in the next poll.
  auto taken = submitResult(Context::background(), client, Json{{"requestId", "req-1"}, {"leaseToken", "lt-1"}});
  ASSERT_TRUE(taken && *taken);
  ASSERT_TRUE(pollRequest(Context::background(), client, &outbox, "execute"));
  ASSERT_EQ(outbox.confirmed.size(), 1u);
  EXPECT_TRUE(outbox.candidates.empty());
}

TEST(PollTest, AFailedRemovalFailsThePollAndDropsTheRequest) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  bridge.setCleanupPolicy([](const std::string&, const std::string&) { return true; });
  bridge.enqueue("execute", request("req-1"));
  FakeCleanup outbox;
  outbox.candidates = {{"done-1", "t1"}};
  static const Error diskFull("磁盘已满");
  outbox.confirmError = diskFull;

  auto polled = pollRequest(Context::background(), client, &outbox, "execute");
  ASSERT_FALSE(polled);
  // is() goes by the error's identity and not by its text, so this shows that the outbox's own
  // error reaches the caller.
  EXPECT_TRUE(is(polled.error(), diskFull));
  // The removal was tried once. The answer also carried req-1, but the caller gets the error in
  // its place.
  EXPECT_EQ(outbox.confirmed.size(), 1u);
}

TEST(PollTest, AFailedPollLeavesTheOutboxAlone) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  bridge.setCleanupPolicy([](const std::string&, const std::string&) { return true; });
  FakeCleanup outbox;
  outbox.candidates = {{"done-1", "t1"}};
  // Two kinds of failure in turn: an envelope whose own message is passed on, then a proxy page
  // that is not JSON and is reported with its HTTP status.
  bridge.server().queue("GET", FakeBridge::kPoll, envelope(nullptr, 503, 1, "维护中"));
  bridge.server().queue("GET", FakeBridge::kPoll, Reply::text("<html>proxy</html>", 502));

  auto reported = pollRequest(Context::background(), client, &outbox, "execute");
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message(), "维护中");
  auto html = pollRequest(Context::background(), client, &outbox, "execute");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "Bridge 服务返回非 JSON：HTTP 502");
  EXPECT_TRUE(outbox.confirmed.empty());

  FakeBridge other("another-token");
  BridgeClient wrongToken(other.url(), "wrong");
  auto unauthorized = pollRequest(Context::background(), wrongToken, nullptr, "execute");
  ASSERT_FALSE(unauthorized);
  // as<>() gives a null pointer when the error carries no such detail, so this must hold before
  // the next line reads statusCode.
  ASSERT_NE(as<BridgeResponseError>(unauthorized.error()), nullptr);
  EXPECT_EQ(as<BridgeResponseError>(unauthorized.error())->statusCode, 401);
}

TEST(PollTest, DecodesTheAnswer) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  // Queues one answer and polls for it at once, so each call below tests the decoding of just the
  // data it passes.
  auto answer = [&](Json data) {
    bridge.server().queue("GET", FakeBridge::kPoll, envelope(data));
    return pollRequest(Context::background(), client, nullptr, "inspect");
  };

  auto none = answer(Json{{"request", nullptr}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Null data means the same as a null request: there is no work, and that is not an error.
  auto noData = answer(nullptr);
  ASSERT_TRUE(noData);
  EXPECT_FALSE(*noData);

  auto full = answer(Json{{"request",
                           {{"id", "r1"},
                            {"leaseToken", "lt"},
                            {"leaseExpiresAt", "2030-01-02T03:04:05Z"},
                            {"checkpoint", {{"promptId", "p"}}},
                            {"unknown", 1}}}});
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_TRUE(*full);
  EXPECT_EQ((*full)->leaseExpiresAt.format(), "2030-01-02T03:04:05Z");
  EXPECT_EQ((*full)->checkpoint, (Json{{"promptId", "p"}}));

  auto noExpiry = answer(Json{{"request", {{"id", "r2"}}}});
  ASSERT_TRUE(noExpiry);
  // A missing expiry is accepted and left as the zero time, while one that cannot be parsed fails
  // the poll, as "tomorrow" does below.
  EXPECT_TRUE((*noExpiry)->leaseExpiresAt.isZero());

  // These three have the wrong form: a date that is none, an acknowledgement that is text instead
  // of a boolean, and data that is an array. Each fails the poll instead of being read as no work.
  EXPECT_FALSE(answer(Json{{"request", {{"id", "r3"}, {"leaseExpiresAt", "tomorrow"}}}}));
  EXPECT_FALSE(answer(Json{{"request", {{"id", "r4"}}}, {"cleanupAcknowledged", "yes"}}));
  EXPECT_FALSE(answer(Json::array()));
}

// Half a million empty objects are 1.5 MB of text and some 40 MiB of tree.
// A payload like that is left out, and the request still comes with its id
// and lease so that it can be failed in words; anything else like it fails
// the poll.
TEST(PollTest, APayloadTooBigToReadComesWithoutIt) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  std::string heavy = "[";
  for (int i = 0; i < 500'000; ++i) heavy += i ? ",{}" : "{}";
  heavy += "]";
  // Takes raw text because the position of the keys matters: in the first case the lease fields
  // follow the heavy payload, so the reader must get past it and still pick them up. A Json value
  // would sort the keys.
  auto poll = [&](const std::string& data) {
    bridge.server().queue("GET", FakeBridge::kPoll, Reply::json(R"({"code":0,"data":)" + data + "}"));
    return pollRequest(Context::background(), client, nullptr, "inspect");
  };

  auto left = poll(R"({"request":{"id":"r1","payload":{"workflowJson":{"nodes":)" + heavy +
                   R"(}},"leaseToken":"lt","leaseExpiresAt":"2030-01-02T03:04:05Z"}})");
  ASSERT_TRUE(left) << left.error().message();
  ASSERT_TRUE(*left);
  EXPECT_EQ((*left)->id, "r1");
  EXPECT_EQ((*left)->leaseToken, "lt");
  EXPECT_EQ((*left)->leaseExpiresAt.format(), "2030-01-02T03:04:05Z");
  // The payload becomes an empty object, not null, and payloadRefusal carries the reason. An empty
  // payloadRefusal, as for r2 below, means that the payload is complete.
  EXPECT_EQ((*left)->payload, Json::object());
  EXPECT_EQ((*left)->payloadRefusal, "请求内容的结构过于复杂（解析后超过 24MB），无法处理");

  auto small = poll(R"({"request":{"id":"r2","payload":{"mode":"image"},"leaseToken":"lt"}})");
  ASSERT_TRUE(small && *small);
  EXPECT_EQ((*small)->payload, Json({{"mode", "image"}}));
  EXPECT_EQ((*small)->payloadRefusal, "");

  // The same bulk under another key cannot be left out, so no request comes back at all.
  auto elsewhere = poll(R"({"request":{"id":"r3","payload":{},"leaseToken":"lt","extra":)" + heavy + "}}");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "Bridge 服务响应解析后超过 24MB");
}

TEST(LeaseTest, SendsTheCheckpointOnlyWhenItHasKeys) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  BridgeRequest req;
  req.id = "req-1";
  req.leaseToken = "lt-1";

  // A null and an empty checkpoint must give the same body, without the key; only the third has
  // something to send.
  for (const Json& checkpoint : {Json(), Json::object(), Json{{"promptId", "p-9"}, {"state", "submitted"}}}) {
    auto lease = updateLease(Context::background(), client, checkpoint, req);
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_TRUE(lease->accepted);
    EXPECT_TRUE(lease->leaseExpiresAt.after(platform::now()));
  }
  auto calls = bridge.server().requests(FakeBridge::kLease);
  ASSERT_EQ(calls.size(), 3u);
  // Keys are written in sorted order, so the bodies can be compared as plain text.
  EXPECT_EQ(calls[0].body, R"({"leaseToken":"lt-1","requestId":"req-1"})");
  EXPECT_EQ(calls[1].body, R"({"leaseToken":"lt-1","requestId":"req-1"})");
  EXPECT_EQ(calls[2].body,
            R"({"checkpoint":{"promptId":"p-9","state":"submitted"},"leaseToken":"lt-1","requestId":"req-1"})");
  EXPECT_EQ(calls[2].header("Authorization"), "Bearer " + bridge.token());
}

TEST(LeaseTest, RefusalsAndTheirRecognition) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  BridgeRequest req;
  req.id = "req-1";
  req.leaseToken = "lt-1";

  struct Case {
    const char* name;
    Reply reply;
    // Set where the bridge answered without an error but did not say accepted; a 409 is an error
    // response and so a different error, although both mean a lost lease.
    bool notAccepted;  // errLeaseNotAccepted
    // False for failures that say nothing about who holds the lease, such as a 500 or a non-zero
    // code with status 200.
    bool replaced;     // leaseWasReplaced
  } cases[] = {
      {"accepted false", envelope(Json{{"accepted", false}}), true, true},
      {"no data", Reply::json(R"({"code":0})"), true, true},
      {"data null", envelope(nullptr), true, true},
      {"409", envelope(nullptr, 409, 1, "租约已被接管"), false, true},
      {"code not 0", envelope(nullptr, 200, 7, "忙"), false, false},
      {"500", envelope(nullptr, 500, 1), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.server().queue("POST", FakeBridge::kLease, c.reply);
    auto lease = updateLease(Context::background(), client, Json(), req);
    ASSERT_FALSE(lease);
    EXPECT_EQ(is(lease.error(), errLeaseNotAccepted()), c.notAccepted);
    if (c.notAccepted) {
      EXPECT_EQ(lease.error().message(), "Bridge 租约续期未被接受");
    }
    // Wrapped on purpose: the check has to find the cause beneath the text that callers put around
    // it.
    EXPECT_EQ(leaseWasReplaced(wrap("续租失败", lease.error())), c.replaced);
  }

  // Being accepted is not enough: an expiry that cannot be read fails the renewal.
  bridge.server().queue("POST", FakeBridge::kLease,
                        envelope(Json{{"accepted", true}, {"leaseExpiresAt", "soon"}}));
  EXPECT_FALSE(updateLease(Context::background(), client, Json(), req));

  // The default fake refuses a token other than the one it handed out.
  bridge.enqueue("execute", request("req-2", "current"));
  // The poll hands out req-2 with the token "current", which is what makes "stale" the wrong token
  // for the renewal below.
  ASSERT_TRUE(pollRequest(Context::background(), client, nullptr, "execute"));
  req.id = "req-2";
  req.leaseToken = "stale";
  auto stale = updateLease(Context::background(), client, Json(), req);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(leaseWasReplaced(stale.error()));
}

TEST(LeaseTest, TheCallerCanCancelIt) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  Reply slow = envelope(Json{{"accepted", true}});
  // The gate holds the reply back and nothing in this test opens it, so the call can end early
  // only through the cancellation.
  slow.gate = bridge.server().gate();
  bridge.server().queue("POST", FakeBridge::kLease, slow);
  BridgeRequest req;
  req.id = "req-1";

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Waits until the request has arrived, so that the cancellation hits an exchange under way and
    // not one that has yet to start.
    bridge.waitFor(FakeBridge::kLease, 1);
    ctx.cancel();
  });
  auto started = Clock::now();
  auto lease = updateLease(ctx, client, Json(), req);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(is(lease.error(), errCanceled()));
  // A cancelled renewal says nothing about the lease, so it must not be taken for a lost one.
  EXPECT_FALSE(leaseWasReplaced(lease.error()));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

TEST(ResultTest, SendsTheBodyUnchangedAndReadsTheAcknowledgement) {
  FakeBridge bridge;
  BridgeClient client(bridge.url(), bridge.token());
  Json body = Json{{"requestId", "req-1"}, {"leaseToken", "lt"}, {"status", "succeeded"}, {"result", {{"n", 1.5}}}};
  auto acknowledged = submitResult(Context::background(), client, body);
  ASSERT_TRUE(acknowledged) << acknowledged.error().message();
  EXPECT_TRUE(*acknowledged);
  auto sent = bridge.server().requests(FakeBridge::kResult);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"leaseToken":"lt","requestId":"req-1","result":{"n":1.5},"status":"succeeded"})");

  // An answer that does not acknowledge is a successful call with the value false, and null data
  // counts the same. Turning that into a retry is left to submitResultWithRetry().
  bridge.server().queue("POST", FakeBridge::kResult, envelope(Json{{"acknowledged", false}}));
  auto notYet = submitResult(Context::background(), client, body);
  ASSERT_TRUE(notYet);
  EXPECT_FALSE(*notYet);
  bridge.server().queue("POST", FakeBridge::kResult, envelope(nullptr));
  auto nothing = submitResult(Context::background(), client, body);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// There are at most three attempts. A failed or unacknowledged one is repeated after a wait, while
// a 409 or 404 ends the attempts at once, since sending again cannot bring the lease back.
TEST(ResultTest, RetriesPassingFailuresThreeTimesAndStopsWhenTheLeaseIsGone) {
  ShortIntervals fast(milliseconds(40), milliseconds(80));
  Json body = Json{{"requestId", "req-1"}, {"leaseToken", "lt"}, {"status", "failed"}};

  struct Case {
    const char* name;
    // In "third time lucky" two replies are queued, a 502 and an answer without acknowledgement,
    // so the third attempt meets the default and succeeds.
    std::vector<Reply> replies;  // one per attempt; the default acknowledges
    bool ok;
    std::size_t attempts;
    // The message of the last attempt made: three 500s with e1, e2 and e3 must report e3.
    std::string message;
  } cases[] = {
      {"500 each time", {envelope(nullptr, 500, 1, "e1"), envelope(nullptr, 500, 1, "e2"),
                         envelope(nullptr, 500, 1, "e3")}, false, 3, "e3"},
      {"not acknowledged", {envelope(Json{{"acknowledged", false}}),
                            envelope(Json{{"acknowledged", false}}),
                            envelope(Json{{"acknowledged", false}})}, false, 3, "Bridge 服务尚未确认结果"},
      {"409 stops", {envelope(nullptr, 409, 1, "租约已失效")}, false, 1, "租约已失效"},
      {"404 after a 500", {envelope(nullptr, 500, 1), envelope(nullptr, 404, 1, "没有这个请求")},
       false, 2, "没有这个请求"},
      {"third time lucky", {Reply::text("bad gateway", 502), envelope(Json{{"acknowledged", false}})},
       true, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the attempt count starts at zero and no queued reply is left
    // over from the case before.
    FakeBridge bridge;
    BridgeClient client(bridge.url(), bridge.token());
    for (const Reply& r : c.replies) bridge.server().queue("POST", FakeBridge::kResult, r);
    auto started = Clock::now();
    auto st = submitResultWithRetry(Context::background(), client, body);
    auto took = Clock::now() - started;
    EXPECT_EQ(bridge.server().count(FakeBridge::kResult), c.attempts);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
    if (c.attempts == 3) {
      // Three attempts have two waits between them, 40 ms and then 80 ms, hence at least 120 ms.
      EXPECT_GE(took, milliseconds(120)) << "waits of both intervals";
    }
  }
}

// The status decides, or the identity of errLeaseNotAccepted(), through any wrapping or joining.
// Text does not count: the same sentence in another error, or "HTTP 409" inside a message, is not
// a lost lease. Note that 401 counts as lost while 403 does not.
TEST(LeaseWasReplacedTest, Table) {
  auto bridgeError = [](int status) {
    // Builds the error with BridgeResponseError attached as its detail, the type that carries the
    // status code for the check to read.
    return Error::withDetail(BridgeResponseError{status, "m"}, "m");
  };
  struct Case {
    const char* name;
    Error err;
    bool replaced;
  } cases[] = {
      {"not accepted", errLeaseNotAccepted(), true},
      {"not accepted, wrapped", wrap("外层", wrap("内层", errLeaseNotAccepted())), true},
      {"not accepted, joined", join({Error("x"), errLeaseNotAccepted()}), true},
      {"409", bridgeError(409), true},
      {"404 wrapped", wrap("提交结果失败", bridgeError(404)), true},
      {"401", bridgeError(401), true},
      {"403", bridgeError(403), false},
      {"500", bridgeError(500), false},
      {"200 with code", bridgeError(200), false},
      {"same text, other error", Error("Bridge 租约续期未被接受"), false},
      {"not acknowledged", Error("Bridge 服务尚未确认结果"), false},
      {"non-envelope", Error("Bridge 服务返回非 JSON：HTTP 409"), false},
      {"transport", wrap("Post \"x\"", errCanceled()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(leaseWasReplaced(c.err), c.replaced) << c.name;
}

}  // namespace
}  // namespace vantrel

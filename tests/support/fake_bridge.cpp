/*
 * Plays the bridge service with state that tests script and HTTP handlers read, both under mu_. A
 * poll hands out a queued request and notes its lease token; lease and result calls are checked
 * against that note. An accepted result is remembered so that a later poll can confirm the
 * clean-up. Replacement handlers and the clean-up policy are copied under the lock and called
 * after it is released, so they may use the fake's own members.
 */
#include "fake_bridge.h"  // the library itself lacks the tests/ include path

#include "core/time.h"
#include "platform/clock.h"

namespace vantrel::testing {

namespace {

// A body that does not parse becomes a null Json, which is what replacement handlers then receive.
Json parsedBody(const RecordedRequest& r) {
  auto parsed = parseJSON(r.body);
  return parsed ? *parsed : Json();
}

}  // namespace

FakeBridge::FakeBridge(std::string token) : token_(std::move(token)), server_(std::make_unique<FakeServer>()) {
  // Wraps a route's answer in the token check. The inner lambda holds `answer` by value because it
  // outlives this constructor.
  auto guarded = [this](auto answer) {
    return [this, answer](const RecordedRequest& r) -> Reply {
      if (!authorized(r)) return envelope(nullptr, 401, 401, "unauthorized");
      return answer(r);
    };
  };
  server_->route("GET", kPoll, guarded([this](const RecordedRequest& r) { return poll(r); }));
  server_->route("POST", kLease, guarded([this](const RecordedRequest& r) { return lease(parsedBody(r)); }));
  server_->route("POST", kResult, guarded([this](const RecordedRequest& r) { return result(parsedBody(r)); }));
  server_->route("POST", kHeartbeat, guarded([this](const RecordedRequest& r) {
    std::function<Reply(const Json&)> handler;
    {
      std::lock_guard lock(mu_);
      handler = heartbeatHandler_;
    }
    return handler ? handler(parsedBody(r)) : envelope(nullptr);
  }));
}

FakeBridge::~FakeBridge() {
  {
    // Setting the flag under the lock means a poll about to sleep cannot miss it. Held polls then
    // wake and answer, and the server goes while mu_ and cv_ still exist.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

BridgeOptions FakeBridge::options(std::string comfy, std::string workflowDir) const {
  return BridgeOptions{.server = url(), .token = token_, .comfy = std::move(comfy), .workflowDir = std::move(workflowDir)};
}

void FakeBridge::enqueue(const std::string& queue, Json request) {
  {
    std::lock_guard lock(mu_);
    queues_[queue].push_back(std::move(request));
  }
  // Polls for different queues share cv_, so all are woken; waking a single one might pick a poll
  // for another queue.
  cv_.notify_all();
}

void FakeBridge::setPollHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  pollHold_ = hold;
}

void FakeBridge::setCleanupPolicy(std::function<bool(const std::string&, const std::string&)> policy) {
  std::lock_guard lock(mu_);
  cleanupPolicy_ = std::move(policy);
}

void FakeBridge::setLeaseDuration(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  leaseDuration_ = duration;
}

void FakeBridge::revokeLease(const std::string& requestId) {
  std::lock_guard lock(mu_);
  revoked_.insert(requestId);
}

void FakeBridge::setLeaseHandler(std::function<Reply(const Json&)> handler) {
  std::lock_guard lock(mu_);
  leaseHandler_ = std::move(handler);
}

void FakeBridge::setResultHandler(std::function<Reply(const Json&)> handler) {
  std::lock_guard lock(mu_);
  resultHandler_ = std::move(handler);
}

void FakeBridge::setHeartbeatHandler(std::function<Reply(const Json&)> handler) {
  std::lock_guard lock(mu_);
  heartbeatHandler_ = std::move(handler);
}

bool FakeBridge::authorized(const RecordedRequest& r) const { return r.header("Authorization") == "Bearer " + token_; }

Reply FakeBridge::poll(const RecordedRequest& r) {
  const std::string queue = r.param("queue");
  Json data = Json::object();
  if (r.hasParam("cleanupRequestId")) {
    const std::string id = r.param("cleanupRequestId");
    const std::string token = r.param("cleanupLeaseToken");
    std::function<bool(const std::string&, const std::string&)> policy;
    bool known;
    {
      std::lock_guard lock(mu_);
      policy = cleanupPolicy_;
      // Id and token must both match: after a result for (r1, t1) is acknowledged, a poll naming
      // (r1, t2) gets false. This is settled before the hold below, so a result arriving during
      // the hold does not count.
      known = acknowledged_.count({id, token}) > 0;
    }
    data["cleanupAcknowledged"] = policy ? policy(id, token) : known;
  }
  std::unique_lock lock(mu_);
  // An unknown queue name creates an empty queue. The reference stays valid during the wait
  // because inserting other keys into a std::map does not move existing elements.
  auto& pending = queues_[queue];
  cv_.wait_for(lock, pollHold_, [&] { return closing_ || !pending.empty(); });
  if (pending.empty()) {
    data["request"] = nullptr;
  } else {
    Json request = std::move(pending.front());
    pending.pop_front();
    // Handing out the same id again with a new token replaces the old one, so calls still carrying
    // the earlier token get 409.
    handedOutTokens_[stringValue(request, "id")] = stringValue(request, "leaseToken");
    data["request"] = std::move(request);
  }
  return envelope(data);
}

// The caller holds mu_. Revocation goes by id, whatever the token; an id that was never handed out
// is not refused.
bool FakeBridge::leaseRevokedLocked(const Json& body) const {
  const std::string id = stringValue(body, "requestId");
  if (revoked_.count(id)) return true;
  auto handed = handedOutTokens_.find(id);
  return handed != handedOutTokens_.end() && handed->second != stringValue(body, "leaseToken");
}

Reply FakeBridge::lease(const Json& body) {
  std::function<Reply(const Json&)> handler;
  std::chrono::milliseconds duration;
  {
    std::lock_guard lock(mu_);
    handler = leaseHandler_;
    // The lease check belongs to the default answer only; a replacement handler also sees calls
    // for revoked leases.
    if (!handler && leaseRevokedLocked(body)) return envelope(nullptr, 409, 409, "lease replaced");
    duration = leaseDuration_;
  }
  if (handler) return handler(body);
  return envelope(Json{{"accepted", true}, {"leaseExpiresAt", platform::now().add(duration).format()}});
}

Reply FakeBridge::result(const Json& body) {
  std::function<Reply(const Json&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = resultHandler_;
    if (!handler) {
      if (leaseRevokedLocked(body)) return envelope(nullptr, 409, 409, "lease replaced");
      // Recorded under the same lock as the check, so a revocation cannot slip in between.
      acknowledged_.insert({stringValue(body, "requestId"), stringValue(body, "leaseToken")});
      return envelope(Json{{"acknowledged", true}});
    }
  }
  return handler(body);
}

std::vector<RecordedRequest> FakeBridge::polls(const std::string& queue) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests(kPoll)) {
    // An empty queue name selects the polls of all queues.
    if (queue.empty() || r.param("queue") == queue) out.push_back(std::move(r));
  }
  return out;
}

std::vector<Json> FakeBridge::bodies(const char* path) const {
  std::vector<Json> out;
  for (const auto& r : server_->requests(path)) out.push_back(parsedBody(r));
  return out;
}

std::vector<Json> FakeBridge::leaseCalls() const { return bodies(kLease); }
std::vector<Json> FakeBridge::results() const { return bodies(kResult); }
std::vector<Json> FakeBridge::heartbeats() const { return bodies(kHeartbeat); }

}  // namespace vantrel::testing

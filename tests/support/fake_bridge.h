// A fake bridge service on a FakeServer, for tests of everything that talks
// to the bridge service.
//
// Default behaviour, each part replaceable:
// - Every call must carry "Authorization: Bearer <token>"; otherwise 401
//   with an envelope {code 401, msg "unauthorized"}.
// - GET /api/bridge/comfy/poll?queue=Q hands out the requests enqueued for
//   Q, in order, one per poll; an empty queue holds the poll up to
//   pollHold (20 ms unless set) and then answers `request` null, so a
//   worker polling in a loop does not spin.
// - The clean-up handshake: a poll naming cleanupRequestId and
//   cleanupLeaseToken gets cleanupAcknowledged true when this fake has
//   acknowledged a result with that requestId and leaseToken (or as
//   setCleanupPolicy decides).
// - POST /api/bridge/comfy/lease is accepted with an expiry leaseDuration
//   (60 s unless set) ahead, unless the lease was revoked or the token is
//   not the one handed out with the request: then 409.
// - POST /api/bridge/comfy/result is acknowledged, with the same 409 rule.
// - POST /api/bridge/comfy/heartbeat answers code 0.
// One-shot replies queued on server() for a path take precedence over all
// of this (server().queue("POST", FakeBridge::kLease, ...)).
//
// Thread-safety: all members may be called from any thread while the
// worker under test runs. The destructor ends held polls and stops the
// server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/options.h"
#include "bridge_envelope.h"
#include "core/json.h"
#include "fake_server.h"

namespace vantrel::testing {

class FakeBridge {
 public:
  static constexpr const char* kPoll = "/api/bridge/comfy/poll";
  static constexpr const char* kLease = "/api/bridge/comfy/lease";
  static constexpr const char* kResult = "/api/bridge/comfy/result";
  static constexpr const char* kHeartbeat = "/api/bridge/comfy/heartbeat";

  explicit FakeBridge(std::string token = "test-token");
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  FakeServer& server() { return *server_; }
  std::string url() const { return server_->url(); }
  const std::string& token() const { return token_; }
  // Options pointing at this fake with its token.
  BridgeOptions options(std::string comfy = "http://127.0.0.1:8188", std::string workflowDir = "") const;

  // --- scripting ---
  // A request object (the leased request record as JSON) for `queue`.
  void enqueue(const std::string& queue, Json request);
  void setPollHold(std::chrono::milliseconds hold);
  // Decides cleanupAcknowledged for a named item.
  void setCleanupPolicy(std::function<bool(const std::string& requestId, const std::string& leaseToken)> policy);
  void setLeaseDuration(std::chrono::milliseconds duration);
  // Later lease and result calls for this request get 409.
  void revokeLease(const std::string& requestId);
  // Replace the default lease / result / heartbeat answers. The handler
  // gets the parsed request body (null when it was not JSON).
  void setLeaseHandler(std::function<Reply(const Json& body)> handler);
  void setResultHandler(std::function<Reply(const Json& body)> handler);
  void setHeartbeatHandler(std::function<Reply(const Json& body)> handler);

  // --- records, in arrival order ---
  std::vector<RecordedRequest> polls(const std::string& queue = "") const;
  std::vector<Json> leaseCalls() const;  // parsed bodies
  std::vector<Json> results() const;
  std::vector<Json> heartbeats() const;
  // Waits until at least n calls of that path were received.
  bool waitFor(const char* path, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return server_->waitFor(path, n, timeout);
  }

 private:
  bool authorized(const RecordedRequest& r) const;
  Reply poll(const RecordedRequest& r);
  Reply lease(const Json& body);
  Reply result(const Json& body);
  bool leaseRevokedLocked(const Json& body) const;
  std::vector<Json> bodies(const char* path) const;

  std::string token_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, std::deque<Json>> queues_;
  std::map<std::string, std::string> handedOutTokens_;  // requestId -> lease token
  std::set<std::string> revoked_;
  std::set<std::pair<std::string, std::string>> acknowledged_;  // requestId, leaseToken
  std::chrono::milliseconds pollHold_{20};
  std::chrono::milliseconds leaseDuration_{60'000};
  std::function<bool(const std::string&, const std::string&)> cleanupPolicy_;
  std::function<Reply(const Json&)> leaseHandler_;
  std::function<Reply(const Json&)> resultHandler_;
  std::function<Reply(const Json&)> heartbeatHandler_;

  // Last member: stopped first, while the state above is still alive.
  std::unique_ptr<FakeServer> server_;
};

}  // namespace vantrel::testing

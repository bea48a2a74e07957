/*
 * Keeps the bridge's requests in memory and takes each one from the queue through leases and a
 * result to clean-up. A worker's poll() picks the oldest available request and gives it a new
 * token; lease() and result() then accept only that token, and cleanUp() only the token the result
 * was taken under. Operator calls such as enqueue(), expire() and show() work on the same records.
 * The public calls lock mu_ themselves, while the private helpers expect it to be held already.
 * addEvent() logs what happened and wakes parked polls and event readers through changed_.
 */
#include "bridge_state.h"

#include <algorithm>
#include <map>

#include "core/format.h"
#include "core/time.h"
#include "platform/crypto.h"

namespace vantrel::devbridge {

namespace {

// Held means that a worker was given the request, not that its lease is still valid. A lapsed
// lease leaves the state text as it was until the next lease, so callers compare leaseExpiresAt as
// well.
bool isHeldState(const std::string& state) {
  return state == "leased" || state == "submitting" || state == "submitted";
}

// Either spelling of the key is read, promptId first, so recordCheckpoint() sees the same prompt
// whichever form the worker sends.
std::string checkpointPromptId(const JsonMap& checkpoint) {
  return firstNonEmpty({stringValue(checkpoint, "promptId"), stringValue(checkpoint, "prompt_id")});
}

// Compares the serialized texts. A value that cannot be written equals nothing, not even itself,
// so result() would count such a body as a conflict and heartbeat() as a change.
bool sameJSON(const Json& a, const Json& b) {
  auto left = writeJSON(a);
  auto right = writeJSON(b);
  return left && right && *left == *right;
}

Answer refused(int status, std::string message) { return Answer{status, nullptr, std::move(message)}; }

// What a progress display wants to know about a result body.
Json resultDetail(const JsonMap& body) {
  // Images shrink to their URLs and fields to their number, while the full body stays in
  // resultBody. A result with two images and five fields gives a list of two URLs and the number
  // 5.
  Json detail = Json::object();
  detail["status"] = stringValue(body, "status");
  if (std::string error = stringValue(body, "error"); !error.empty()) detail["error"] = error;
  const Json* result = member(body, "result");
  if (result == nullptr || !result->is_object()) return detail;
  if (const Json* images = member(*result, "images"); images != nullptr && images->is_array()) {
    Json urls = Json::array();
    for (const Json& image : *images) urls.push_back(stringValue(image, "url"));
    detail["images"] = urls;
  }
  for (const char* key : {"video", "audio"}) {
    if (const Json* entry = member(*result, key); entry != nullptr) detail[key] = stringValue(*entry, "url");
  }
  if (const Json* fields = member(*result, "fields"); fields != nullptr && fields->is_array()) {
    detail["fields"] = fields->size();
  }
  return detail;
}

}  // namespace

std::string timeText(std::chrono::system_clock::time_point tp) { return Time::fromSystem(tp).format(); }

DevBridge::DevBridge(Settings settings) : settings_(settings) {}

// The function in the settings wins whenever it is set. leaseTo() and lease() call this with mu_
// held, so that function must not call back into the bridge: the mutex is not recursive.
std::chrono::milliseconds DevBridge::leaseDurationOf(const std::string& requestId) const {
  return settings_.leaseDurationOf ? settings_.leaseDurationOf(requestId) : settings_.leaseDuration;
}

bool DevBridge::leaseRunning(const Request& r, SystemClock::time_point now) const {
  return isHeldState(r.state) && !finished(r) && now < r.leaseExpiresAt;
}

DevBridge::Request* DevBridge::find(const std::string& id) {
  for (Request& r : requests_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const DevBridge::Request* DevBridge::find(const std::string& id) const {
  for (const Request& r : requests_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Requests are stored in the order they were added, so the first match is the oldest. A request
// whose lease lapsed keeps its place and is therefore handed out before newer queued ones.
DevBridge::Request* DevBridge::nextAvailable(const std::string& queue, SystemClock::time_point now) {
  for (Request& r : requests_) {
    if (r.kind != queue || finished(r) || r.state == "cleaned-up") continue;
    if (r.state == "queued" || (isHeldState(r.state) && now >= r.leaseExpiresAt)) return &r;
  }
  return nullptr;
}

std::optional<DevBridge::SystemClock::time_point> DevBridge::nextExpiry() const {
  std::optional<SystemClock::time_point> earliest;
  for (const Request& r : requests_) {
    if (!isHeldState(r.state) || finished(r)) continue;
    if (!earliest || r.leaseExpiresAt < *earliest) earliest = r.leaseExpiresAt;
  }
  return earliest;
}

Json DevBridge::leaseTo(Request& r, SystemClock::time_point now) {
  bool again = r.leases > 0;
  // nextAvailable() offers a request a second time only after its lease lapsed, so an earlier
  // lease means there is an expiry to log. This has to happen before the old token and expiry time
  // are overwritten below.
  if (again) {
    addEvent(r.id, "expired", Json{{"leaseToken", r.leaseToken}, {"leaseExpiresAt", timeText(r.leaseExpiresAt)}});
  }
  // From here on the previous holder's token no longer matches, and its updates and results are
  // refused.
  r.leaseToken = platform::randomID();
  r.leaseExpiresAt = now + leaseDurationOf(r.id);
  ++r.leases;
  // A new lease resumes where the last checkpoint left off. If the earlier holder reported
  // "submitted", the state becomes "submitted" again and not "leased"; with no checkpoint, or one
  // in another state, it becomes "leased".
  std::string checkpointState = stringValue(r.checkpoint, "state");
  r.state = (checkpointState == "submitting" || checkpointState == "submitted") ? checkpointState : "leased";

  Json request = Json::object();
  request["id"] = r.id;
  request["kind"] = r.kind;
  request["taskId"] = format("task-{}", r.number);
  request["bridgeId"] = "vantrel-devbridge";
  request["payload"] = r.payload;
  request["leaseToken"] = r.leaseToken;
  request["leaseExpiresAt"] = timeText(r.leaseExpiresAt);
  if (!r.checkpoint.empty()) request["checkpoint"] = r.checkpoint;

  Json detail{{"lease", r.leases}, {"leaseToken", r.leaseToken}, {"leaseExpiresAt", timeText(r.leaseExpiresAt)}};
  if (!r.checkpoint.empty()) detail["checkpoint"] = r.checkpoint;
  addEvent(r.id, "leased", detail);
  return request;
}

// Repeating a clean-up under the right token succeeds again, so a worker that missed the answer
// can simply ask once more. Each success raises the counter, but only the first sets the time and
// logs an event.
bool DevBridge::cleanUp(const std::string& requestId, const std::string& token) {
  Request* r = find(requestId);
  std::string reason;
  // The order matters: the later checks dereference r, and an accepted token exists only once a
  // result was taken.
  if (r == nullptr) {
    reason = "unknown request";
  } else if (!finished(*r)) {
    reason = "no result taken yet";
  } else if (token != r->acceptedToken) {
    reason = "the result was taken under another lease token";
  }
  if (!reason.empty()) {
    if (r != nullptr) ++r->cleanupRefusals;
    addEvent(requestId, "cleanup-refused", Json{{"reason", reason}});
    return false;
  }
  ++r->cleanups;
  if (r->state != "cleaned-up") {
    r->state = "cleaned-up";
    r->cleanedUpAt = SystemClock::now();
    addEvent(r->id, "cleaned-up", Json::object());
  }
  return true;
}

Answer DevBridge::poll(const std::string& queue, const std::string& cleanupRequestId,
                       const std::string& cleanupLeaseToken) {
  // This comes before the clean-up, so keys sent along with an unknown queue name have no effect.
  if (queue != "execute" && queue != "inspect") return refused(400, format("unknown queue: {}", queue));
  std::unique_lock lock(mu_);
  bool cleaned = false;
  // Both keys are needed; one alone is ignored. A refused clean-up does not fail the poll, which
  // goes on to look for work and reports false in cleanupAcknowledged.
  if (!cleanupRequestId.empty() && !cleanupLeaseToken.empty()) cleaned = cleanUp(cleanupRequestId, cleanupLeaseToken);

  // The poll wait runs on the steady clock, so setting the system time does not stretch or cut it.
  // Lease expiries are system times because they are sent out as text.
  auto deadline = std::chrono::steady_clock::now() + settings_.pollWait;
  Json request = nullptr;
  // Counted so that a test can wait for a stopped worker's polls to end:
  // until then a new request may be leased to a poll nobody reads.
  ++pollsInProgress_;
  for (;;) {
    auto now = SystemClock::now();
    // The search comes before the stop and deadline checks, so even with a poll wait of zero an
    // available request is handed out.
    if (Request* r = nextAvailable(queue, now)) {
      request = leaseTo(*r, now);
      break;
    }
    auto steadyNow = std::chrono::steady_clock::now();
    if (stopping_ || steadyNow >= deadline) break;
    auto wakeAt = deadline;
    if (auto expiry = nextExpiry(); expiry && *expiry > now) {
      wakeAt = std::min(wakeAt, steadyNow + (*expiry - now) + std::chrono::milliseconds(1));
    }
    // Waiting releases mu_, so any request may have changed by the time this returns. The loop
    // therefore searches again from the start, which also covers spurious wake-ups.
    changed_.wait_until(lock, wakeAt);
  }
  --pollsInProgress_;
  return Answer{200, Json{{"request", request}, {"cleanupAcknowledged", cleaned}}, ""};
}

void DevBridge::recordCheckpoint(Request& r, const JsonMap& checkpoint) {
  std::string state = stringValue(checkpoint, "state");
  std::string promptId = checkpointPromptId(checkpoint);
  r.checkpoint = checkpoint;
  // The stored checkpoint is replaced every time, but the history grows only when the state or
  // prompt id differs from the last entry. Submitting, then submitted twice with the same prompt
  // id, gives two entries and two events.
  bool changed = r.checkpoints.empty() || r.checkpoints.back().state != state ||
                 r.checkpoints.back().promptId != promptId;
  if (changed) {
    r.checkpoints.push_back({state, promptId, SystemClock::now()});
    addEvent(r.id, "checkpoint", checkpoint);
  }
  if (!finished(r) && (state == "submitting" || state == "submitted")) r.state = state;
}

Answer DevBridge::lease(const JsonMap& body) {
  std::string id = stringValue(body, "requestId");
  std::string token = stringValue(body, "leaseToken");
  std::lock_guard lock(mu_);
  Request* r = find(id);
  if (r == nullptr) return refused(404, format("request not found: {}", id));
  // A request that was never leased has an empty token, so without the first test an update with
  // no token would match it.
  if (token.empty() || token != r->leaseToken) {
    ++r->leaseRefusals;
    addEvent(r->id, "lease-refused", Json{{"leaseToken", token}});
    return refused(409, "lease token is no longer current");
  }
  auto now = SystemClock::now();
  // With a result taken there is nothing left to hold. The worker still hears "accepted", but the
  // expiry, the update counter and the checkpoint stay as they are.
  if (finished(*r)) {
    return Answer{200, Json{{"accepted", true}, {"leaseExpiresAt", timeText(r->leaseExpiresAt)}}, ""};
  }
  ++r->leaseUpdates;
  // A holder whose lease ran out is still the holder until someone else
  // leases the request, so a late update under the current token is taken.
  r->leaseExpiresAt = now + leaseDurationOf(r->id);
  const Json* checkpoint = member(body, "checkpoint");
  size_t seenBefore = r->checkpoints.size();
  if (checkpoint != nullptr && checkpoint->is_object() && !checkpoint->empty()) recordCheckpoint(*r, *checkpoint);
  // recordCheckpoint() logs its own event for a new checkpoint. An unchanged history means it
  // logged none, so the update is logged as a plain renewal.
  if (r->checkpoints.size() == seenBefore) {
    addEvent(r->id, "lease-renewed", Json{{"leaseExpiresAt", timeText(r->leaseExpiresAt)}});
  }
  changed_.notify_all();
  return Answer{200, Json{{"accepted", true}, {"leaseExpiresAt", timeText(r->leaseExpiresAt)}}, ""};
}

Answer DevBridge::result(const JsonMap& body) {
  std::string id = stringValue(body, "requestId");
  std::string token = stringValue(body, "leaseToken");
  std::lock_guard lock(mu_);
  Request* r = find(id);
  if (r == nullptr) return refused(404, format("request not found: {}", id));
  // Only the token counts here, not the expiry: a result that comes after the lease ran out is
  // still taken as long as nobody else has leased the request.
  if (token.empty() || token != r->leaseToken) {
    ++r->resultsRefused;
    addEvent(r->id, "result-refused", Json{{"leaseToken", token}});
    return refused(409, "lease token is no longer current");
  }
  ++r->resultPosts;
  if (!r->resultBody) {
    r->resultBody = body;
    r->resultsAccepted = 1;
    // Kept for cleanUp(). A request with a result is never leased again, so this stays equal to
    // its lease token.
    r->acceptedToken = token;
    r->acceptedAt = SystemClock::now();
    // Any other status, a missing one included, counts as failed.
    r->state = stringValue(body, "status") == "succeeded" ? "succeeded" : "failed";
    addEvent(r->id, "result", resultDetail(body));
  } else if (sameJSON(body, *r->resultBody)) {
    ++r->redeliveries;
    addEvent(r->id, "result-redelivered", Json::object());
  } else {
    // Keep the first result; a second, different one means the request was
    // worked on twice, which is what crash tests look for.
    ++r->conflictingResults;
    addEvent(r->id, "result-conflict", resultDetail(body));
  }
  changed_.notify_all();
  return Answer{200, Json{{"acknowledged", true}}, ""};
}

Answer DevBridge::heartbeat(const JsonMap& body) {
  std::lock_guard lock(mu_);
  ++heartbeats_;
  // Only the first heartbeat and those with a different body become events, which keeps regular
  // identical ones out of the list. The count and the time of receipt are updated either way.
  bool changed = heartbeats_ == 1 || !sameJSON(body, heartbeat_);
  heartbeat_ = body;
  heartbeatAt_ = SystemClock::now();
  if (changed) {
    Json detail = Json::object();
    if (const Json* caps = member(body, "capabilities"); caps != nullptr && caps->is_object()) {
      if (const Json* online = member(*caps, "comfyOnline")) detail["comfyOnline"] = *online;
      if (const Json* workflows = member(*caps, "workflows"); workflows != nullptr && workflows->is_array()) {
        detail["workflows"] = workflows->size();
      }
    }
    addEvent("", "heartbeat", detail);
  }
  return Answer{200, nullptr, ""};
}

Result<std::string> DevBridge::enqueue(const std::string& kind, const JsonMap& payload) {
  if (kind != "execute" && kind != "inspect") return fail(format("kind must be execute or inspect, not {}", kind));
  if (!payload.is_object()) return fail("payload must be a JSON object");
  std::lock_guard lock(mu_);
  Request r;
  r.id = platform::randomID();
  r.kind = kind;
  r.number = nextNumber_++;
  r.payload = payload;
  r.createdAt = SystemClock::now();
  requests_.push_back(std::move(r));
  // r was moved from, so the id is read from the stored request from here on.
  addEvent(requests_.back().id, "queued", Json{{"kind", kind}});
  changed_.notify_all();
  return requests_.back().id;
}

Json DevBridge::summary(const Request& r, SystemClock::time_point now) const {
  Json s = Json::object();
  s["id"] = r.id;
  s["kind"] = r.kind;
  s["number"] = r.number;
  s["state"] = r.state;
  s["acknowledged"] = finished(r);
  // Worked out on each call, because nothing rewrites the state when a lease lapses.
  s["leaseExpired"] = isHeldState(r.state) && !finished(r) && now >= r.leaseExpiresAt;
  s["createdAt"] = timeText(r.createdAt);
  s["leases"] = r.leases;
  s["leaseUpdates"] = r.leaseUpdates;
  s["leaseRefusals"] = r.leaseRefusals;
  s["checkpoint"] = r.checkpoint.empty() ? Json::object() : r.checkpoint;
  s["resultPosts"] = r.resultPosts;
  s["resultsAccepted"] = r.resultsAccepted;
  s["resultsRefused"] = r.resultsRefused;
  s["redeliveries"] = r.redeliveries;
  s["conflictingResults"] = r.conflictingResults;
  s["resultStatus"] = r.resultBody ? stringValue(*r.resultBody, "status") : "";
  s["cleanups"] = r.cleanups;
  return s;
}

Json DevBridge::list() const {
  std::lock_guard lock(mu_);
  auto now = SystemClock::now();
  Json all = Json::array();
  for (const Request& r : requests_) all.push_back(summary(r, now));
  return Json{{"requests", all}};
}

std::optional<Json> DevBridge::show(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Request* r = find(id);
  if (r == nullptr) return std::nullopt;
  Json full = summary(*r, SystemClock::now());
  full["payload"] = r->payload;
  full["leaseToken"] = r->leaseToken;
  // Times that have not been set yet are shown as null here and below, since a default time point
  // would read as a real date.
  full["leaseExpiresAt"] = r->leases > 0 ? Json(timeText(r->leaseExpiresAt)) : Json(nullptr);
  Json seen = Json::array();
  for (const CheckpointSeen& c : r->checkpoints) {
    seen.push_back(Json{{"state", c.state}, {"promptId", c.promptId}, {"at", timeText(c.at)}});
  }
  full["checkpoints"] = seen;
  full["result"] = r->resultBody ? *r->resultBody : Json(nullptr);
  full["acceptedToken"] = r->acceptedToken;
  full["acceptedAt"] = r->resultBody ? Json(timeText(r->acceptedAt)) : Json(nullptr);
  full["cleanupRefusals"] = r->cleanupRefusals;
  full["cleanedUpAt"] = r->state == "cleaned-up" ? Json(timeText(r->cleanedUpAt)) : Json(nullptr);
  return full;
}

bool DevBridge::expire(const std::string& id) {
  std::lock_guard lock(mu_);
  Request* r = find(id);
  if (r == nullptr) return false;
  if (isHeldState(r->state) && !finished(*r)) {
    // One millisecond in the past makes the lease count as lapsed at once. The token stays valid
    // until another poll leases the request, so the holder can still renew before that.
    r->leaseExpiresAt = SystemClock::now() - std::chrono::milliseconds(1);
    addEvent(r->id, "expired-by-operator", Json::object());
    changed_.notify_all();
  }
  return true;
}

Json DevBridge::lastHeartbeat() const {
  std::lock_guard lock(mu_);
  if (heartbeats_ == 0) return nullptr;
  return Json{{"count", heartbeats_}, {"receivedAt", timeText(heartbeatAt_)}, {"body", heartbeat_}};
}

Json DevBridge::events(std::uint64_t since, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Sequence numbers start at 1 and have no gaps, so a list no longer than `since` holds nothing
  // new for the caller.
  while (events_.size() <= since && !stopping_) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  Json list = Json::array();
  // `since` doubles as the index of the first unseen event: with 3 it starts at events_[3], whose
  // number is 4. A value beyond the end is capped and gives an empty list.
  for (size_t i = std::min<size_t>(since, events_.size()); i < events_.size(); ++i) list.push_back(events_[i]);
  return Json{{"events", list}, {"next", events_.size()}};
}

Json DevBridge::totals() const {
  std::lock_guard lock(mu_);
  int leases = 0, posts = 0, accepted = 0, refusedResults = 0, redelivered = 0, conflicts = 0, cleanups = 0;
  std::map<std::string, int> byState;
  for (const Request& r : requests_) {
    leases += r.leases;
    posts += r.resultPosts;
    accepted += r.resultsAccepted;
    refusedResults += r.resultsRefused;
    redelivered += r.redeliveries;
    conflicts += r.conflictingResults;
    cleanups += r.cleanups;
    ++byState[r.state];
  }
  return Json{{"requests", requests_.size()}, {"leases", leases},
              {"resultPosts", posts},           {"resultsAccepted", accepted},
              {"resultsRefused", refusedResults}, {"redeliveries", redelivered},
              {"conflictingResults", conflicts}, {"cleanups", cleanups},
              {"heartbeats", heartbeats_},       {"pollsInProgress", pollsInProgress_},
              {"byState", byState}};
}

void DevBridge::stop() {
  std::lock_guard lock(mu_);
  // Set under mu_, so a waiter cannot test the flag and then miss the notification before it
  // starts to wait. Nothing clears it again.
  stopping_ = true;
  changed_.notify_all();
}

// The caller must hold mu_. The kind stays empty when no request has this id, as with heartbeats
// and clean-ups of unknown requests.
void DevBridge::addEvent(const std::string& requestId, const std::string& type, Json detail) {
  std::string kind;
  if (const Request* r = find(requestId)) kind = r->kind;
  events_.push_back(Json{{"seq", events_.size() + 1},
                         {"at", timeText(SystemClock::now())},
                         {"requestId", requestId},
                         {"kind", kind},
                         {"type", type},
                         {"detail", std::move(detail)}});
  changed_.notify_all();
}

}  // namespace vantrel::devbridge

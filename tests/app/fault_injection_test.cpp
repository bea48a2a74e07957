// Kill -9 fault injection against the real binary.
//
// A stateful bridge service and a stateful ComfyUI (both in this test, on
// FakeServers) keep many execute requests flowing through one worker while
// each round ends the worker with SIGKILL at one chosen moment of a
// request's life: right after a lease, at the lease confirmation, around the
// "submitting" and "submitted" checkpoints, around /prompt, during the
// history wait, right after the history shows the result, around the result
// delivery and around the clean-up handshake, or at a random time. The
// kill happens inside the fake's handler (before its answer goes out) or
// shortly after the answer. The worker is restarted without arguments; the
// bridge hands expired leases out again with the last checkpoint it
// accepted.
//
// ComfyUI takes the prompt id the worker chooses, as current ComfyUI does,
// except in rounds where it behaves like an older one and answers its own.
// In some rounds it also restarts while the worker waits for a history
// entry, forgetting its queue and history.
//
// At the end every request must have reached ComfyUI at most once and had
// exactly one result accepted: succeeded; failed as lost by ComfyUI, only
// for a prompt a restart forgot; or failed as an interrupted submission,
// only when the kill fell between the posting mark and ComfyUI receiving
// the prompt (the prompt never arrived) or when ComfyUI had answered with
// its own id. The store must hold no job record and no outbox item.
//
// The worker runs with its real intervals, so the design keeps those out of
// the critical path: leases are short (re-leases come quickly), the outbox
// is woken by a stored result, and the bridge holds empty polls briefly.
//
// By default 80 rounds, or fewer when 100 s of rounds have passed (CI);
// VANTREL_FAULT_ROUNDS=N runs exactly N rounds however long they take, and
// VANTREL_FAULT_SEED repeats the random choices of an earlier run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "platform/crypto.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/fake_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VANTREL_BINARY_DIR "/vantrel";
const std::string kInterrupted = "Bridge 在提交 ComfyUI 任务期间中断；为避免重复提交，任务已终止";
const std::string kLostByComfy = "ComfyUI 丢失了任务";
constexpr auto kLease = 5s;
// Noticing that ComfyUI lost a prompt takes two queue checks 5 s apart, and
// the worker renews a lease only every 30 s: requests whose prompt a
// ComfyUI restart forgot get leases long enough for that.
constexpr auto kLongLease = 20s;

// Where a round's kill lands. "Before" kills happen inside the handler,
// before the answer leaves; "After" kills follow the answer after a short
// random delay.
enum class Point {
  AfterLease,             // poll handed out a request
  AtConfirmation,         // lease confirmation (no checkpoint) arrived
  SubmittingUnaccepted,   // "submitting" arrived, not taken
  SubmittingAccepted,     // "submitting" taken, answer not sent
  AfterSubmitting,        // "submitting" answered
  PromptUnanswered,       // /prompt taken, answer not sent
  AfterPrompt,            // /prompt answered
  SubmittedUnanswered,    // "submitted" arrived (taken or not)
  HistoryWait,            // a history query answered "not yet"
  AfterHistoryDone,       // the history showed the result
  ResultUnaccepted,       // result arrived, not taken
  ResultAccepted,         // result taken, answer not sent
  AfterResult,            // result answered
  CleanupUnanswered,      // a poll named an acknowledged item
  Random,                 // no event: a random moment after start-up
  Count
};

const char* pointName(Point p) {
  static const char* const names[] = {
      "after-lease",      "confirmation",        "submitting-unaccepted", "submitting-accepted", "after-submitting",
      "prompt-unanswered", "after-prompt",       "submitted-unanswered",  "history-wait",        "after-history-done",
      "result-unaccepted", "result-accepted",    "after-result",          "cleanup-unanswered",  "random"};
  return names[static_cast<int>(p)];
}

// Kills the current worker at the armed point. Handlers call reach(); a
// point reached while armed fires once.
class KillSwitch {
 public:
  void arm(Point point, pid_t pid) {
    std::lock_guard lock(mu_);
    armed_ = point;
    pid_ = pid;
    fired_ = false;
    killAt_.reset();
  }
  // Forgets the process; after this no handler can signal its pid.
  void disarm() {
    std::lock_guard lock(mu_);
    pid_ = -1;
    armed_.reset();
  }
  // A "before" point: true when the worker was killed and is gone.
  bool killNow(Point point) {
    std::lock_guard lock(mu_);
    if (!matchLocked(point)) return false;
    ::kill(pid_, SIGKILL);
    waitDeadLocked();
    return true;
  }
  // An "after" point: the main thread kills once `delay` has passed.
  void killLater(Point point, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    if (!matchLocked(point)) return;
    killAt_ = Clock::now() + delay;
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Runs a kill that a handler scheduled, when it is due; true once done.
  bool runScheduled() {
    std::unique_lock lock(mu_);
    if (!killAt_) return false;
    cv_.wait_until(lock, *killAt_, [] { return false; });
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    killAt_.reset();
    return true;
  }
  void killAnyway() {
    std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

 private:
  bool matchLocked(Point point) {
    if (!armed_ || *armed_ != point || fired_ || pid_ <= 0) return false;
    fired_ = true;
    return true;
  }
  // SIGKILL is asynchronous: wait until the process is a zombie so that the
  // answer about to be sent can no longer reach it.
  void waitDeadLocked() const {
    const auto deadline = Clock::now() + 5s;
    const std::string statPath = "/proc/" + std::to_string(pid_) + "/stat";
    while (Clock::now() < deadline) {
      std::ifstream in(statPath);
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = stat.rfind(')');
      if (!in || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Point> armed_;
  pid_t pid_ = -1;
  bool fired_ = false;
  std::optional<Clock::time_point> killAt_;
};

struct Random {
  explicit Random(unsigned seed) : engine(seed) {}
  int below(int n) {
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int>(0, n - 1)(engine);
  }
  std::chrono::milliseconds millis(int from, int to) {
    std::lock_guard lock(mu);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(engine));
  }
  std::mutex mu;
  std::mt19937 engine;
};

std::string timeText(std::chrono::system_clock::time_point tp) { return Time::fromSystem(tp).format(); }

// The bridge service as the worker relies on it, with per-request books.
class Bridge {
 public:
  Bridge(KillSwitch& kills, Random& random) : kills_(kills), random_(random) {
    server_.route("GET", "/api/bridge/comfy/poll", [this](const RecordedRequest& r) { return poll(r); });
    server_.route("POST", "/api/bridge/comfy/lease", [this](const RecordedRequest& r) { return lease(r); });
    server_.route("POST", "/api/bridge/comfy/result", [this](const RecordedRequest& r) { return result(r); });
    server_.reply("POST", "/api/bridge/comfy/heartbeat", Reply::json(R"({"code":0,"data":{}})"));
  }

  std::string url() const { return server_.url(); }

  // Which requests get kLongLease instead of kLease.
  void setLongLease(std::function<bool(const std::string& requestId)> longLease) {
    std::lock_guard lock(mu_);
    longLease_ = std::move(longLease);
  }

  std::string enqueue() {
    std::lock_guard lock(mu_);
    Request r;
    r.id = "req" + std::to_string(requests_.size() + 1) + "x" + std::to_string(random_.below(1'000'000));
    const std::string marker = "fault-" + r.id;
    r.payload = Json{{"prompt", marker},
                     {"workflowJson",
                      {{"6", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", marker}}}}},
                       {"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", marker}}}}}}}};
    requests_.push_back(r);
    return r.id;
  }

  std::size_t unleased() {
    std::lock_guard lock(mu_);
    return std::count_if(requests_.begin(), requests_.end(), [](const Request& r) { return r.leases == 0; });
  }
  // Whether a request the predicate names still waits for its result.
  bool anyUnfinished(const std::function<bool(const std::string&)>& which) {
    std::lock_guard lock(mu_);
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const Request& r) { return r.accepted == 0 && which(r.id); });
  }
  bool allCleanedUp() {
    std::lock_guard lock(mu_);
    return std::all_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.cleanedUp; });
  }

  struct Summary {
    std::string id;
    int leases = 0;
    int accepted = 0;
    int redeliveries = 0;
    bool cleanedUp = false;
    std::string status;
    std::string error;
    std::set<std::string> states;
  };
  std::vector<Summary> summaries() {
    std::lock_guard lock(mu_);
    std::vector<Summary> out;
    for (const Request& r : requests_) {
      out.push_back({r.id, r.leases, r.accepted, r.redeliveries, r.cleanedUp, stringValue(r.body, "status"),
                     stringValue(r.body, "error"), r.states});
    }
    return out;
  }

 private:
  struct Request {
    std::string id;
    Json payload;
    int leases = 0;
    std::string token;
    std::chrono::system_clock::time_point expires;
    Json checkpoint = Json::object();
    std::set<std::string> states;
    int accepted = 0;
    int redeliveries = 0;
    std::string acceptedToken;
    Json body;
    bool cleanedUp = false;
  };

  std::chrono::seconds leaseFor(const std::string& requestId) const {
    return longLease_ && longLease_(requestId) ? kLongLease : kLease;
  }

  static Reply envelope(const Json& data) {
    Json e{{"code", 0}, {"data", data}};
    return Reply::json(*writeJSON(e));
  }
  static Reply conflict() { return Reply::json(R"({"code":409,"msg":"lease replaced"})", 409); }

  Request* findLocked(const std::string& id) {
    for (Request& r : requests_) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  Reply poll(const RecordedRequest& r) {
    if (r.param("queue") != "execute") {
      server_.sleep(200ms);
      return envelope(Json{{"request", nullptr}});
    }
    Json data = Json::object();
    if (r.hasParam("cleanupRequestId")) {
      bool ack = false;
      {
        std::lock_guard lock(mu_);
        Request* req = findLocked(r.param("cleanupRequestId"));
        ack = req != nullptr && req->accepted > 0 && req->acceptedToken == r.param("cleanupLeaseToken");
        if (ack) req->cleanedUp = true;
      }
      if (ack && kills_.killNow(Point::CleanupUnanswered)) return envelope(Json{{"cleanupAcknowledged", true}});
      data["cleanupAcknowledged"] = ack;
    }
    std::optional<Json> leased = leaseNext();
    if (!leased) {
      server_.sleep(100ms);
      data["request"] = nullptr;
      return envelope(data);
    }
    data["request"] = *leased;
    kills_.killLater(Point::AfterLease, random_.millis(0, 30));
    return envelope(data);
  }

  std::optional<Json> leaseNext() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::system_clock::now();
    for (Request& r : requests_) {
      if (r.accepted > 0 || (r.leases > 0 && now < r.expires)) continue;
      r.leases++;
      r.token = platform::randomID();
      r.expires = now + leaseFor(r.id);
      Json out{{"id", r.id}, {"kind", "execute"}, {"payload", r.payload}, {"leaseToken", r.token}};
      // Half the leases come without an expiry, so the worker confirms them.
      if (random_.below(2) == 0) out["leaseExpiresAt"] = timeText(r.expires);
      if (!r.checkpoint.empty()) out["checkpoint"] = r.checkpoint;
      return out;
    }
    return std::nullopt;
  }

  Reply lease(const RecordedRequest& r) {
    Json body = parseJSON(r.body).value_or(Json());
    const std::string id = stringValue(body, "requestId");
    const Json* checkpoint = member(body, "checkpoint");
    const std::string state = checkpoint ? stringValue(*checkpoint, "state") : "";
    {
      std::lock_guard lock(mu_);
      Request* req = findLocked(id);
      if (req == nullptr) return Reply::json(R"({"code":404,"msg":"no such request"})", 404);
      if (req->accepted > 0 || req->token != stringValue(body, "leaseToken")) return conflict();
    }
    if (state.empty() && kills_.killNow(Point::AtConfirmation)) return conflict();
    if (state == "submitting" && kills_.killNow(Point::SubmittingUnaccepted)) return conflict();
    // A "submitted" checkpoint is taken or not, at random, before the kill.
    bool takeSubmitted = random_.below(2) == 0;
    if (state == "submitted" && !takeSubmitted && kills_.killNow(Point::SubmittedUnanswered)) return conflict();
    std::string expires;
    {
      std::lock_guard lock(mu_);
      Request* req = findLocked(id);
      if (req->accepted > 0 || req->token != stringValue(body, "leaseToken")) return conflict();
      if (checkpoint && checkpoint->is_object() && !checkpoint->empty()) {
        req->checkpoint = *checkpoint;
        req->states.insert(state);
      }
      req->expires = std::chrono::system_clock::now() + leaseFor(id);
      expires = timeText(req->expires);
    }
    Reply answer = envelope(Json{{"accepted", true}, {"leaseExpiresAt", expires}});
    if (state == "submitting") {
      if (kills_.killNow(Point::SubmittingAccepted)) return answer;
      kills_.killLater(Point::AfterSubmitting, random_.millis(0, 5));
    }
    if (state == "submitted" && takeSubmitted) kills_.killNow(Point::SubmittedUnanswered);
    return answer;
  }

  Reply result(const RecordedRequest& r) {
    Json body = parseJSON(r.body).value_or(Json());
    const std::string id = stringValue(body, "requestId");
    const std::string token = stringValue(body, "leaseToken");
    {
      std::lock_guard lock(mu_);
      Request* req = findLocked(id);
      if (req == nullptr) return Reply::json(R"({"code":404,"msg":"no such request"})", 404);
      if (req->accepted > 0) {
        if (req->acceptedToken != token) return conflict();
        req->redeliveries++;
        return envelope(Json{{"acknowledged", true}});
      }
      if (req->token != token) return conflict();
    }
    if (kills_.killNow(Point::ResultUnaccepted)) return conflict();
    {
      std::lock_guard lock(mu_);
      Request* req = findLocked(id);
      if (req->accepted == 0 && req->token == token) {
        req->accepted++;
        req->acceptedToken = token;
        req->body = body;
      } else if (req->acceptedToken != token) {
        return conflict();
      }
    }
    Reply answer = envelope(Json{{"acknowledged", true}});
    if (kills_.killNow(Point::ResultAccepted)) return answer;
    kills_.killLater(Point::AfterResult, random_.millis(0, 5));
    return answer;
  }

  KillSwitch& kills_;
  Random& random_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::function<bool(const std::string&)> longLease_;
  FakeServer server_;  // last: stopped before the state above goes
};

// ComfyUI as far as the worker's run needs it: prompts counted by request,
// each finishing after zero to two "not yet" history answers (two in a
// round with a restart, which comes with the first of them).
class Comfy {
 public:
  Comfy(KillSwitch& kills, Random& random) : kills_(kills), random_(random) {
    server_.reply("GET", "/system_stats", Reply::json("{}"));
    server_.reply("GET", "/object_info", Reply::json("{}"));
    server_.route("POST", "/prompt", [this](const RecordedRequest& r) { return prompt(r); });
    server_.route("GET", "/history/*", [this](const RecordedRequest& r) { return history(r); });
    server_.route("GET", "/queue", [this](const RecordedRequest&) { return queue(); });
  }

  std::string url() const { return server_.url(); }
  int promptsOf(const std::string& requestId) {
    std::lock_guard lock(mu_);
    return promptsByRequest_.count(requestId) ? promptsByRequest_[requestId] : 0;
  }
  bool forgotten(const std::string& requestId) {
    std::lock_guard lock(mu_);
    return forgottenRequests_.count(requestId) > 0;
  }
  bool answeredOwnId(const std::string& requestId) {
    std::lock_guard lock(mu_);
    return ownIdRequests_.count(requestId) > 0;
  }

  // How this ComfyUI behaves until the next call.
  void setRound(bool ignoresPromptId, bool restarts) {
    std::lock_guard lock(mu_);
    ignoresPromptId_ = ignoresPromptId;
    restartPending_ = restarts;
  }
  int restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

 private:
  struct Prompt {
    std::string requestId;
    int pendingAnswers = 0;
    bool forgotten = false;
  };

  Reply prompt(const RecordedRequest& r) {
    const auto at = r.body.find("fault-");
    std::string requestId;
    if (at != std::string::npos) {
      auto end = r.body.find('"', at);
      requestId = r.body.substr(at + 6, end - at - 6);
    }
    const std::string planned = stringValue(parseJSON(r.body).value_or(Json()), "prompt_id");
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = "prompt-" + std::to_string(prompts_.size() + 1);
      if (!ignoresPromptId_ && !planned.empty()) {
        id = planned;
      } else {
        ownIdRequests_.insert(requestId);
      }
      const int roll = random_.below(10);
      prompts_[id] = Prompt{requestId, restartPending_ ? 2 : roll < 4 ? 0 : roll < 8 ? 1 : 2, false};
      promptsByRequest_[requestId]++;
    }
    Reply answer = Reply::json(*writeJSON(Json{{"prompt_id", id}, {"number", 1}, {"node_errors", Json::object()}}));
    if (kills_.killNow(Point::PromptUnanswered)) return answer;
    kills_.killLater(Point::AfterPrompt, random_.millis(0, 5));
    return answer;
  }

  // A restart forgets every prompt: queued, running and finished alike.
  void restartLocked() {
    restartPending_ = false;
    restarts_++;
    for (auto& [id, p] : prompts_) {
      if (p.forgotten) continue;
      p.forgotten = true;
      forgottenRequests_.insert(p.requestId);
    }
  }

  Reply history(const RecordedRequest& r) {
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    std::string requestId;
    {
      std::lock_guard lock(mu_);
      auto it = prompts_.find(id);
      if (it == prompts_.end() || it->second.forgotten) return Reply::json("{}");
      if (it->second.pendingAnswers > 0) {
        it->second.pendingAnswers--;
        if (restartPending_) restartLocked();
        kills_.killLater(Point::HistoryWait, random_.millis(0, 1400));
        return Reply::json("{}");
      }
      requestId = it->second.requestId;
    }
    Json images = Json::array({Json{{"filename", requestId + ".png"}, {"subfolder", ""}, {"type", "output"}}});
    Json entry{{"status", {{"status_str", "success"}, {"completed", true}}},
               {"outputs", {{"9", {{"images", images}}}}}};
    kills_.killLater(Point::AfterHistoryDone, random_.millis(0, 20));
    return Reply::json(*writeJSON(Json{{id, entry}}));
  }

  Reply queue() {
    std::lock_guard lock(mu_);
    Json running = Json::array();
    for (const auto& [id, p] : prompts_) {
      if (p.forgotten || p.pendingAnswers == 0) continue;
      running.push_back(Json::array({1, id, Json::object(), Json::object(), Json::array({"9"})}));
    }
    return Reply::json(*writeJSON(Json{{"queue_running", running}, {"queue_pending", Json::array()}}));
  }

  KillSwitch& kills_;
  Random& random_;
  std::mutex mu_;
  std::map<std::string, Prompt> prompts_;
  std::map<std::string, int> promptsByRequest_;
  std::set<std::string> forgottenRequests_;
  std::set<std::string> ownIdRequests_;
  bool ignoresPromptId_ = false;
  bool restartPending_ = false;
  int restarts_ = 0;
  FakeServer server_;
};

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

fs::path makeHome() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-fault-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made ? fs::path(made) : fs::path();
}

// Files of a store tree whose name ends in ".json" and that do not hold a
// whole JSON object.
std::vector<std::string> brokenRecords(const fs::path& root) {
  std::vector<std::string> broken;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parseJSON(text);
    if (!parsed || !parsed->is_object()) broken.push_back(it->path().string());
  }
  return broken;
}

std::size_t recordCount(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") n++;
  }
  return n;
}

// Starts the worker and arms the kill switch for it. The output port is
// fixed: a start that finds it taken by another program on this machine is
// tried again a second later rather than counted as a round.
std::unique_ptr<ChildProcess> startWorker(const std::vector<std::string>& args,
                                          const std::map<std::string, std::optional<std::string>>& env,
                                          KillSwitch& kills, std::optional<Point> point) {
  for (int attempt = 0;; ++attempt) {
    auto worker = std::make_unique<ChildProcess>(kBinary, args, env);
    if (point) kills.arm(*point, worker->pid());
    if (worker->waitForOut("outputs available", 10s) || attempt == 60) return worker;
    if (worker->wait(5s) != 1 || worker->err().find("启动 Bridge 本地结果服务失败") == std::string::npos) return worker;
    kills.disarm();
    std::this_thread::sleep_for(1s);
  }
}

TEST(FaultInjection, KilledWorkerNeitherRepeatsNorLosesARequest) {
  const bool asked = std::getenv("VANTREL_FAULT_ROUNDS") != nullptr;
  const int rounds = envNumber("VANTREL_FAULT_ROUNDS", 80);
  // Without an explicit count the test stays within CI's budget.
  const Clock::duration budget = asked ? Clock::duration(std::chrono::hours(24)) : Clock::duration(100s);
  const char* seedText = std::getenv("VANTREL_FAULT_SEED");
  const unsigned seed =
      seedText && *seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device()();
  SCOPED_TRACE("VANTREL_FAULT_SEED=" + std::to_string(seed));
  Random random(seed);
  KillSwitch kills;
  Bridge bridge(kills, random);
  Comfy comfy(kills, random);
  bridge.setLongLease([&comfy](const std::string& requestId) { return comfy.forgotten(requestId); });

  const fs::path home = makeHome();
  ASSERT_FALSE(home.empty());
  fs::create_directories(home / "wf");
  const std::map<std::string, std::optional<std::string>> env{{"LOCALAPPDATA", home.string()}};
  const std::vector<std::string> firstArgs{"--server",  bridge.url(), "--token", "fault-token",
                                           "--comfy",   comfy.url(),  "--workflow-dir", (home / "wf").string()};

  std::map<std::string, int> hits;
  std::vector<std::string> problems;
  std::string allErrors;
  const auto started = Clock::now();
  int round = 0;
  for (; round < rounds && Clock::now() - started < budget; ++round) {
    while (bridge.unleased() < 3) bridge.enqueue();
    Point point = static_cast<Point>(random.below(static_cast<int>(Point::Count)));
    // One round in five meets a ComfyUI that ignores prompt_id, one in
    // five a ComfyUI that restarts during a history wait.
    comfy.setRound(random.below(5) == 0, random.below(5) == 0);
    std::unique_ptr<ChildProcess> life =
        startWorker(round == 0 ? firstArgs : std::vector<std::string>{}, env, kills, point);
    ChildProcess& worker = *life;
    // An event point that does not come within a few seconds (say the
    // next lease is not due yet) turns into a random kill.
    auto deadline = Clock::now() + (point == Point::Random ? random.millis(300, 4000) : 6000ms);
    // A prompt that a ComfyUI restart forgot takes the worker about 6 s to
    // notice after each start; without extra time every later round would
    // kill it first and never reach a point of another request.
    if (bridge.anyUnfinished([&comfy](const std::string& id) { return comfy.forgotten(id); })) deadline += 10s;
    bool scheduled = false;
    while (worker.running() && Clock::now() < deadline) {
      if (kills.runScheduled()) {
        scheduled = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::string hit = pointName(point);
    if (!kills.fired() && !scheduled) {
      hit = point == Point::Random ? "random" : "random(" + hit + " not reached)";
      kills.killAnyway();
    }
    kills.disarm();
    worker.kill(SIGKILL);
    std::optional<int> status = worker.wait(10s);
    allErrors += worker.err();
    if (status != 128 + SIGKILL) {
      problems.push_back("round " + std::to_string(round) + ": worker ended with status " +
                         (status ? std::to_string(*status) : "none") + " before the kill: " + worker.err());
    }
    hits[hit]++;
    for (const std::string& path : brokenRecords(home)) problems.push_back("broken record " + path);
  }

  // One last life without kills drains everything.
  std::unique_ptr<ChildProcess> last = startWorker({}, env, kills, std::nullopt);
  ChildProcess& worker = *last;
  const auto drainDeadline = Clock::now() + 90s;
  while (!bridge.allCleanedUp() && Clock::now() < drainDeadline && worker.running()) std::this_thread::sleep_for(50ms);
  fs::path storeDir;
  for (const auto& entry : fs::directory_iterator(home / "Quillmere" / "vantrel-state")) storeDir = entry.path();
  // The worker forgets an item right after the bridge confirms its clean-up.
  const auto emptyDeadline = Clock::now() + 10s;
  while (Clock::now() < emptyDeadline &&
         (recordCount(storeDir / "jobs") > 0 || recordCount(storeDir / "outbox") > 0)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(worker.running()) << worker.err();
  worker.kill(SIGKILL);
  worker.wait(10s);
  allErrors += worker.err();

  comfy.setRound(false, false);
  int duplicates = 0;
  int lost = 0;
  int interrupted = 0;
  int postingWindow = 0;  // interrupted: the kill came after the posting mark, before ComfyUI had the prompt
  int lostByComfy = 0;
  for (const Bridge::Summary& s : bridge.summaries()) {
    const int prompts = comfy.promptsOf(s.id);
    if (prompts > 1 || s.accepted > 1) {
      duplicates++;
      problems.push_back(s.id + ": " + std::to_string(prompts) + " prompts, " + std::to_string(s.accepted) +
                         " accepted results");
    }
    if (s.accepted != 1 || !s.cleanedUp) {
      lost++;
      problems.push_back(s.id + ": " + std::to_string(s.accepted) + " accepted results, cleaned up " +
                         (s.cleanedUp ? "yes" : "no") + ", leases " + std::to_string(s.leases));
      continue;
    }
    if (s.status == "succeeded") {
      if (prompts != 1) problems.push_back(s.id + ": succeeded without its prompt reaching ComfyUI");
    } else if (s.status == "failed" && s.error == kInterrupted) {
      interrupted++;
      if (!s.states.count("submitting")) problems.push_back(s.id + ": interrupted without a submitting checkpoint");
      if (prompts == 0) {
        postingWindow++;
      } else if (!comfy.answeredOwnId(s.id) && !comfy.forgotten(s.id)) {
        problems.push_back(s.id + ": interrupted although ComfyUI had its prompt under the chosen id");
      }
    } else if (s.status == "failed" && s.error.starts_with(kLostByComfy)) {
      lostByComfy++;
      if (!comfy.forgotten(s.id)) problems.push_back(s.id + ": lost by ComfyUI without a restart: " + s.error);
    } else {
      problems.push_back(s.id + ": unexpected result " + s.status + " " + s.error);
    }
  }
  EXPECT_EQ(recordCount(storeDir / "jobs"), 0u);
  EXPECT_EQ(recordCount(storeDir / "outbox"), 0u);
  for (const std::string& path : brokenRecords(home)) problems.push_back("broken record " + path);
  // A record removed between a listing and its read (a clean-up racing the
  // outbox pass) is reported as unreadable, harmlessly; any other unreadable
  // record is damage.
  std::istringstream lines(allErrors);
  for (std::string line; std::getline(lines, line);) {
    const bool unreadable =
        line.find("读取恢复文件失败") != std::string::npos && line.find("No such file or directory") == std::string::npos;
    const bool damaged = line.find("恢复文件已损坏") != std::string::npos;
    if (unreadable || damaged || line.find("AddressSanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos || line.find("ThreadSanitizer") != std::string::npos) {
      problems.push_back("worker printed: " + line);
    }
  }

  std::string points;
  for (const auto& [name, count] : hits) points += (points.empty() ? "" : ",") + name + ":" + std::to_string(count);
  std::printf(
      "rounds=%d requests=%zu duplicates=%d lost=%d interrupted=%d lost_by_comfyui=%d interrupted_in_posting_window=%d "
      "comfyui_restarts=%d seconds=%lld points=%s\n",
      round, bridge.summaries().size(), duplicates, lost, interrupted, lostByComfy, postingWindow, comfy.restarts(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()),
      points.c_str());
  std::string joined;
  for (const std::string& p : problems) joined += p + "\n";
  EXPECT_TRUE(problems.empty()) << joined;
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0);
  if (problems.empty()) fs::remove_all(home);
}

// Many small job records rewritten by a process that is killed at a random
// moment: every record file left is whole and belongs to its name.
TEST(FaultInjection, KilledWriterLeavesEveryRecordWhole) {
  const fs::path home = makeHome();
  ASSERT_FALSE(home.empty());
  BridgeOptions options{"http://bridge.example", "t", "http://127.0.0.1:8188", ""};
  auto store = RecoveryStore::openAt(home, options);
  ASSERT_TRUE(store) << store.error().message();
  std::random_device seedSource;
  const unsigned seed = seedSource();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRecords = 64;
  for (int round = 0; round < 30; ++round) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (long n = 0;; ++n) {
        DurableJob job;
        job.request.id = "job-" + std::to_string(n % kRecords);
        job.request.leaseToken = "token-" + std::to_string(n);
        job.request.payload = Json{{"pad", std::string(static_cast<std::size_t>(n % 700), 'p')}};
        if (!(*store)->saveJob(job)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "job-" + std::to_string(i);
      if (!fs::exists(recoveryFilename((*store)->jobsDir(), id))) continue;
      auto job = (*store)->loadJob(id);
      ASSERT_TRUE(job) << "round " << round << " " << id << ": " << job.error().message();
      EXPECT_EQ(job->request.id, id);
      const std::string& token = job->request.leaseToken;
      ASSERT_TRUE(token.starts_with("token-")) << token;
      const long n = std::stol(token.substr(6));
      EXPECT_EQ(stringValue(job->request.payload, "pad").size(), static_cast<std::size_t>(n % 700)) << id;
    }
    EXPECT_EQ(brokenRecords(home), std::vector<std::string>()) << "round " << round;
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace vantrel

// Kill -9 fault injection against the real binary.
//
// The development bridge service (run in this process) and the shared fake
// ComfyUI, both with hooks at the moments below, keep many execute requests
// flowing through one worker while each round ends the worker with SIGKILL
// at one chosen moment of a request's life: right after a lease, at the lease confirmation, around the
// "submitting" and "submitted" checkpoints, around /prompt, during the
// history wait, right after the history shows the result, around the result
// delivery and around the clean-up handshake, or at a random time. The
// kill happens inside a hook (before the answer goes out) or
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
// for a prompt a restart forgot; failed as an interrupted submission,
// only when the kill fell between the posting mark and ComfyUI receiving
// the prompt (the prompt never arrived) or when ComfyUI had answered with
// its own id; or given up, for a request during whose runs the worker was
// killed three times. The store must hold no job record and no outbox item.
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
#include "store/store.h"
#include "support/child_process.h"
#include "support/fake_comfy.h"
#include "vantrel-devbridge/in_process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeComfy;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VANTREL_BINARY_DIR "/vantrel";
const std::string kInterrupted = "Bridge 在提交 ComfyUI 任务期间中断；为避免重复提交，任务已终止";
const std::string kLostByComfy = "ComfyUI 丢失了任务";
const std::string kGivenUp = "这个请求已让 Vantrel 3 次意外停止，已放弃执行";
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
  ResubmittingUnaccepted, // "submitting" again after a lost prompt (the withdrawal is recorded), not taken
  ResubmitUnanswered,     // the second /prompt of a request taken, answer not sent
  AfterResubmit,          // the second /prompt answered
  Random,                 // no event: a random moment after start-up
  Count
};

const char* pointName(Point p) {
  static const char* const names[] = {
      "after-lease",      "confirmation",        "submitting-unaccepted", "submitting-accepted", "after-submitting",
      "prompt-unanswered", "after-prompt",       "submitted-unanswered",  "history-wait",        "after-history-done",
      "result-unaccepted", "result-accepted",    "after-result",          "cleanup-unanswered",  "resubmitting-unaccepted",
      "resubmit-unanswered", "after-resubmit", "random"};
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

// The development bridge service, run in this process, with the kill points
// hooked around its calls. Every request carries a marker ("fault-reqN")
// in its prompt, which tells ComfyUI's side which request a prompt is for.
class Bridge {
 public:
  Bridge(KillSwitch& kills, Random& random)
      : kills_(kills),
        random_(random),
        service_(devbridge::Settings{kLease, 200ms, [this](const std::string& id) { return leaseFor(id); }},
                 "fault-token",
                 devbridge::RouteHooks{
                     [this](const std::string& call, const JsonMap& body) { return before(call, body); },
                     [this](const std::string& call, const JsonMap& body, devbridge::Answer& answer) {
                       after(call, body, answer);
                     }}) {}

  std::string url() const { return service_.url(); }
  const std::string& token() const { return service_.token(); }

  // Which requests, by marker, get kLongLease instead of kLease.
  void setLongLease(std::function<bool(const std::string& marker)> longLease) {
    std::lock_guard lock(mu_);
    longLease_ = std::move(longLease);
  }

  void enqueue() {
    std::string marker;
    {
      std::lock_guard lock(mu_);
      marker = "fault-req" + std::to_string(markers_.size() + 1);
    }
    Json payload{{"prompt", marker},
                 {"workflowJson",
                  {{"6", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", marker}}}}},
                   {"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", marker}}}}}}}};
    auto id = service_.bridge().enqueue("execute", payload);
    ASSERT_TRUE(id) << id.error().message();
    std::lock_guard lock(mu_);
    markers_[*id] = marker;
  }

  std::size_t unleased() {
    std::size_t n = 0;
    for (const Json& r : requests()) n += r.value("leases", 0) == 0 ? 1 : 0;
    return n;
  }
  // Whether a request the predicate names (by marker) still waits for its
  // result.
  bool anyUnfinished(const std::function<bool(const std::string&)>& which) {
    for (const Json& r : requests()) {
      if (r.value("resultsAccepted", 0) == 0 && which(markerOf(stringValue(r, "id")))) return true;
    }
    return false;
  }
  bool allCleanedUp() {
    Json all = requests();
    return std::all_of(all.begin(), all.end(), [](const Json& r) { return stringValue(r, "state") == "cleaned-up"; });
  }

  struct Summary {
    std::string marker;
    int leases = 0;
    int accepted = 0;  // distinct results taken
    int redeliveries = 0;
    bool cleanedUp = false;
    std::string status;
    std::string error;
    std::set<std::string> states;
  };
  std::vector<Summary> summaries() {
    std::vector<Summary> out;
    for (const Json& listed : requests()) {
      const Json r = service_.bridge().show(stringValue(listed, "id")).value_or(Json::object());
      const Json result = r.value("result", Json());
      Summary s{markerOf(stringValue(r, "id")),
                r.value("leases", 0),
                r.value("resultsAccepted", 0) + r.value("conflictingResults", 0),
                r.value("redeliveries", 0),
                stringValue(r, "state") == "cleaned-up",
                stringValue(result, "status"),
                stringValue(result, "error"),
                {}};
      for (const Json& c : r.value("checkpoints", Json::array())) s.states.insert(stringValue(c, "state"));
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  static devbridge::Answer conflict() { return devbridge::Answer{409, nullptr, "lease replaced"}; }

  Json requests() { return service_.bridge().list().value("requests", Json::array()); }
  std::string markerOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = markers_.find(id);
    return it == markers_.end() ? id : it->second;
  }
  // Called by the service under its own lock: takes only this class's.
  std::chrono::milliseconds leaseFor(const std::string& id) {
    const std::string marker = markerOf(id);
    std::function<bool(const std::string&)> longLease;
    {
      std::lock_guard lock(mu_);
      longLease = longLease_;
    }
    return longLease && longLease(marker) ? kLongLease : kLease;
  }
  // Whether `token` is the current lease of a request still waiting for its
  // result: only such calls reach a kill point.
  bool holds(const JsonMap& body) {
    auto r = service_.bridge().show(stringValue(body, "requestId"));
    return r && !r->value("acknowledged", false) && stringValue(*r, "leaseToken") == stringValue(body, "leaseToken");
  }
  // "submitting" after the service had accepted a prompt id: the worker
  // gave that prompt up (ComfyUI lost it before it ran) and submits again.
  bool resubmitting(const JsonMap& body) {
    auto r = service_.bridge().show(stringValue(body, "requestId"));
    if (!r) return false;
    for (const Json& c : r->value("checkpoints", Json::array())) {
      if (stringValue(c, "state") == "submitted") return true;
    }
    return false;
  }
  static std::string checkpointState(const JsonMap& body) {
    const Json* checkpoint = member(body, "checkpoint");
    return checkpoint ? stringValue(*checkpoint, "state") : "";
  }

  // Kills before the service takes the call: the worker dies with its call
  // unanswered and the service never learns of it.
  std::optional<devbridge::Answer> before(const std::string& call, const JsonMap& body) {
    if (call == "lease" && holds(body)) {
      const std::string state = checkpointState(body);
      if (state.empty() && kills_.killNow(Point::AtConfirmation)) return conflict();
      if (state == "submitting" && resubmitting(body) && kills_.killNow(Point::ResubmittingUnaccepted)) {
        return conflict();
      }
      if (state == "submitting" && kills_.killNow(Point::SubmittingUnaccepted)) return conflict();
      // A "submitted" checkpoint is taken or not, at random, before the kill.
      if (state == "submitted" && random_.below(2) == 0 && kills_.killNow(Point::SubmittedUnanswered)) {
        return conflict();
      }
    }
    if (call == "result" && holds(body) && kills_.killNow(Point::ResultUnaccepted)) return conflict();
    return std::nullopt;
  }

  // Kills after the service took the call, before or shortly after its
  // answer leaves.
  void after(const std::string& call, const JsonMap& body, devbridge::Answer& answer) {
    if (answer.status != 200) return;
    if (call == "poll" && stringValue(body, "queue") == "execute") {
      if (answer.data.value("cleanupAcknowledged", false)) kills_.killNow(Point::CleanupUnanswered);
      Json& request = answer.data["request"];
      if (request.is_object()) {
        // Half the leases come without an expiry, so the worker confirms them.
        if (random_.below(2) == 0) request.erase("leaseExpiresAt");
        kills_.killLater(Point::AfterLease, random_.millis(0, 30));
      }
    } else if (call == "lease") {
      const std::string state = checkpointState(body);
      if (state == "submitting" && !kills_.killNow(Point::SubmittingAccepted)) {
        kills_.killLater(Point::AfterSubmitting, random_.millis(0, 5));
      }
      if (state == "submitted") kills_.killNow(Point::SubmittedUnanswered);
    } else if (call == "result") {
      // Only the delivery that was taken; redeliveries are answered as they come.
      auto r = service_.bridge().show(stringValue(body, "requestId"));
      if (!r || r->value("resultPosts", 0) != 1) return;
      if (!kills_.killNow(Point::ResultAccepted)) kills_.killLater(Point::AfterResult, random_.millis(0, 5));
    }
  }

  KillSwitch& kills_;
  Random& random_;
  std::mutex mu_;
  std::map<std::string, std::string> markers_;  // request id -> marker
  std::function<bool(const std::string&)> longLease_;
  devbridge::InProcessBridge service_;  // last: stopped before the state above goes
};

// The shared fake ComfyUI with the kill points hooked in: each prompt
// finishes after zero to two "not yet" history answers (two in a round with
// a restart, which comes with the second of them; in half of those rounds
// someone else's long prompt runs first, so the request's prompt waits).
class Comfy {
 public:
  Comfy(KillSwitch& kills, Random& random) : kills_(kills), random_(random) {
    fake_.setPromptHook([this](const Json& body, const std::string& id) { onPrompt(body, id); });
    fake_.setHistoryHook([this](const std::string& id, FakeComfy::HistoryState state) { onHistory(id, state); });
  }

  std::string url() const { return fake_.url(); }
  int promptsOf(const std::string& marker) {
    std::lock_guard lock(mu_);
    return promptsByMarker_.count(marker) ? promptsByMarker_[marker] : 0;
  }
  bool forgotten(const std::string& marker) {
    std::lock_guard lock(mu_);
    return forgotten_.count(marker) > 0;
  }
  // Whether a restart forgot a prompt of the request while it waited
  // behind another, never running: the one case sent again.
  bool forgottenWaiting(const std::string& marker) {
    std::lock_guard lock(mu_);
    return forgottenWaiting_.count(marker) > 0;
  }
  // Requests that had a second prompt while their first was alive.
  std::vector<std::string> twoAlive() {
    std::lock_guard lock(mu_);
    return twoAlive_;
  }
  bool answeredOwnId(const std::string& marker) {
    std::lock_guard lock(mu_);
    return ownId_.count(marker) > 0;
  }

  // How this ComfyUI behaves until the next call. With `behindLong` a long
  // prompt of someone else runs first, so the request's prompt waits
  // behind it when the restart comes.
  void setRound(bool ignoresPromptId, bool restarts, bool behindLong = false) {
    fake_.setIgnorePromptId(ignoresPromptId);
    std::lock_guard lock(mu_);
    restartPending_ = restarts;
    if (restarts && behindLong) fake_.addToQueue("someone-elses-long-prompt");
  }
  int restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

 private:
  void onPrompt(const Json& body, const std::string& promptId) {
    const std::string text = writeJSON(body).value_or("");
    std::string marker;
    if (auto at = text.find("fault-"); at != std::string::npos) marker = text.substr(at, text.find('"', at) - at);
    int pending = 0;
    bool resubmitted = false;
    {
      std::lock_guard lock(mu_);
      markerOf_[promptId] = marker;
      promptsByMarker_[marker]++;
      if (alive_[marker]++ > 0) twoAlive_.push_back(marker);
      if (promptsByMarker_[marker] > 1) resubmitted = true;
      if (stringValue(body, "prompt_id") != promptId) ownId_.insert(marker);
      const int roll = random_.below(10);
      pending = restartPending_ ? 2 : roll < 4 ? 0 : roll < 8 ? 1 : 2;
    }
    fake_.historyAfter(promptId, pending, FakeComfy::successEntry(FakeComfy::imageOutputs({marker + ".png"})));
    if (resubmitted) {
      if (kills_.killNow(Point::ResubmitUnanswered)) return;
      kills_.killLater(Point::AfterResubmit, random_.millis(0, 5));
    }
    if (kills_.killNow(Point::PromptUnanswered)) return;
    kills_.killLater(Point::AfterPrompt, random_.millis(0, 5));
  }

  void onHistory(const std::string& promptId, FakeComfy::HistoryState state) {
    if (state == FakeComfy::HistoryState::Pending) {
      {
        std::lock_guard lock(mu_);
        // A restart forgets every prompt: queued, running and finished alike.
        // It comes with the second "not yet", after the worker has asked the
        // queue where its prompt is.
        if (restartPending_ && ++notYet_[promptId] >= 2) {
          restartPending_ = false;
          restarts_++;
          const std::set<std::string> held = fake_.queued();
          const std::string first = fake_.running();
          for (const auto& [id, marker] : markerOf_) {
            forgotten_.insert(marker);
            if (held.count(id) && id != first) forgottenWaiting_.insert(marker);
          }
          alive_.clear();
          fake_.restart();
        }
      }
      kills_.killLater(Point::HistoryWait, random_.millis(0, 1400));
    } else if (state == FakeComfy::HistoryState::Done) {
      kills_.killLater(Point::AfterHistoryDone, random_.millis(0, 20));
    }
  }

  KillSwitch& kills_;
  Random& random_;
  std::mutex mu_;
  std::map<std::string, std::string> markerOf_;  // prompt id -> marker
  std::map<std::string, int> promptsByMarker_;
  std::set<std::string> forgotten_;
  std::set<std::string> ownId_;
  std::set<std::string> forgottenWaiting_;
  std::map<std::string, int> alive_;  // prompts ComfyUI holds per request since its last restart
  std::vector<std::string> twoAlive_;
  std::map<std::string, int> notYet_;  // "not yet" answers per prompt id
  bool restartPending_ = false;
  int restarts_ = 0;
  FakeComfy fake_;  // last: stopped before the state above goes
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

// A worker's data folder, its environment and the arguments of its first
// start against `bridge` and `comfy`; later starts need none.
struct WorkerHome {
  WorkerHome(Bridge& bridge, Comfy& comfy) : home(makeHome()) {
    if (home.empty()) return;
    fs::create_directories(home / "wf");
    env = {{"LOCALAPPDATA", home.string()}};
    firstArgs = {"--server", bridge.url(), "--token", bridge.token(),
                 "--comfy", comfy.url(), "--workflow-dir", (home / "wf").string()};
  }
  fs::path home;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> firstArgs;
};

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
  bridge.setLongLease([&comfy](const std::string& marker) { return comfy.forgotten(marker); });

  const WorkerHome lab(bridge, comfy);
  ASSERT_FALSE(lab.home.empty());
  const fs::path& home = lab.home;
  const auto& env = lab.env;
  const auto& firstArgs = lab.firstArgs;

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
    // The kill points of a second submission come only after a restart
    // that forgot a waiting prompt: such rounds get one.
    const bool resubmitPoint = point == Point::ResubmittingUnaccepted || point == Point::ResubmitUnanswered ||
                               point == Point::AfterResubmit;
    comfy.setRound(random.below(5) == 0, resubmitPoint || random.below(5) == 0, resubmitPoint || random.below(2) == 0);
    std::unique_ptr<ChildProcess> life =
        startWorker(round == 0 ? firstArgs : std::vector<std::string>{}, env, kills, point);
    ChildProcess& worker = *life;
    // An event point that does not come within a few seconds (say the
    // next lease is not due yet) turns into a random kill.
    auto deadline = Clock::now() + (point == Point::Random ? random.millis(300, 4000) : 6000ms);
    // A prompt that a ComfyUI restart forgot takes the worker about 6 s to
    // notice after each start; without extra time every later round would
    // kill it first and never reach a point of another request.
    if (bridge.anyUnfinished([&comfy](const std::string& marker) { return comfy.forgotten(marker); })) {
      deadline += 10s;
    }
    // A second submission comes two queue checks (10 s) after the restart.
    if (resubmitPoint) deadline += 25s;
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
  int resubmitted = 0;
  int lostWhileWaiting = 0;
  int lostTwice = 0;
  int givenUp = 0;
  for (const std::string& marker : comfy.twoAlive()) problems.push_back(marker + ": two prompts alive in ComfyUI at once");
  for (const Bridge::Summary& s : bridge.summaries()) {
    const int prompts = comfy.promptsOf(s.marker);
    // A prompt forgotten while it waited is sent once more.
    const int allowed = comfy.forgottenWaiting(s.marker) ? 2 : 1;
    if (prompts == 2 && allowed == 2) resubmitted++;
    if (prompts > allowed || s.accepted > 1) {
      duplicates++;
      problems.push_back(s.marker + ": " + std::to_string(prompts) + " prompts, " + std::to_string(s.accepted) +
                         " accepted results");
    }
    if (s.accepted != 1 || !s.cleanedUp) {
      lost++;
      problems.push_back(s.marker + ": " + std::to_string(s.accepted) + " accepted results, cleaned up " +
                         (s.cleanedUp ? "yes" : "no") + ", leases " + std::to_string(s.leases));
      continue;
    }
    if (s.status == "succeeded") {
      if (prompts < 1) problems.push_back(s.marker + ": succeeded without its prompt reaching ComfyUI");
    } else if (s.status == "failed" && s.error == kInterrupted) {
      interrupted++;
      if (!s.states.count("submitting")) problems.push_back(s.marker + ": interrupted without a submitting checkpoint");
      if (prompts == 0) {
        postingWindow++;
      } else if (!comfy.answeredOwnId(s.marker) && !comfy.forgotten(s.marker)) {
        problems.push_back(s.marker + ": interrupted although ComfyUI had its prompt under the chosen id");
      }
    } else if (s.status == "failed" && s.error == kGivenUp) {
      givenUp++;
    } else if (s.status == "failed" && s.error.starts_with(kLostByComfy)) {
      lostByComfy++;
      // Sent again only when this worker's life saw it waiting; one that a
      // killed life saw waiting and the next never did fails as lost.
      // Either its second prompt was lost too (two prompts), or no life of
      // the worker saw it waiting before the restart (one prompt: killed
      // before its first look at the queue).
      if (comfy.forgottenWaiting(s.marker)) (prompts > 1 ? lostTwice : lostWhileWaiting)++;
      if (!comfy.forgotten(s.marker)) problems.push_back(s.marker + ": lost by ComfyUI without a restart: " + s.error);
    } else {
      problems.push_back(s.marker + ": unexpected result " + s.status + " " + s.error);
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
      "resubmitted=%d lost_while_waiting_unseen=%d lost_again_after_resubmission=%d given_up=%d comfyui_restarts=%d "
      "seconds=%lld points=%s\n",
      round, bridge.summaries().size(), duplicates, lost, interrupted, lostByComfy, postingWindow, resubmitted,
      lostWhileWaiting, lostTwice, givenUp,
      comfy.restarts(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()),
      points.c_str());
  std::string joined;
  for (const std::string& p : problems) joined += p + "\n";
  EXPECT_TRUE(problems.empty()) << joined;
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0);
  if (problems.empty()) fs::remove_all(home);
}

// A request whose every run kills the worker at the same moment (here: its
// "submitting" checkpoint arriving at the bridge service) kills it three
// times; the fourth start gives it up with a failed result in words,
// without touching ComfyUI, and keeps its record aside.
TEST(FaultInjection, ARequestThatKillsTheWorkerEveryTimeIsGivenUpAtTheFourthStart) {
  Random random(7);
  KillSwitch kills;
  Bridge bridge(kills, random);
  Comfy comfy(kills, random);
  const WorkerHome lab(bridge, comfy);
  ASSERT_FALSE(lab.home.empty());
  const fs::path& home = lab.home;
  const auto& env = lab.env;
  const auto& firstArgs = lab.firstArgs;
  bridge.enqueue();
  std::string allErrors;
  for (int life = 0; life < 3; ++life) {
    std::unique_ptr<ChildProcess> worker =
        startWorker(life == 0 ? firstArgs : std::vector<std::string>{}, env, kills, Point::SubmittingUnaccepted);
    // The bridge service leases the request again once the lease has run out.
    const auto deadline = Clock::now() + kLease * 4;
    while (!kills.fired() && worker->running() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(kills.fired()) << "life " << life << ": " << worker->err();
    kills.disarm();
    worker->kill(SIGKILL);
    worker->wait(10s);
    allErrors += worker->err();
  }
  std::unique_ptr<ChildProcess> last = startWorker({}, env, kills, std::nullopt);
  const auto deadline = Clock::now() + kLease * 4;
  while (!bridge.allCleanedUp() && Clock::now() < deadline && last->running()) std::this_thread::sleep_for(20ms);
  last->kill(SIGKILL);
  last->wait(10s);
  allErrors += last->err();

  auto summaries = bridge.summaries();
  ASSERT_EQ(summaries.size(), 1u);
  const Bridge::Summary& s = summaries[0];
  EXPECT_EQ(s.accepted, 1) << allErrors;
  EXPECT_TRUE(s.cleanedUp);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, kGivenUp);
  EXPECT_EQ(s.leases, 4);
  EXPECT_EQ(comfy.promptsOf(s.marker), 0);
  fs::path storeDir;
  for (const auto& entry : fs::directory_iterator(home / "Quillmere" / "vantrel-state")) storeDir = entry.path();
  EXPECT_EQ(recordCount(storeDir / "jobs"), 0u);
  EXPECT_EQ(recordCount(storeDir / "jobs" / kGivenUpFolder), 1u);
  EXPECT_NE(allErrors.find("已放弃执行；它的执行记录已留存在"), std::string::npos) << allErrors;
  if (!HasFailure()) fs::remove_all(home);
}

// Many small job records rewritten by a process that is killed at a random
// moment: every record file left is whole and belongs to its name.
TEST(FaultInjection, KilledWriterLeavesEveryRecordWhole) {
  const fs::path home = makeHome();
  ASSERT_FALSE(home.empty());
  auto store = RecoveryStore::openAt(home, StoreKey{"http://bridge.example", "t", "http://127.0.0.1:8188"});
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

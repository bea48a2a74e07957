// Console lines that follow states, not failures. The loops meet the same
// failure every few seconds (the bridge service or ComfyUI down, a refused
// token); the user needs one line when something changes and what to do
// about it, not a line per attempt.
//
// - The bridge service unreachable (a transfer failed before any answer)
//   and the token refused (HTTP 401 or 403) are states: one line when the
//   state begins, one when it ends, nothing from the loops meanwhile.
// - ComfyUI unreachable, as the heartbeat's probe sees it: the same.
// - Any other failure of a loop is printed once; the same line again from
//   the same loop is counted and summarised ("同样的错误又出现 N 次") at most
//   once per repeatSummary interval. A success of the loop starts afresh.
//
// The same states, with the time each began, the job board (the job in
// progress and the last finished ones), the workflows offered and what
// ComfyUI says of itself make the snapshot that the status page shows
// (/status.json). The access token is never part of it.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the state, and lines are written while it is held so they come
// out in the order of the changes. The job board has a mutex of its own;
// no code holds both.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include "core/mutex.h"
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/system_info.h"
#include "core/error.h"
#include "core/context.h"
#include "core/time.h"
#include "durable/cancels.h"
#include "status/job_board.h"

namespace vantrel {

// What the user can do, on the console and on the page alike.
inline constexpr const char* kTokenAdvice =
    "令牌可能已失效或被重置，请在网页上重新复制启动命令，关闭本窗口后用新命令启动";
inline constexpr const char* kBridgeDownAdvice = "请检查网络连接和 --server 地址，连接恢复后会自动继续";
inline constexpr const char* kBridgeSilentAdvice =
    "Bridge 服务收到了请求但一直没有回应：可能是服务繁忙或网络很慢，恢复后会自动继续";
inline constexpr std::chrono::seconds kBridgeSilence{10};
inline constexpr const char* kComfyDownAdvice = "请确认 ComfyUI 已经启动并且完成加载，地址与 --comfy 一致";

class ConsoleStatus {
 public:
  using Describe = std::function<std::string(const Error&)>;

  // Lines go to logLine().
  ConsoleStatus() = default;

  // One exchange of the loop `source` with the bridge service at `server`.
  // `describe` makes the loop's own line (ending in "\n") for a failure
  // that is not a state of the service.
  void bridgeOutcome(std::string_view source, const std::string& server, const Status& outcome,
                     const Describe& describe);

  // The outcome of one availability probe of ComfyUI at `address`.
  void comfyOutcome(const std::string& address, const Status& probe);

  // A loop's own failure line (ending in "\n"), or nothing when it
  // succeeded.
  void loopOutcome(std::string_view source, const std::optional<std::string>& failureLine);

  // What the snapshot shows and the loops do not tell: the addresses (until
  // the first outcome names them), the program's version and the folder of
  // its files.
  struct Setup {
    std::string server;
    std::string comfy;
    std::string version;
    std::string dataFolder;
  };
  void configure(Setup setup);
  // How long the bridge service has kept an exchange waiting (set once at
  // start-up): past kBridgeSilence the page shows it as not answering.
  void watchBridge(std::function<Duration()> longestWait);

  // Whether Windows starts the worker at logon (not called elsewhere: the
  // snapshot then has null).
  void autostart(bool on);

  // How the ComfyUI address was found, when not as configured (ComfyUI
  // Desktop's port); the page shows it beside the address.
  void comfyFound(std::string note);

  // The folder of Setup, where the log is.
  std::string dataFolder();

  // The workflows the last heartbeat offered: [{workflowId, title}, ...].
  void workflowsOffered(const Json& workflows);

  // Where durable execution tells the job in progress.
  JobBoard& jobs() { return jobs_; }
  // Where the status page cancels it.
  JobCancels& cancels() { return cancels_; }

  // Asks ComfyUI for its version, device and queue (within `limit`) unless
  // an answer younger than `maxAge` is at hand or another caller is asking;
  // for the page, which polls every second or two, so an unwatched page
  // costs ComfyUI nothing.
  void refreshComfyDetails(const Context& ctx, ComfyEndpoint& comfy, Duration maxAge, Duration limit);

  // The whole state as /status.json gives it, given the request ids whose
  // results wait for delivery (see docs/user-guide.zh-CN.md for the fields).
  Json snapshot(const std::vector<std::string>& pendingResults);

 private:
  enum class Bridge { unknown, reachable, unreachable, tokenRefused };
  enum class Comfy { unknown, reachable, unreachable };
  struct Repeats {
    std::string line;
    int pending = 0;  // repeats not yet told
    Clock::time_point lastTold{};
  };

  void repeatable(std::string_view source, const std::string& line) VANTREL_REQUIRES(mu_);

  void setBridge(Bridge state, std::string detail) VANTREL_REQUIRES(mu_);
  void setComfy(Comfy state, std::string detail) VANTREL_REQUIRES(mu_);
  Json bridgeJSON() VANTREL_REQUIRES(mu_);
  Json comfyJSON() VANTREL_REQUIRES(mu_);

  Mutex mu_;
  Bridge bridge_ VANTREL_GUARDED_BY(mu_) = Bridge::unknown;
  Comfy comfy_ VANTREL_GUARDED_BY(mu_) = Comfy::unknown;
  std::map<std::string, Repeats, std::less<>> repeats_ VANTREL_GUARDED_BY(mu_);  // by source
  // For the snapshot: when each state began and the sentence of its cause.
  Time bridgeSince_ VANTREL_GUARDED_BY(mu_);
  std::string bridgeDetail_ VANTREL_GUARDED_BY(mu_);
  Time comfySince_ VANTREL_GUARDED_BY(mu_);
  std::string comfyDetail_ VANTREL_GUARDED_BY(mu_);
  std::string comfyFound_ VANTREL_GUARDED_BY(mu_);
  std::function<Duration()> bridgeWait_ VANTREL_GUARDED_BY(mu_);
  std::optional<bool> autostart_ VANTREL_GUARDED_BY(mu_);
  Setup setup_ VANTREL_GUARDED_BY(mu_);
  Json workflows_ VANTREL_GUARDED_BY(mu_) = Json::array();
  std::optional<ComfySystem> comfySystem_ VANTREL_GUARDED_BY(mu_);
  std::string comfySystemError_ VANTREL_GUARDED_BY(mu_);
  Time comfySystemAt_ VANTREL_GUARDED_BY(mu_);
  std::optional<Clock::time_point> comfyAsked_ VANTREL_GUARDED_BY(mu_);
  bool comfyAsking_ VANTREL_GUARDED_BY(mu_) = false;
  JobBoard jobs_;
  JobCancels cancels_;
};

// The sentence that tells why a transfer failed (the innermost error that
// carries a transport failure), or the whole message when it was no
// transfer failure.
std::string transportSentence(const Error& err);

}  // namespace vantrel

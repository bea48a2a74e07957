/*
 * Turns the outcomes that loops report into state changes, printed lines or silent counts, all
 * under one mutex. An outcome is first compared with the stored state, which decides whether a
 * line is due, and only then is the new state stored. Failures that are no state go to repeatable,
 * which keeps one entry for each source.
 */
#include "status/console_status.h"

#include "bridge/envelope.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "http/transport_error.h"
#include "platform/clock.h"

namespace vantrel {

namespace {

// "Vantrel: x" and "Vantrel 心跳失败：x" without the program's name, for
// the summary line.
std::string_view withoutName(std::string_view line) {
  if (line.starts_with("Vantrel")) line.remove_prefix(7);
  if (line.starts_with(": ")) {
    line.remove_prefix(2);
  } else if (line.starts_with(" ")) {
    line.remove_prefix(1);
  }
  while (line.ends_with("\n")) line.remove_suffix(1);
  // Still a view into the caller's text, so it must be used before that string changes.
  return line;
}

}  // namespace

std::string transportSentence(const Error& err) { return http::transportSentence(err); }

// Sorts an exchange in a fixed order: success, refused token, unreachable peer, any other failure.
// Only the last kind reaches describe and the repeat counting.
void ConsoleStatus::bridgeOutcome(std::string_view source, const std::string& server, const Status& outcome,
                                  const Describe& describe) {
  MutexLock lock(mu_);
  if (outcome) {
    if (bridge_ == Bridge::unreachable) logLine(vantrel::format("Vantrel Bridge 服务已恢复连接（{}）\n", server));
    if (bridge_ == Bridge::tokenRefused) logLine("Vantrel Bridge 服务已接受访问令牌\n");
    setup_.server = server;
    setBridge(Bridge::reachable, "");
    if (auto it = repeats_.find(source); it != repeats_.end()) repeats_.erase(it);
    return;
  }
  const Error& err = outcome.error();
  setup_.server = server;
  if (const BridgeResponseError* response = tokenRefusal(err)) {
    // Later refusals print nothing and keep the first refusal's text and start time.
    if (bridge_ != Bridge::tokenRefused) {
      std::string refusal = vantrel::format("HTTP {}：{}", response->statusCode, response->message);
      logLine(vantrel::format("Vantrel Bridge 服务拒绝了访问令牌（{}）：{}\n", refusal, kTokenAdvice));
      setBridge(Bridge::tokenRefused, std::move(refusal));
    }
    return;
  }
  if (http::peerUnreachable(err)) {
    if (bridge_ != Bridge::unreachable) {
      std::string why = transportSentence(err);
      logLine(vantrel::format("Vantrel 无法连接 Bridge 服务（{}）：{}；{}\n", server, why, kBridgeDownAdvice));
      setBridge(Bridge::unreachable, std::move(why));
    }
    return;
  }
  // The request reached the service: it is reachable, whatever came back.
  if (bridge_ == Bridge::unreachable) logLine(vantrel::format("Vantrel Bridge 服务已恢复连接（{}）\n", server));
  // Another failure does not prove the token accepted: after a 401, a 500 leaves the state at
  // tokenRefused, and a success is needed to announce acceptance.
  if (bridge_ != Bridge::tokenRefused) setBridge(Bridge::reachable, "");
  repeatable(source, describe(err));
}

// Any failed probe counts as unreachable, whatever its error. A first success, coming from
// unknown, prints nothing.
void ConsoleStatus::comfyOutcome(const std::string& address, const Status& probe) {
  MutexLock lock(mu_);
  setup_.comfy = address;
  if (probe) {
    if (comfy_ == Comfy::unreachable) logLine(vantrel::format("Vantrel ComfyUI 已恢复连接（{}）\n", address));
    setComfy(Comfy::reachable, "");
    return;
  }
  if (comfy_ == Comfy::unreachable) return;
  std::string why = transportSentence(probe.error());
  logLine(vantrel::format("Vantrel 无法连接 ComfyUI（{}）：{}；{}\n", address, why, kComfyDownAdvice));
  setComfy(Comfy::unreachable, std::move(why));
}

// The start time moves only when the state differs, so this comparison must precede the
// assignment; the detail is replaced on every call.
void ConsoleStatus::setBridge(Bridge state, std::string detail) {
  if (bridge_ != state) bridgeSince_ = platform::now();
  bridge_ = state;
  bridgeDetail_ = std::move(detail);
}

void ConsoleStatus::setComfy(Comfy state, std::string detail) {
  if (comfy_ != state) comfySince_ = platform::now();
  comfy_ = state;
  comfyDetail_ = std::move(detail);
}

// Shares repeats_ with bridgeOutcome, so a success reported through either one clears the source's
// entry.
void ConsoleStatus::loopOutcome(std::string_view source, const std::optional<std::string>& failureLine) {
  MutexLock lock(mu_);
  if (!failureLine) {
    if (auto it = repeats_.find(source); it != repeats_.end()) repeats_.erase(it);
    return;
  }
  repeatable(source, *failureLine);
}

// Remembers only the last line of a source, so two alternating lines are both printed every time.
// Were the interval 60 s and the same failure to come every 5 s, the first is printed in full and
// the twelfth repeat, at 60 s, prints a summary of 12.
void ConsoleStatus::repeatable(std::string_view source, const std::string& line) {
  const auto now = Clock::now();
  auto it = repeats_.find(source);
  if (it == repeats_.end() || it->second.line != line) {
    logLine(line);
    repeats_.insert_or_assign(std::string(source), Repeats{line, 0, now});
    return;
  }
  Repeats& seen = it->second;
  ++seen.pending;
  // No timer is involved: a summary can only come out with a further repeat.
  if (now - seen.lastTold < intervals().repeatSummary) return;
  logLine(vantrel::format("Vantrel 同样的错误又出现 {} 次：{}\n", seen.pending, withoutName(seen.line)));
  seen.pending = 0;
  seen.lastTold = now;
}

void ConsoleStatus::watchBridge(std::function<Duration()> longestWait) {
  MutexLock lock(mu_);
  bridgeWait_ = std::move(longestWait);
}

void ConsoleStatus::autostart(bool on) {
  MutexLock lock(mu_);
  autostart_ = on;
}

void ConsoleStatus::comfyFound(std::string note) {
  MutexLock lock(mu_);
  comfyFound_ = std::move(note);
}

// Returns a copy, because a reference would be read outside the mutex.
std::string ConsoleStatus::dataFolder() {
  MutexLock lock(mu_);
  return setup_.dataFolder;
}

}  // namespace vantrel

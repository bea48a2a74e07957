#include "durable/outbox.h"

#include <optional>

#include "bridge/endpoints.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "http/transport_error.h"
#include "store/record_file.h"

namespace vantrel {

namespace {

void removeCompletedJob(RecoveryStore& store, const std::string& requestId) {
  if (auto st = store.removeJob(requestId); !st) {
    logLine(vantrel::format("Vantrel 清理已完成执行记录失败（请求 {}）：{}\n", requestId, st.error().message()));
    return;
  }
  store.noteJobRemoved(requestId);
}

// The item as it is on disk now, if it still needs delivering. The view
// said so, but an answer or a new lease may have changed it since.
std::optional<OutboxItem> itemToDeliver(RecoveryStore& store, const std::string& requestId) {
  auto item = store.loadOutbox(requestId);
  if (!item) {
    if (!isNotFound(item.error()) && !is(item.error(), errRecordSetAside())) {
      reportUnreadableRecoveryFile(recoveryFilename(store.outboxDir(), requestId).filename().string(), item.error());
    }
    return std::nullopt;
  }
  if (item->acknowledged || item->leaseRejected || !item->body.is_object() || item->body.empty()) return std::nullopt;
  return std::move(*item);
}

enum class Delivery { Done, Unreachable };

// Without a reporter each failed delivery is a line of its own.
void logFailure(const Status& outcome, const std::string& failureLine) {
  if (!outcome) logLine(failureLine);
}

// Delivers one item and records the answer against the token this delivery
// used, so an item that took a new lease meanwhile is left alone.
Delivery deliver(BridgeClient& bridge, RecoveryStore& store, const OutboxItem& item,
                 const DeliveryReport& report) {
  const std::string& id = item.requestId;
  const std::string token = item.leaseToken();
  auto acknowledged = submitResult(Context::background(), bridge, item.body);
  if (!acknowledged && !leaseWasReplaced(acknowledged.error())) {
    report(std::unexpected(acknowledged.error()),
           vantrel::format("Vantrel 结果回传失败（请求 {}）：{}\n", id, acknowledged.error().message()));
    return http::peerUnreachable(acknowledged.error()) ? Delivery::Unreachable : Delivery::Done;
  }
  // The bridge service answered.
  report(Status{}, "");
  if (!acknowledged) {
    if (auto st = store.rejectOutboxLease(id, token); !st) {
      logLine(vantrel::format("Vantrel 暂停旧租约结果失败（请求 {}）：{}\n", id, st.error().message()));
    }
    return Delivery::Done;
  }
  if (!*acknowledged) {
    logLine(vantrel::format("Vantrel 结果尚未确认（请求 {}）\n", id));
    return Delivery::Done;
  }
  if (auto st = store.acknowledgeOutboxLease(id, token); !st) {
    logLine(vantrel::format("Vantrel 保存结果确认失败（请求 {}）：{}\n", id, st.error().message()));
  }
  return Delivery::Done;
}

}  // namespace

void prepareRecovery(RecoveryStore& store) {
  for (const std::string& id : store.outboxRequestIds()) {
    if (!id.empty()) removeCompletedJob(store, id);
  }
}

// Works from the store's view of the outbox: items that are acknowledged or
// lease rejected and whose job record is gone cost nothing, and only the
// items to deliver are read from disk.
void outboxPass(BridgeClient& bridge, RecoveryStore& store, const DeliveryReport& report) {
  const DeliveryReport tell = report ? report : DeliveryReport(logFailure);
  for (const RecoveryStore::OutboxWork& work : store.outboxWork()) {
    if (work.removeJob) removeCompletedJob(store, work.requestId);
    if (!work.deliver) continue;
    std::optional<OutboxItem> item = itemToDeliver(store, work.requestId);
    if (!item) continue;
    // A bridge service that cannot be reached now cannot be reached for the
    // next item either; the next pass tries again.
    if (deliver(bridge, store, *item, tell) == Delivery::Unreachable) return;
  }
}

void outboxLoop(const Context& ctx, BridgeClient& bridge, RecoveryStore& store, Wakeup* resultStored,
                const DeliveryReport& report) {
  while (!ctx.done()) {
    outboxPass(bridge, store, report);
    if (resultStored) {
      resultStored->wait(ctx, intervals().outboxPass);
    } else {
      (void)ctx.sleep(intervals().outboxPass);
    }
  }
}

}  // namespace vantrel

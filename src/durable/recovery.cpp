/*
 * Brings stored work to its end after a restart and keeps delivering results. A stored result
 * outranks its job record: the record is dropped and the job is not run again. Jobs with a prompt
 * id and no stored result go back through executeDurableRequest, whose results reach the outbox
 * that the delivery loop works through. The store carries all state between passes, so whatever
 * one pass leaves pending is met again by the next.
 */
#include "durable/recovery.h"

#include "bridge/endpoints.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/execute.h"

namespace vantrel {

namespace {

void removeCompletedJob(RecoveryStore& store, const std::string& requestId) {
  if (auto st = store.removeJob(requestId); !st) {
    logLine(vantrel::format("Vantrel 清理已完成执行记录失败（请求 {}）：{}\n", requestId, st.error().message()));
  }
}

}  // namespace

void prepareRecovery(RecoveryStore& store) {
  for (const OutboxItem& item : store.listOutbox()) {
    if (!item.requestId.empty()) removeCompletedJob(store, item.requestId);
  }
}

void resumeDurableJobs(const BridgeOptions& options, RecoveryStore& store, Wakeup* outboxReady) {
  for (DurableJob& job : store.listJobs()) {
    const std::string& id = job.request.id;
    // Without a prompt id there is no submitted prompt to pick up, so the job is left alone here.
    if (id.empty() || store.hasOutbox(id) || job.promptId.empty()) continue;
    // `id` refers into job.request, so it must not be used after this move.
    executeDurableRequest(options, store, std::move(job.request), outboxReady);
  }
}

void outboxPass(const BridgeOptions& options, RecoveryStore& store) {
  for (const OutboxItem& item : store.listOutbox()) {
    const std::string& id = item.requestId;
    if (id.empty() || !item.body.is_object() || item.body.empty()) continue;
    // Comes before the acknowledged check, so a removal that failed earlier is tried again even
    // for delivered items.
    removeCompletedJob(store, id);
    if (item.acknowledged || item.leaseRejected) continue;

    // Answers are recorded against the token this delivery used, so an item
    // that took a new lease meanwhile is left alone.
    const std::string token = item.leaseToken();
    auto acknowledged = submitResult(options, item.body);
    if (!acknowledged) {
      if (leaseWasReplaced(acknowledged.error())) {
        // Marks the item so that later passes skip it; other errors change nothing and the item is
        // sent again next pass.
        if (auto st = store.rejectOutboxLease(id, token); !st) {
          logLine(vantrel::format("Vantrel 暂停旧租约结果失败（请求 {}）：{}\n", id, st.error().message()));
        }
      } else {
        logLine(vantrel::format("Vantrel 结果回传失败（请求 {}）：{}\n", id, acknowledged.error().message()));
      }
      continue;
    }
    if (!*acknowledged) {
      logLine(vantrel::format("Vantrel 结果尚未确认（请求 {}）\n", id));
      continue;
    }
    if (auto st = store.acknowledgeOutboxLease(id, token); !st) {
      logLine(vantrel::format("Vantrel 保存结果确认失败（请求 {}）：{}\n", id, st.error().message()));
    }
  }
}

void outboxLoop(const Context& ctx, const BridgeOptions& options, RecoveryStore& store, Wakeup* resultStored) {
  while (!ctx.done()) {
    outboxPass(options, store);
    if (resultStored) {
      resultStored->wait(ctx, intervals().outboxPass);
    } else {
      (void)ctx.sleep(intervals().outboxPass);
    }
  }
}

}  // namespace vantrel

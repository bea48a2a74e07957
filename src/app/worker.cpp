#include "app/worker.h"

#include <cstdio>
#include <thread>

#include "app/loops.h"
#include "app/options.h"
#include "core/context.h"
#include "core/wakeup.h"
#include "durable/recovery.h"
#include "outputserver/server.h"
#include "platform/env.h"
#include "store/store.h"

namespace vantrel {

int runWorker(std::span<const std::string> args) {
  platform::prepareConsole();
  platform::ignoreBrokenPipe();

  auto options = parseOptions(args);
  if (!options) fatal(options.error());

  auto store = RecoveryStore::open(*options);
  if (!store) fatal(wrap("初始化 Bridge 本机恢复目录失败", store.error()));

  auto server = startOutputServer(*options, **store);
  if (!server) fatal(wrap("启动 Bridge 本地结果服务失败", server.error()));

  std::printf("Vantrel connecting to %s\n", options->server.c_str());
  std::printf("Vantrel outputs available at http://%s\n", "127.0.0.1:8189");
  std::fflush(stdout);

  // Nothing stops the worker from inside: it runs until the process ends,
  // and whatever must survive that is in the recovery store.
  const Context forever = Context::background();
  Wakeup resultStored;
  std::jthread heartbeat([&, opts = *options] { heartbeatLoop(forever, opts); });
  std::jthread inspection([&, opts = *options] { inspectLoop(forever, opts); });

  prepareRecovery(**store);
  std::jthread outbox([&, opts = *options] { outboxLoop(forever, opts, **store, &resultStored); });
  resumeDurableJobs(*options, **store, &resultStored);
  executeLoop(forever, *options, **store, &resultStored);
  return 0;
}

}  // namespace vantrel

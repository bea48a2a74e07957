#include "app/worker.h"

#include <cstdio>
#include <thread>

#include "app/loops.h"
#include "app/options.h"
#include "app/version.h"
#include "comfy/events.h"
#include "comfy/output_copier.h"
#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "core/wakeup.h"
#include "durable/execute.h"
#include "durable/outbox.h"
#include "outputserver/server.h"
#include "platform/args.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "status/console_status.h"
#include "store/store.h"
#include "workflow/library.h"

namespace vantrel {

std::optional<std::string> workflowDirWarning(const BridgeOptions& options) {
  // The start goes on: the directory may appear later, and until then the
  // heartbeat offers no workflows.
  // Without the option the worker may well be used with workflows sent
  // from the page only, so only a named directory is checked.
  if (options.workflowDir.empty()) return std::nullopt;
  const auto root = workflowRoot(options.workflowDir);
  auto info = platform::stat(root);
  if (info && info->directory) return std::nullopt;
  std::string what = info ? "不是文件夹"
                     : isNotFound(info.error()) ? "不存在"
                                                : "无法读取（" + info.error().message() + "）";
  return vantrel::format(
      "Vantrel 工作流文件夹 {} {}，网页上将没有可选的工作流；请用 --workflow-dir 指定正确的文件夹\n",
      platform::pathToUtf8(root), what);
}

CopyLimits outputCopyLimits(const BridgeOptions& options, const std::filesystem::path& storeDir) {
  if (auto bytes = copyLimitBytes(options.copyLimit)) {
    return CopyLimits{*bytes, std::min<std::uint64_t>(*bytes, defaultCopyLimits(~std::uint64_t{0}).perFile)};
  }
  auto free = platform::freeSpace(storeDir);
  return defaultCopyLimits(free ? *free : 0);
}

int runWorker(std::span<const std::string> args) {
  platform::prepareConsole();
  platform::ignoreBrokenPipe();
  platform::limitMemoryArenas();

  const CommandLineRequest request = scanCommandLine(args);
  if (request.help || request.version) {
    if (request.help) {
      std::fputs(usageText().c_str(), stdout);
    } else {
      std::printf("Vantrel %s\n", buildVersion());
    }
    std::fflush(stdout);
    return 0;
  }
  if (auto line = ignoredArgumentsLine(args)) logLine(*line);

  std::vector<std::string> notices;
  auto options = parseOptions(args, &notices);
  if (!options) fatal(options.error());
  // The token is saved now; the command line need not show it any longer.
  platform::hideCommandLineArguments();
  for (const std::string& line : notices) logLine(line);
  if (auto line = workflowDirWarning(*options)) logLine(*line);

  auto store = RecoveryStore::open(options->storeKey());
  if (!store) fatal(wrap("初始化 Bridge 本机恢复目录失败", store.error()));

  // The two peers, each made once: only the bridge client holds the token.
  BridgeClient bridge(options->server, options->token);
  ComfyEndpoint comfy(options->comfy);
  // ComfyUI's events for the prompts sent with the endpoint's client id: the
  // history wait ends as soon as ComfyUI tells a prompt's end. It outlives
  // every loop that listens to it, and its destructor stops its thread.
  ComfyEventStream events(comfy.address(), comfy.clientId());
  ConsoleStatus console;  // the worker's one state model, shared by its loops
  // Each stored result's outputs are copied into the store in the
  // background, so they open while ComfyUI is stopped.
  std::optional<OutputCopier> copier;
  (*store)->enableCopies(outputCopyLimits(*options, (*store)->outputsDir().parent_path()),
                         [&copier](std::vector<LocalOutput> outputs) { copier->enqueue(std::move(outputs)); });
  copier.emplace(comfy, *(*store)->copies());
  const OutputServerAddress outputs;
  const WorkerPeers peers{.bridge = bridge,
                          .comfy = comfy,
                          .workflowDir = options->workflowDir,
                          .console = console,
                          .outputs = outputs,
                          .events = &events};

  // The status page shows the same state as the console lines.
  auto optionsFile = platform::bridgeOptionsPath();
  console.configure({.server = options->server,
                     .comfy = options->comfy,
                     .version = buildVersion(),
                     .dataFolder = optionsFile ? platform::pathToUtf8(optionsFile->parent_path()) : std::string()});
  auto server = startOutputServer(comfy, options->server, **store, outputs, {}, &console);
  if (!server) fatal(wrap("启动 Bridge 本地结果服务失败", server.error()));
  // Started after the last way out through fatal(): exit() must not find
  // its thread running.
  events.start();

  std::printf("Vantrel connecting to %s\n", options->server.c_str());
  std::printf("Vantrel outputs available at %s\n", outputs.origin().c_str());
  std::fflush(stdout);

  // Nothing stops the worker from inside: it runs until the process ends,
  // and whatever must survive that is in the recovery store.
  const Context forever = Context::background();
  Wakeup resultStored;
  std::jthread heartbeat([&] { heartbeatLoop(forever, peers); });
  std::jthread inspection([&] { inspectLoop(forever, peers); });

  prepareRecovery(**store);
  std::jthread outbox([&] {
    outboxLoop(forever, bridge, **store, &resultStored, [&](const Status& outcome, const std::string& line) {
      console.bridgeOutcome("outbox", bridge.server(), outcome, [&line](const Error&) { return line; });
    });
  });
  resumeDurableJobs(forever, {.bridge = bridge,
                              .comfy = comfy,
                              .store = **store,
                              .workflowDir = peers.workflowDir,
                              .outboxReady = &resultStored,
                              .progress = &console.jobs(),
                              .outputs = outputs,
                              .events = &events});
  executeLoop(forever, peers, **store, &resultStored);
  return 0;
}

}  // namespace vantrel

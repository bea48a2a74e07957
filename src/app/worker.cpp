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
#include "platform/autostart.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "comfy/system_info.h"
#include "status/console_status.h"
#include "status/log_file.h"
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


namespace {

int changeAutostart(const std::string& value) {
  if (value != "on" && value != "off") {
    std::fputs("用法：vantrel --autostart on（登录 Windows 后自动启动 Vantrel）或 vantrel --autostart off（不再自动启动）\n",
               stderr);
    return 2;
  }
  if (auto done = platform::setAutostart(value == "on"); !done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  std::fputs(value == "on" ? "Vantrel 已设置开机自动启动：登录 Windows 后会在最小化的窗口里启动 Vantrel，沿用上次保存的设置；"
                             "取消请运行 vantrel --autostart off\n"
                           : "Vantrel 已取消开机自动启动\n",
             stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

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
  // The log begins as soon as its folder exists (on a first start, once
  // the options are saved); the lines before are handed to it then.
  const auto optionsFile = platform::bridgeOptionsPath();
  bool logging = false;
  auto startLog = [&] {
    if (logging || !optionsFile) return;
    auto folder = platform::stat(optionsFile->parent_path());
    if (!folder || !folder->directory) return;
    startLogFile(logFilePath(*optionsFile));
    logging = true;
  };
  startLog();
  if (request.autostart) return changeAutostart(*request.autostart);
  if (auto line = ignoredArgumentsLine(args)) logLine(*line);

  std::vector<std::string> notices;
  auto options = parseOptions(args, &notices);
  if (!options) fatal(options.error());
  redactFromLog(options->token);
  startLog();
  // The token is saved now; the command line need not show it any longer.
  platform::hideCommandLineArguments();
  for (const std::string& line : notices) logLine(line);
  if (auto line = workflowDirWarning(*options)) logLine(*line);

  // ComfyUI Desktop listens on 8000. Found there only when the user never
  // chose an address (the saved one is the default) and none is given now;
  // used for this run and never saved, so a ComfyUI at 8188 later is used
  // again.
  std::string comfyFound;
  if (!comfyOnCommandLine(args) && options->comfy == kDefaultComfyURL && !comfyAnswersAt(options->comfy) &&
      comfyAnswersAt(kComfyDesktopURL)) {
    options->comfy = kComfyDesktopURL;
    comfyFound = "127.0.0.1:8188 上没有 ComfyUI，在 ComfyUI 桌面版的端口 8000 上找到了；这个地址不会保存";
    logLine(
        "Vantrel 127.0.0.1:8188 上没有 ComfyUI，但在 127.0.0.1:8000（ComfyUI 桌面版的端口）上找到了，这次就用它；"
        "这个地址不会保存，要一直用它请加 --comfy http://127.0.0.1:8000\n");
  }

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
  console.configure({.server = options->server,
                     .comfy = options->comfy,
                     .version = buildVersion(),
                     .dataFolder = optionsFile ? platform::pathToUtf8(optionsFile->parent_path()) : std::string()});
  if (!comfyFound.empty()) console.comfyFound(comfyFound);
  if (auto entry = platform::autostartCommand()) console.autostart(entry->has_value());
  console.watchBridge([&bridge] { return bridge.longestWait(); });
  comfy.availability().setChangeObserver([&](const Status& outcome) {
    console.comfyOutcome(comfy.address(), outcome);
    if (outcome) copier->comfyBack();
  });
  auto server = startOutputServer(comfy, options->server, **store, outputs, {}, &console);
  if (!server) fatal(wrap("启动 Bridge 本地结果服务失败", server.error()));
  // Started after the last way out through fatal(): exit() must not find
  // its thread running.
  events.start();

  const std::string banner =
      vantrel::format("Vantrel connecting to {}\nVantrel outputs available at {}\n", options->server, outputs.origin());
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);
  logFileOnly(banner);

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
                              .events = &events,
                              .cancels = &console.cancels()});
  executeLoop(forever, peers, **store, &resultStored);
  return 0;
}

}  // namespace vantrel

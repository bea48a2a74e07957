// Canvases that cost far more to flatten than their size, given to the real
// worker as inspections and as execute requests (`workflowJson`): a
// thousand instances of a thousand-member group, two hundred nodes sharing
// the id of a 50,000-node subgraph instance, long Get/Set chains read by
// two thousand inputs among 2,500 other nodes, and instances of definitions
// with large tables, long ids, 200,000 identical links or a member with
// 100,000 slots. Each request is answered with a failure in words, within an
// address space the shapes once outgrew many times over, and the worker goes
// on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "dev_tools.h"
#include "support/canvas_shapes.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using devtools::getJSON;
using devtools::postJSON;
namespace fs = std::filesystem;

constexpr const char* kToken = "budget-token";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space for their shadow.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
// Well above what the worker needs (its threads' stacks and malloc arenas
// are reserved address space), far below what the shapes took.
constexpr std::size_t kAddressSpace = std::size_t{1} << 30;

class CanvasBudgetEndToEnd : public devtools::RealWorkerTest {
 protected:
  CanvasBudgetEndToEnd() : RealWorkerTest("budget") {}

  // Enqueues a request and waits for its result body; null when none came
  // within the hang guard.
  static Json answer(int bridgePort, const std::string& kind, const Json& payload) {
    auto queued = postJSON(bridgePort, "/dev/enqueue", Json{{"kind", kind}, {"payload", payload}});
    EXPECT_EQ(queued.status, 200) << queued.text;
    Json record = devtools::waitForRequest(
        bridgePort, stringValue(queued.body, "id"),
        [](const Json& r) {
          const Json* body = member(r, "result");
          return body && body->is_object();
        },
        90s);
    const Json* body = member(record, "result");
    return body && body->is_object() ? *body : Json();
  }
};

TEST_F(CanvasBudgetEndToEnd, CanvasesThatMultiplyAreRefusedInWordsAndTheWorkerServesOn) {
  auto comfy = devtools::startTool("vantrel-simcomfy", {"--run-ms", "100"});
  auto bridge = devtools::startTool("vantrel-devbridge", {"serve", "--token", kToken, "--poll-wait-ms", "500"});
  ASSERT_FALSE(comfy.url.empty());
  ASSERT_FALSE(bridge.url.empty());
  testing::ChildLimits limits;
  if (kLimitAddressSpace) limits.addressSpaceBytes = kAddressSpace;
  testing::ChildProcess worker(devtools::binary("vantrel"),
                               {"--server", bridge.url, "--token", kToken, "--comfy", comfy.url, "--workflow-dir",
                                std::string(VANTREL_SOURCE_DIR) + "/workflows"},
                               {{"LOCALAPPDATA", home_.string()}}, limits);
  ASSERT_TRUE(worker.waitForOut("Vantrel outputs available at http://127.0.0.1:8189", 15s)) << worker.err();

  struct Shape {
    const char* name;
    Json canvas;
    std::string error;
  };
  const Shape shapes[] = {
      {"multiplied groups", shapes::multipliedGroups(), "画布展开分组节点和子图后超过 4000 个节点，无法转换"},
      // The others get ids of their own; the instance is expanded once.
      {"an id shared with a subgraph instance", shapes::idSharedWithASubgraph(),
       "画布展开分组节点和子图后超过 4000 个节点，无法转换"},
      // Flattened in full; the fillers' class then ends the conversion.
      {"Get/Set chains", shapes::getSetChains(), "这台电脑的 ComfyUI 里没有节点类型 Filler（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
      // Copies of a definition's tables and of long ids in every instance.
      {"group instances of a large member", shapes::groupLinkTables(), "画布展开分组节点和子图后超过 16 MB，无法转换"},
      {"long ids in deep subgraphs", shapes::longIdsAndPrefixes(), "画布展开分组节点和子图后超过 16 MB，无法转换"},
      // Too many small values to read at all: the request's id and lease
      // are read without its payload, which is refused in words.
      {"identical links in every instance", shapes::identicalLinks(),
       "请求内容的结构过于复杂（解析后超过 24MB），无法处理"},
      {"a muted member with 100,000 slots", shapes::mutedMemberSlots(),
       "请求内容的结构过于复杂（解析后超过 24MB），无法处理"},
      {"the review's execute request", shapes::mixedExecuteCanvas(), "画布展开分组节点和子图后超过 4000 个节点，无法转换"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Json requests[][2] = {
        {Json("inspect"), Json{{"workflowJson", shape.canvas}, {"capability", "image"}}},
        {Json("execute"), Json{{"workflowJson", shape.canvas}, {"mode", "image"}}},
    };
    for (const auto& [kind, payload] : requests) {
      SCOPED_TRACE(stringValue(kind));
      Json body = answer(bridge.port, stringValue(kind), payload);
      ASSERT_TRUE(body.is_object()) << "no answer; the worker " << (worker.running() ? "runs" : "has ended") << "\n"
                                    << worker.err();
      EXPECT_EQ(stringValue(body, "status"), "failed");
      EXPECT_NE(stringValue(body, "error").find(shape.error), std::string::npos) << stringValue(body, "error");
      ASSERT_TRUE(worker.running()) << worker.err();
    }
  }

  // And the next requests are served as ever.
  Json inspected = answer(bridge.port, "inspect", Json{{"workflowId", "txt2img-basic"}, {"capability", "image"}});
  EXPECT_EQ(stringValue(inspected, "status"), "succeeded") << stringValue(inspected, "error");
  Json executed = answer(bridge.port, "execute", Json{{"workflowId", "txt2img-basic"}, {"mode", "image"}});
  EXPECT_EQ(stringValue(executed, "status"), "succeeded") << stringValue(executed, "error");
  EXPECT_TRUE(worker.running()) << worker.err();
}

}  // namespace
}  // namespace vantrel

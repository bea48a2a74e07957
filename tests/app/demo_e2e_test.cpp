// The local demo's road, end to end, with the real worker binary between
// the development bridge service and the simulated ComfyUI: one
// text-to-image request and one inspection, the output fetched through the
// worker's output server on 127.0.0.1:8189.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "dev_tools.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using devtools::getJSON;
using devtools::postJSON;
using devtools::waitForRequest;
namespace fs = std::filesystem;

constexpr const char* kToken = "e2e-token";
constexpr const char* kPromptText = "an end-to-end prompt: a green teapot on a windowsill";

class DemoEndToEnd : public devtools::RealWorkerTest {
 protected:
  DemoEndToEnd() : RealWorkerTest("demo") {}
};

TEST_F(DemoEndToEnd, TextToImageAndInspectionThroughTheRealWorker) {
  auto comfy = devtools::startTool("vantrel-simcomfy", {"--run-ms", "300"});
  auto bridge = devtools::startTool("vantrel-devbridge", {"serve", "--token", kToken, "--poll-wait-ms", "500"});
  ASSERT_FALSE(comfy.url.empty());
  ASSERT_FALSE(bridge.url.empty());
  testing::ChildProcess worker(devtools::binary("vantrel"),
                               {"--server", bridge.url, "--token", kToken, "--comfy", comfy.url, "--workflow-dir",
                                std::string(VANTREL_SOURCE_DIR) + "/workflows"},
                               {{"LOCALAPPDATA", home_.string()}});
  ASSERT_TRUE(worker.waitForOut("Vantrel outputs available at http://127.0.0.1:8189", 15s)) << worker.err();

  Json execute{{"workflowId", "txt2img-basic"},
               {"mode", "image"},
               {"workflowOverrides", Json::array({Json{{"nodeId", "6"}, {"fieldName", "text"}, {"value", kPromptText}}})}};
  auto queued = postJSON(bridge.port, "/dev/enqueue", Json{{"kind", "execute"}, {"payload", execute}});
  ASSERT_EQ(queued.status, 200) << queued.text;
  std::string executeId = stringValue(queued.body, "id");
  queued = postJSON(bridge.port, "/dev/enqueue",
                    Json{{"kind", "inspect"}, {"payload", Json{{"workflowId", "txt2img-basic"}, {"capability", "image"}}}});
  ASSERT_EQ(queued.status, 200) << queued.text;
  std::string inspectId = stringValue(queued.body, "id");

  // The result goes out with the outbox's next pass (at most 5 s) and the
  // clean-up rides on the execute poll after the acknowledgement.
  Json run = waitForRequest(
      bridge.port, executeId, [](const Json& r) { return stringValue(r, "state") == "cleaned-up"; }, 25s);
  ASSERT_EQ(stringValue(run, "state"), "cleaned-up") << writeJSON(run).value_or("") << "\n" << worker.err();
  Json inspection = waitForRequest(
      bridge.port, inspectId, [](const Json& r) { return stringValue(r, "acknowledged") == "true"; }, 10s);
  ASSERT_EQ(stringValue(inspection, "acknowledged"), "true") << writeJSON(inspection).value_or("");

  // One lease, the two checkpoints in order, one result taken.
  EXPECT_EQ(numberValue(run, "leases"), 1);
  EXPECT_EQ(numberValue(run, "resultsAccepted"), 1);
  EXPECT_EQ(numberValue(run, "conflictingResults"), 0);
  Json seen = run["checkpoints"];
  ASSERT_EQ(seen.size(), 2u) << writeJSON(seen).value_or("");
  EXPECT_EQ(stringValue(seen[0], "state"), "submitting");
  EXPECT_EQ(stringValue(seen[1], "state"), "submitted");
  std::string promptId = stringValue(seen[1], "promptId");

  Json body = run["result"];
  ASSERT_EQ(stringValue(body, "status"), "succeeded") << stringValue(body, "error");
  Json images = body["result"]["images"];
  ASSERT_EQ(images.size(), 1u);
  std::string url = stringValue(images[0], "url");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:8189/outputs/")) << url;
  EXPECT_EQ(stringValue(images[0], "mimeType"), "image/png");

  // ComfyUI received exactly one prompt, carrying the request's text.
  Json prompts = getJSON(comfy.port, "/dev/prompts").body;
  ASSERT_EQ(numberValue(prompts, "total"), 1) << writeJSON(prompts).value_or("");
  EXPECT_EQ(stringValue(prompts["prompts"][0], "positiveText"), kPromptText);
  EXPECT_EQ(stringValue(prompts["prompts"][0], "promptId"), promptId);

  // The output comes through the worker's output server, byte for byte
  // what ComfyUI keeps.
  auto output = devtools::client(8189).Get(url.substr(std::string("http://127.0.0.1:8189").size()));
  ASSERT_TRUE(output);
  ASSERT_EQ(output->status, 200);
  EXPECT_EQ(output->get_header_value("Content-Type"), "image/png");
  ASSERT_TRUE(output->body.starts_with("\x89PNG\r\n\x1a\n"));
  std::string filename = stringValue(prompts["prompts"][0]["outputs"][0]);
  auto original = devtools::client(comfy.port).Get("/view?filename=" + filename + "&subfolder=&type=output");
  ASSERT_TRUE(original);
  EXPECT_EQ(output->body, original->body);

  // The status page's state shows the job among the finished ones, with
  // the picture at the address the result names, and not the token.
  auto state = getJSON(8189, "/status.json");
  ASSERT_EQ(state.status, 200) << state.text;
  Json finished = state.body["recentJobs"];
  ASSERT_FALSE(finished.empty()) << state.text;
  EXPECT_EQ(stringValue(finished[0], "requestId"), executeId);
  EXPECT_EQ(stringValue(finished[0], "workflow"), "txt2img-basic");
  EXPECT_EQ(stringValue(finished[0], "status"), "succeeded");
  ASSERT_EQ(finished[0]["outputs"].size(), 1u) << state.text;
  EXPECT_EQ(stringValue(finished[0]["outputs"][0], "path"), url.substr(std::string("http://127.0.0.1:8189").size()));
  EXPECT_EQ(stringValue(state.body["bridge"], "state"), "connected");
  EXPECT_EQ(stringValue(state.body["comfy"], "state"), "reachable");
  EXPECT_EQ(state.text.find(kToken), std::string::npos);

  // The inspection found the workflow and bound its positive text to the prompt.
  Json inspected = inspection["result"];
  ASSERT_EQ(stringValue(inspected, "status"), "succeeded") << stringValue(inspected, "error");
  EXPECT_EQ(inspected["result"]["workflowJson"].size(), 7u);
  std::string promptField;
  for (const Json& field : inspected["result"]["fields"]) {
    if (stringValue(field, "source") == "prompt") promptField = stringValue(field, "id");
  }
  EXPECT_EQ(promptField, "6::text");

  // The heartbeat offers the shipped workflow and sees ComfyUI online.
  Json beat = getJSON(bridge.port, "/dev/heartbeat").body;
  Json caps = beat["body"]["capabilities"];
  EXPECT_TRUE(isTrue(caps["comfyOnline"]));
  ASSERT_FALSE(caps["workflows"].empty());
  EXPECT_EQ(stringValue(caps["workflows"][0], "workflowId"), "txt2img-basic.json");
}

}  // namespace
}  // namespace vantrel

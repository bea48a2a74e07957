// The workflows saved in ComfyUI: listed through its userdata API, kept
// while ComfyUI is down, loaded and run by their ids.
#include "comfy/saved_workflows.h"

#include <gtest/gtest.h>

#include "comfy/endpoint.h"
#include "support/fake_comfy.h"

namespace vantrel {
namespace {

using testing::FakeComfy;

TEST(SavedWorkflows, OfferedFromComfyUIKeptWhileItIsDownAndLoadedByPath) {
  FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  ComfySavedWorkflows& saved = endpoint.savedWorkflows();

  // A user who saved nothing: ComfyUI has no folder and answers 404.
  ASSERT_TRUE(saved.refresh(Context::background()));
  EXPECT_EQ(saved.offered(), Json::array());

  comfy.saveWorkflow("Zebra.json", R"({"nodes": []})");
  comfy.saveWorkflow("portraits/face fix.json", R"({"workflow": {"1": {"class_type": "X", "inputs": {}}}})");
  comfy.saveWorkflow("portraits/face fix.config.json", "{}");
  comfy.saveWorkflow("notes.txt", "{}");
  ASSERT_TRUE(saved.refresh(Context::background()));
  const Json expected = Json::parse(R"([
    {"workflowId": "comfyui:portraits/face fix.json", "title": "ComfyUI/portraits/face fix"},
    {"workflowId": "comfyui:Zebra.json", "title": "ComfyUI/Zebra"}])");
  EXPECT_EQ(saved.offered(), expected);

  auto one = saved.load(Context::background(), "portraits/face fix.json");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE(one->contains("workflow"));
  auto gone = saved.load(Context::background(), "gone.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ComfyUI 中没有这个工作流：gone.json");

  // ComfyUI down: the list stays as it was; nothing was ever written to it.
  comfy.server().failTimes("GET", "/api/userdata", 1, testing::Reply::text("down", 502));
  EXPECT_FALSE(saved.refresh(Context::background()));
  EXPECT_EQ(saved.offered(), expected);
  for (const auto& r : comfy.server().requests()) {
    if (r.path.starts_with("/api/")) {
      EXPECT_EQ(r.method, "GET") << r.path;
    }
  }
  auto listed = comfy.server().requests("/api/userdata");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].query, "dir=workflows&recurse=true&full_info=true");
}

}  // namespace
}  // namespace vantrel

// Which job is which: the prompt, the workflow's name, the size and mode
// read from the workflow about to be submitted.
#include "workflow/identity.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

const char* kWorkflow = R"({
  "3": {"class_type": "KSampler", "inputs": {"seed": 1}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 1024, "height": 768, "batch_size": 1}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "  a lighthouse at dusk, oil painting  "}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry"}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x"}, "_meta": {"title": "海报输出"}}})";

TEST(JobIdentity, FromTheWorkflowAboutToBeSubmitted) {
  const JsonMap workflow = Json::parse(kWorkflow);
  const JsonMap payload = Json::parse(R"({"mode": "image"})");
  const WorkflowRequest fromPage = WorkflowRequest::read(payload);
  struct Case {
    const char* name;
    Json fields;
    std::string prompt;
  };
  const Case cases[] = {
      {"the mapped prompt field", Json::parse(R"([{"nodeId": "7", "fieldName": "text", "source": "prompt"}])"), "blurry"},
      {"no mapping: the first text encoder, trimmed", Json(), "a lighthouse at dusk, oil painting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobIdentity identity = identifyJob(workflow, readFieldRecords(c.fields), fromPage);
    EXPECT_EQ(identity.prompt, c.prompt);
    EXPECT_EQ(identity.workflow, "海报输出");  // no file id: the output node's title
    EXPECT_EQ(identity.width, 1024);
    EXPECT_EQ(identity.height, 768);
    EXPECT_EQ(identity.mode, "image");
  }

  JsonMap longer = workflow;
  longer["6"]["inputs"]["text"] = std::string(30, 'a') + std::string(60, 'b') + "的";
  const JsonMap named = Json::parse(R"({"workflowId": "txt2img-basic", "mode": "video"})");
  const JobIdentity identity = identifyJob(longer, {}, WorkflowRequest::read(named));
  EXPECT_EQ(identity.prompt, std::string(30, 'a') + std::string(50, 'b') + "…");
  EXPECT_EQ(identity.workflow, "txt2img-basic");
  EXPECT_EQ(identity.mode, "video");

  const JobIdentity bare = identifyJob(Json::parse(R"({"1": {"class_type": "X", "inputs": {}}})"), {}, fromPage);
  EXPECT_EQ(bare.prompt, "");
  EXPECT_EQ(bare.workflow, "");
  EXPECT_EQ(bare.width, 0);
}

TEST(JobIdentity, ReferencesAreTheUploadedImagesItsLoadersRead) {
  const JsonMap workflow = Json::parse(R"({
    "1": {"class_type": "LoadImage", "inputs": {"image": "ref-a.png"}},
    "2": {"class_type": "LoadImage", "inputs": {"image": "example.png"}},
    "3": {"class_type": "LoadImageMask", "inputs": {"image": "ref-a.png", "channel": "alpha"}},
    "4": {"class_type": "LoadVideo", "inputs": {"file": "clip.mp4"}},
    "5": {"class_type": "LoadImage", "inputs": {"image": "../secret.png"}},
    "6": {"class_type": "LoadImage", "inputs": {"image": "ref-b.png"}},
    "7": {"class_type": "LoadImage", "inputs": {"image": "ref-c.png"}},
    "8": {"class_type": "LoadImage", "inputs": {"image": "ref-d.png"}},
    "9": {"class_type": "LoadImage", "inputs": {"image": "ref-e.png"}}})");
  const WorkflowRequest request = WorkflowRequest::read(Json::parse(R"({"mode": "image"})"));
  // The workflow's own example, a video, a name that is not plain and one
  // beyond the first four are left out; a file read twice counts once.
  const std::vector<std::string> uploaded = {"ref-a.png", "clip.mp4", "../secret.png", "ref-b.png",
                                             "ref-c.png", "ref-d.png", "ref-e.png"};
  const JobIdentity identity = identifyJob(workflow, {}, request, uploaded);
  EXPECT_EQ(identity.references, (std::vector<std::string>{"ref-a.png", "ref-b.png", "ref-c.png", "ref-d.png"}));
  EXPECT_TRUE(identifyJob(workflow, {}, request).references.empty());
}

}  // namespace
}  // namespace vantrel

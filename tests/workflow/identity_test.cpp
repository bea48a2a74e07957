// Which job is which: the prompt, the workflow's name, the size and mode
// read from the workflow about to be submitted.
#include "workflow/identity.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Node 6 comes before node 7, so it is the first text encoder, and the blanks around its text are
// there to be trimmed. The title on node 9 names the job when the request carries no id.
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
    // Json() is null, so the second case has no field records and falls back to node 6. The first
    // case maps node 7, whose text wins although that node comes later.
    const JobIdentity identity = identifyJob(workflow, readFieldRecords(c.fields), fromPage);
    EXPECT_EQ(identity.prompt, c.prompt);
    EXPECT_EQ(identity.workflow, "海报输出");  // no file id: the output node's title
    EXPECT_EQ(identity.width, 1024);
    EXPECT_EQ(identity.height, 768);
    EXPECT_EQ(identity.mode, "image");
  }

  JsonMap longer = workflow;
  // 91 characters go in. The first 80 come back (30 a, 50 b) followed by an ellipsis; the other 10
  // b and the closing character are dropped.
  longer["6"]["inputs"]["text"] = std::string(30, 'a') + std::string(60, 'b') + "的";
  const JsonMap named = Json::parse(R"({"workflowId": "txt2img-basic", "mode": "video"})");
  const JobIdentity identity = identifyJob(longer, {}, WorkflowRequest::read(named));
  EXPECT_EQ(identity.prompt, std::string(30, 'a') + std::string(50, 'b') + "…");
  // The request's id wins although node 9 still has its title.
  EXPECT_EQ(identity.workflow, "txt2img-basic");
  EXPECT_EQ(identity.mode, "video");

  // Without a text encoder, a title or a size node the fields are empty text and 0; nothing fails.
  const JobIdentity bare = identifyJob(Json::parse(R"({"1": {"class_type": "X", "inputs": {}}})"), {}, fromPage);
  EXPECT_EQ(bare.prompt, "");
  EXPECT_EQ(bare.workflow, "");
  EXPECT_EQ(bare.width, 0);
}

}  // namespace
}  // namespace vantrel

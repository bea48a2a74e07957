#include "comfy/prompt_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "comfy/run.h"
#include "core/text.h"
#include "http/json_request.h"
#include "support/fake_comfy.h"

namespace vantrel {
namespace {

// Answers as ComfyUI's validation writes them.
struct Case {
  const char* name;
  const char* answer;
  std::optional<std::string> text;
};

const Case kCases[] = {
    {"node errors in node-id order, one line per problem, the input named",
     R"({"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                   "details": "", "extra_info": {}},
         "node_errors": {
           "10": {"errors": [{"type": "required_input_missing", "message": "Required input is missing",
                              "details": "images", "extra_info": {"input_name": "images"}}],
                  "dependent_outputs": ["10"], "class_type": "SaveImage"},
           "4": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                             "details": "ckpt_name: 'x.safetensors' not in ['a.safetensors']",
                             "extra_info": {"input_name": "ckpt_name", "received_value": "x.safetensors"}},
                            {"type": "exception_during_inner_validation", "message": "Exception", "details": "",
                             "extra_info": {}}],
                 "dependent_outputs": ["9"], "class_type": "CheckpointLoaderSimple"}}})",
     "节点 4（CheckpointLoaderSimple）的输入 ckpt_name：Value not in list（ckpt_name: 'x.safetensors' not in "
     "['a.safetensors']）\n节点 4（CheckpointLoaderSimple）：Exception\n"
     "节点 10（SaveImage）的输入 images：Required input is missing（images）"},
    {"a class ComfyUI does not know, named before validation",
     R"({"error": {"type": "missing_node_type", "message": "Node 'Foo' not found. The custom node may not be installed.",
                   "details": "Node ID '#7'", "extra_info": {"node_id": "7", "class_type": "Foo", "node_title": "Foo"}},
         "node_errors": {}})",
     "节点 7（Foo）：Node 'Foo' not found. The custom node may not be installed.（Node ID '#7'）"},
    {"no outputs", R"({"error": {"type": "prompt_no_outputs", "message": "Prompt has no outputs", "details": "",
                                  "extra_info": {}}, "node_errors": []})",
     "Prompt has no outputs"},
    {"a node entry without errors", R"({"error": {"message": "m"}, "node_errors": {"3": {"class_type": "X"}}})",
     "节点 3（X）：未通过 ComfyUI 校验"},
    {"an error text is no known shape", R"({"error": "bad", "node_errors": {}})", std::nullopt},
    {"no error", R"({"node_errors": {"1": {}}})", std::nullopt},
    {"not an object", R"([1])", std::nullopt},
};

TEST(PromptRefusal, Describes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describePromptRefusal(Json::parse(c.answer)), c.text);
  }
}

TEST(PromptRefusal, LongDetailsAreCut) {
  std::string details(5000, 'x');
  Json answer = {{"error", {{"message", "m"}}},
                 {"node_errors", Json::object()}};
  answer["error"]["details"] = details;
  std::string text = describePromptRefusal(answer).value();
  EXPECT_EQ(text, "m（" + std::string(298, 'x') + "…");

  Json many = {{"error", {{"message", "m"}}}, {"node_errors", Json::object()}};
  for (int i = 0; i < 40; ++i) {
    many["node_errors"][std::to_string(i)] = {{"class_type", "C"}, {"errors", {{{"message", std::string(100, 'y')}}}}};
  }
  std::string all = describePromptRefusal(many).value();
  EXPECT_TRUE(all.ends_with("…"));
  EXPECT_EQ(std::string(leadingCharacters(all, 2001)), all);  // 2000 characters and the ellipsis
  EXPECT_NE(std::string(leadingCharacters(all, 2000)), all);
}

// Through a real submission: the refusal in words, the status still found.
TEST(PromptRefusal, SubmissionErrorInWords) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  comfy.server().queue("POST", "/prompt", fakes::Reply::json(R"({"error": {"type": "prompt_outputs_failed_validation",
      "message": "Prompt outputs failed validation", "details": "", "extra_info": {}},
      "node_errors": {"4": {"errors": [{"message": "Value not in list", "details": "ckpt_name: 'x' not in []",
      "extra_info": {"input_name": "ckpt_name"}}], "class_type": "CheckpointLoaderSimple"}}})", 400));
  comfy.server().queue("POST", "/prompt", fakes::Reply::json(R"({"error": {"message": "m"}})", 500));
  auto refused = submitPrompt(Context::background(), endpoint, Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "ComfyUI 提交工作流失败：节点 4（CheckpointLoaderSimple）的输入 ckpt_name：Value not in list（ckpt_name: 'x' "
            "not in []）");
  const HTTPStatusError* status = as<HTTPStatusError>(refused.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->statusCode, 400);

  // Only a 400 is a refusal of the workflow; other statuses keep the raw text.
  auto failed = submitPrompt(Context::background(), endpoint, Json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), R"(ComfyUI 提交工作流失败：HTTP 500: {"error": {"message": "m"}})");
}

}  // namespace
}  // namespace vantrel

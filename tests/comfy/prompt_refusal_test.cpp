/*
 * Checks the wording that turns ComfyUI's refusal of a prompt into lines a user can act on: what
 * is wrong at which node, followed by advice. Recorded answers of two ComfyUI versions are read
 * from the fixtures folder and have to give the same text. Answers written inline cover mixed
 * errors, unknown shapes and overlong details. The last test sends a prompt through submitPrompt
 * to a fake ComfyUI and checks that the wording reaches the caller with the HTTP status still
 * attached.
 */
#include "comfy/prompt_refusal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "comfy/run.h"
#include "core/text.h"
#include "http/json_request.h"
#include "support/fake_comfy.h"

namespace vantrel {
namespace {

// VANTREL_SOURCE_DIR has to be defined by the build as a string literal, since it is joined to the
// literal after it.
const std::string kRecorded = VANTREL_SOURCE_DIR "/tests/fixtures/realcomfy/errors/";

// The file is read in binary mode, so its bytes stay as recorded. A file that cannot be opened
// gives an empty string, not an error, which is why the loop over the versions checks for that
// before parsing.
std::string recorded(const std::string& name) {
  std::ifstream in(kRecorded + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// These three endings are shared by several expected texts. They are plain character pointers, so
// a text they are added to has to start as a std::string: two pointers cannot be added.
constexpr const char* kMissingNode =
    "建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试";
constexpr const char* kExport = "建议：在 ComfyUI 里打开这个工作流，确认能运行后用“导出（API）”重新导出，再用导出的文件";
constexpr const char* kEdit = "建议：在 ComfyUI 里打开这个工作流，把提示的地方改好并确认能运行，保存后再试";

// The refusals of the real ComfyUI 0.3.64 and 0.33, as recorded: both
// versions read the same, though 0.33 names a missing class in its own way
// (missing_node_type) and 0.3.64 only in an English sentence.
TEST(PromptRefusal, RealAnswersOfBothVersions) {
  struct Case {
    const char* file;  // without the version
    std::string text;
  };
  const std::string modelMissing =
      "节点 4（CheckpointLoaderSimple）的输入 ckpt_name：模型文件 v1-5-pruned-emaonly.safetensors 不在 ComfyUI 的 "
      "models/checkpoints 文件夹里\n";
  const std::string modelAdvice =
      "建议：把 v1-5-pruned-emaonly.safetensors 放进 ComfyUI 的 models/checkpoints 文件夹后重启 ComfyUI，或在工作流里改选已有的文件";
  // In value_not_in_list the folder holds six files and the text names five, then gives the total.
  // An empty folder gets a sentence of its own, while the first line and the advice stay the same.
  const Case cases[] = {
      {"unknown_class", std::string("节点 1 的类型 NoSuchNode 在这台电脑的 ComfyUI 里没有安装\n") + kMissingNode},
      {"unknown_class_vhs", std::string("节点 1 的类型 VHS_VideoCombine 在这台电脑的 ComfyUI 里没有安装\n") + kMissingNode},
      {"value_not_in_list",
       modelMissing +
           "ComfyUI 的 models/checkpoints 文件夹里现有 anything-v5.ckpt、dreamshaper_8.safetensors、"
           "flux1-dev-fp8.safetensors、juggernautXL_v9.safetensors、realisticVision_v60.safetensors 等 6 个\n" +
           modelAdvice},
      {"value_not_in_list_empty", modelMissing + "ComfyUI 的 models/checkpoints 文件夹里现在没有任何文件\n" + modelAdvice},
      {"missing_required_input",
       std::string("节点 1（EmptyImage）缺少必需的输入 color\n节点 2（SaveImage）缺少必需的输入 filename_prefix\n") + kEdit},
      {"load_image_absent_file",
       "节点 1（LoadImage）的输入 image：参考文件 absent.png 不在 ComfyUI 的 input 文件夹里，或不是能读取的图片\n"
       "建议：重新提交一次，让 Vantrel 再上传参考文件；工作流里写死了文件名时，请把这个文件放进 ComfyUI 的 input 文件夹"},
      {"no_output_node",
       "工作流里没有输出节点，ComfyUI 不会运行它\n建议：在工作流里加一个输出节点（例如“保存图像”“保存视频”或“预览图像”）后再试"},
      {"node_without_class_type", std::string("节点 1 没有写明节点类型（class_type），工作流不完整\n") + kExport},
      {"value_below_min", "节点 1（EmptyImage）的输入 width：值 0 小于最小值 1\n建议：在工作流里把这个值改到允许的范围内"},
      {"link_to_absent_node", std::string("节点 2（SaveImage）的一个输入连到了工作流里不存在的节点 9\n") + kExport},
  };
  // The ten cases are read once for each version, as in unknown_class-0.3.64.json and
  // unknown_class-0.33.json. The expected text is shared, so any difference between the versions
  // in the wording fails here.
  for (const char* version : {"0.3.64", "0.33"}) {
    for (const Case& c : cases) {
      const std::string file = std::string(c.file) + "-" + version + ".json";
      SCOPED_TRACE(file);
      const std::string answer = recorded(file);
      ASSERT_FALSE(answer.empty());
      // The function returns an optional; one without a value is unequal to any string, so an
      // answer that is not recognised fails here too.
      EXPECT_EQ(describePromptRefusal(Json::parse(answer)), c.text);
    }
  }
  // A loop of links is reported at both nodes on it, with the same path, and the advice still
  // comes once. Just the 0.33 recording is read, so this stands outside the loop over versions.
  EXPECT_EQ(describePromptRefusal(Json::parse(recorded("link_cycle-0.33.json"))),
            std::string("节点 1（ImageInvert）：连线绕成了一个圈（2 (ImageInvert) -> 1 (ImageInvert) -> 2 (ImageInvert)）\n"
                        "节点 2（ImageInvert）：连线绕成了一个圈（2 (ImageInvert) -> 1 (ImageInvert) -> 2 (ImageInvert)）\n") +
                kEdit);
}

// Shapes the recordings do not show.
struct Case {
  const char* name;
  const char* answer;
  // No value means that the answer has no shape the function knows, so it offers no wording.
  std::optional<std::string> text;
};

// In the first case the nodes come out by number, 3, 4, 10, although 10 is first in the answer and
// would also sort first as text. Advice follows the order in which its kind first turns up. The
// input name decides between a plain value and a model file: lora_name leads to models/loras,
// sampler_name to no folder. The choices are read from either form of input_config, a bare list or
// the options of a COMBO.
const Case kCases[] = {
    {"several kinds: each problem a line, each kind's advice once, after them",
     R"({"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                   "details": "", "extra_info": {}},
         "node_errors": {
           "10": {"errors": [{"type": "required_input_missing", "message": "Required input is missing",
                              "details": "images", "extra_info": {"input_name": "images"}}],
                  "dependent_outputs": ["10"], "class_type": "SaveImage"},
           "3": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                             "details": "sampler_name: 'eulr' not in ['euler', 'ddim']",
                             "extra_info": {"input_name": "sampler_name", "received_value": "eulr",
                                            "input_config": [["euler", "ddim"], {}]}},
                            {"type": "exception_during_inner_validation", "message": "Exception", "details": "",
                             "extra_info": {}}],
                 "dependent_outputs": ["9"], "class_type": "KSampler"},
           "4": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                             "details": "lora_name: 'a.safetensors' not in []",
                             "extra_info": {"input_name": "lora_name", "received_value": "a.safetensors",
                                            "input_config": ["COMBO", {"options": []}]}}],
                 "dependent_outputs": ["9"], "class_type": "LoraLoader"}}})",
     std::string("节点 3（KSampler）的输入 sampler_name：值 eulr 不是可选的值；可选的有 euler、ddim\n"
                 "节点 3（KSampler）：Exception\n"
                 "节点 4（LoraLoader）的输入 lora_name：模型文件 a.safetensors 不在 ComfyUI 的 models/loras 文件夹里\n"
                 "ComfyUI 的 models/loras 文件夹里现在没有任何文件\n"
                 "节点 10（SaveImage）缺少必需的输入 images\n"
                 "建议：在工作流里改选列出的值之一；工作流来自更新的 ComfyUI 时，请先更新 ComfyUI\n") +
         kExport +
         "\n建议：把 a.safetensors 放进 ComfyUI 的 models/loras 文件夹后重启 ComfyUI，或在工作流里改选已有的文件\n" + kEdit},
    {"a node entry without errors", R"({"error": {"message": "m"}, "node_errors": {"3": {"class_type": "X"}}})",
     std::string("节点 3（X）：未通过 ComfyUI 校验\n") + kExport},
    {"another refusal keeps ComfyUI's words", R"({"error": {"type": "invalid_prompt", "message": "Bad thing", "details": ""}})",
     std::string("ComfyUI 认为这个工作流无效：Bad thing\n") + kExport},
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
  // The 20 characters up to and including the opening bracket and the 280 that follow make 300,
  // and then comes the ellipsis. The closing bracket falls away with the rest of the details, but
  // the advice is added after the cut and stays whole.
  EXPECT_EQ(text, "ComfyUI 认为这个工作流无效：m（" + std::string(280, 'x') + "…\n" + kExport);

  Json many = {{"error", {{"message", "m"}}}, {"node_errors", Json::object()}};
  for (int i = 0; i < 40; ++i) {
    // The three pairs of braces after "errors" make a list that holds one object, the same shape
    // as in the cases above. Forty messages of 100 letters come to more than 4000 characters, well
    // past the limit tested below.
    many["node_errors"][std::to_string(i)] = {{"class_type", "C"}, {"errors", {{{"message", std::string(100, 'y')}}}}};
  }
  std::string all = describePromptRefusal(many).value();
  // The problems are cut, the advice after them is whole.
  EXPECT_TRUE(all.ends_with(std::string("…\n") + kExport)) << all;
  // size() counts bytes, while the limit is meant in characters. The characters used here take at
  // most three bytes each in UTF-8, so 2000 of them fit in 3 * 2000 bytes.
  EXPECT_LE(std::string_view(all).substr(0, all.size() - std::string(kExport).size()).size(), 3u * 2000);
  // This is the bound from the other side: the text has to be longer than 1900 characters, so a
  // cut that throws away far too much is caught as well.
  EXPECT_NE(std::string(leadingCharacters(all, 1900)), all);
}

// Through a real submission: the refusal in words, the status still found.
TEST(PromptRefusal, SubmissionErrorInWords) {
  fakes::FakeComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  // Queued replies are used up in order: the first submission below gets the 400, the second the
  // 500.
  comfy.server().queue("POST", "/prompt", fakes::Reply::json(recorded("value_not_in_list_empty-0.33.json"), 400));
  comfy.server().queue("POST", "/prompt", fakes::Reply::json(R"({"error": {"message": "m"}})", 500));
  auto refused = submitPrompt(Context::background(), endpoint, Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "ComfyUI 提交工作流失败：节点 4（CheckpointLoaderSimple）的输入 ckpt_name：模型文件 v1-5-pruned-emaonly.safetensors "
            "不在 ComfyUI 的 models/checkpoints 文件夹里\nComfyUI 的 models/checkpoints 文件夹里现在没有任何文件\n"
            "建议：把 v1-5-pruned-emaonly.safetensors 放进 ComfyUI 的 models/checkpoints 文件夹后重启 ComfyUI，或在工作流里改选已有的文件");
  // Putting the refusal into words must not hide the typed error: callers can still get at the
  // status code behind the message.
  const HTTPStatusError* status = as<HTTPStatusError>(refused.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->statusCode, 400);

  // Only a 400 is a refusal of the workflow; other statuses keep the raw text.
  auto failed = submitPrompt(Context::background(), endpoint, Json::object());
  ASSERT_FALSE(failed.has_value());
  // The body does have an error object with a message, yet it is shown as it came, because the
  // status is not 400.
  EXPECT_EQ(failed.error().message(), R"(ComfyUI 提交工作流失败：HTTP 500: {"error": {"message": "m"}})");
}

}  // namespace
}  // namespace vantrel

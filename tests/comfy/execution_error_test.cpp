/*
 * Checks how a failed history entry is told to the user. Recorded ComfyUI answers go through
 * completedHistory, whose error text is compared whole: prefix, node, exception and, where it
 * applies, advice. Hand-built message lists go to describeExecutionFailure, which gives no text
 * for shapes it does not know; completedHistory then shows the messages as raw JSON. The last test
 * covers withoutMachinePaths, the cutting of paths whose effect the first test also expects.
 */
#include "comfy/execution_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "comfy/run.h"
#include "core/text.h"

namespace vantrel {
namespace {

const std::string kRecorded = VANTREL_SOURCE_DIR "/tests/fixtures/realcomfy/";

// A missing file reads as empty text, which is no JSON, so it shows up as a failed expectation
// naming the file, and a null value is returned instead of reading an absent answer.
Json recordedEntry(const std::string& file, const std::string& promptId) {
  std::ifstream in(kRecorded + file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto answer = parseJSON(text.str());
  EXPECT_TRUE(answer.has_value()) << file;
  return answer ? (*answer)[promptId] : Json();
}

// If the entry unexpectedly counts as finished, an empty string is returned, so the caller's
// comparison fails too instead of reading an error that is not there.
std::string failureOf(const Json& entry) {
  auto finished = completedHistory(entry);
  EXPECT_FALSE(finished.has_value());
  return finished ? std::string() : finished.error().message();
}

TEST(ExecutionFailure, RecordedBrokenReferenceNamesNodeAndPillowsMessage) {
  // The recorded answer has the folder as a placeholder; a user's machine
  // has a real one there.
  const char* folders[] = {"/home/anna/ComfyUI", "C:\\Users\\李雷\\Documents\\Comfy UI", "D:/AI/ComfyUI_windows_portable/ComfyUI",
                           "\\\\nas\\share\\ComfyUI"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    Json entry = recordedEntry("history_exec_error.json", "vantrel-exec-error");
    // A reference into entry: the last message is a [name, data] pair and [1] its data, so the
    // edit below changes what failureOf sees.
    Json& error = entry["status"]["messages"].back()[1];
    std::string message = error["exception_message"].get<std::string>();
    // 7 is the length of WORKDIR. Were the placeholder absent, find would give npos and replace
    // would throw std::out_of_range, so the test cannot pass on an unedited message.
    message.replace(message.find("WORKDIR"), 7, folder);
    error["exception_message"] = message;

    std::string text = failureOf(entry);
    EXPECT_EQ(text,
              "ComfyUI 工作流执行失败：节点 1（LoadImage）执行出错：PIL.UnidentifiedImageError: cannot identify image "
              "file 'vantrel_bad.png'\n建议：参考文件不存在、已损坏或格式不对，请换一个 PNG、JPEG 或 WebP 文件（视频用 MP4 或 "
              "WebM）重新提交");
    // input is the folder just above the file, so its absence shows that the path was cut down to
    // the file name, not merely shortened by the user's folder.
    for (const char* leak : {"Traceback", "File \"", "execution.py", "dist-packages", "input", "execution_start"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << leak;
    }
  }
}

// ComfyUI 0.33 tells the same failure the same way (its recording keeps
// the folder's placeholder, which names no folder of a machine).
TEST(ExecutionFailure, RecordedBrokenReferenceOfTheNewerComfyUI) {
  Json entry = recordedEntry("history_exec_error-0.33.json", "3e7f45c5-9795-4fdb-a000-88ba949353d6");
  // Without a leading slash, drive letter or share the path is left whole, like a/b/c in the path
  // cases below.
  EXPECT_EQ(failureOf(entry),
            "ComfyUI 工作流执行失败：节点 1（LoadImage）执行出错：PIL.UnidentifiedImageError: cannot identify image "
            "file 'WORKDIR/input/vantrel_bad.png'\n建议：参考文件不存在、已损坏或格式不对，请换一个 PNG、JPEG 或 WebP 文件（视频用 MP4 或 "
            "WebM）重新提交");
}

TEST(ExecutionFailure, RecordedInterruptionSaysItWasStoppedInComfyUI) {
  EXPECT_EQ(failureOf(recordedEntry("history_interrupted.json", "vantrel-slow-1")),
            "ComfyUI 工作流执行失败：任务在 ComfyUI 中被停止了（例如有人在 ComfyUI 的界面上取消了它），"
            "停在节点 3（ImageScale）");
}

// Puts a start event before the failure, so the description has to look past the first pair. data
// need not be an object, which lets a case pass a plain string.
Json errorEvent(Json data) {
  return Json::array({Json::array({"execution_start", {{"prompt_id", "p"}}}), Json::array({"execution_error", data})});
}

TEST(ExecutionFailure, MessagesInWords) {
  const std::string advice = "显存或内存不足：请减小图像尺寸、批量大小或视频长度，或关闭其他占用显卡的程序后再试";
  const std::string longLine(400, 'x');
  struct Case {
    const char* name;
    Json messages;
    std::optional<std::string> text;
  };
  // Advice is also expected for Allocation on device, which never says out of memory. Missing
  // parts take their punctuation with them: no brackets without a node type, no colon after
  // KeyError without a message. The 300 limit counts characters, not bytes: the label has 9
  // non-ASCII characters and 3 ASCII ones, 12 in all but 30 bytes in UTF-8, which leaves 288 for
  // x. The ellipsis comes on top.
  const Case cases[] = {
      {"CUDA out of memory by its type",
       errorEvent({{"node_id", "3"},
                   {"node_type", "KSampler"},
                   {"exception_type", "torch.OutOfMemoryError"},
                   {"exception_message", "CUDA out of memory. Tried to allocate 2.00 GiB."},
                   {"traceback", {"  File \"/srv/comfy/execution.py\", line 1\n"}}}),
       "节点 3（KSampler）执行出错：torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB.\n" + advice},
      {"allocation on device: the first three lines that say something",
       errorEvent({{"node_id", "8"},
                   {"node_type", "VAEDecode"},
                   {"exception_type", "RuntimeError"},
                   {"exception_message",
                    "Allocation on device 0 would exceed allowed memory.\n\nCurrently allocated : 7.04 GiB\n"
                    "Requested : 1.27 GiB\nDevice limit : 8.00 GiB\n"}}),
       "节点 8（VAEDecode）执行出错：RuntimeError: Allocation on device 0 would exceed allowed memory.\n"
       "Currently allocated : 7.04 GiB\nRequested : 1.27 GiB\n" +
           advice},
      {"out of memory in any case, traceback lines of the message left out",
       errorEvent({{"node_id", "5"},
                   {"exception_type", "RuntimeError"},
                   {"exception_message",
                    "Traceback (most recent call last):\n  File \"/opt/c/nodes.py\", line 2, in f\n"
                    "MPS backend Out Of Memory"}}),
       "节点 5执行出错：RuntimeError: MPS backend Out Of Memory\n" + advice},
      {"each line cut to 300 characters",
       errorEvent({{"node_id", "2"}, {"node_type", "T"}, {"exception_message", longLine + "\n" + longLine}}),
       // The label takes 12 of the first line's 300 characters.
       std::string("节点 2（T）执行出错：") + std::string(288, 'x') + "…\n" + std::string(300, 'x') + "…"},
      {"the last failure wins; a type without a message",
       Json::array({Json::array({"execution_error", {{"node_id", "1"}, {"exception_message", "first"}}}),
                    Json::array({"execution_error", {{"node_id", "9"}, {"exception_type", "KeyError"}}})}),
       "节点 9执行出错：KeyError"},
      {"no node named", errorEvent({{"exception_message", "boom"}}), "执行出错：boom"},
      {"interrupted before any node", Json::array({Json::array({"execution_interrupted", Json::object()})}),
       "任务在 ComfyUI 中被停止了（例如有人在 ComfyUI 的界面上取消了它）"},
      // Shapes not known keep the old text.
      {"an error event without anything to tell", errorEvent(Json::object()), std::nullopt},
      {"data that is no object", errorEvent("boom"), std::nullopt},
      {"no failure event", Json::array({Json::array({"execution_start", Json::object()})}), std::nullopt},
      {"not a list", Json("text"), std::nullopt},
      {"events of another form", Json::array({Json{{"execution_error", {{"node_id", "1"}}}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeExecutionFailure(c.messages), c.text);
  }
}

TEST(ExecutionFailure, UnknownShapesKeepTheMessagesText) {
  Json entry = {{"status", {{"status_str", "error"}, {"messages", Json::array({"boom"})}}}, {"outputs", Json::object()}};
  EXPECT_EQ(failureOf(entry), R"(ComfyUI 工作流执行失败：["boom"])");
}

TEST(MachinePaths, CutToTheirLastComponent) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // In quotes a path runs to the closing quote, so Li Lei and ref 1.png are not split at their
  // spaces; outside quotes it ends at a space or comma. A trailing slash does not count as an
  // empty last component: /tmp/work/out/ gives out. /s has a single component and stays as it is.
  const Case cases[] = {
      {"cannot open '/home/a/ComfyUI/models/x.safetensors'", "cannot open 'x.safetensors'"},
      {"No such file: \"C:\\Users\\Li Lei\\ComfyUI\\input\\ref 1.png\" (errno 2)", "No such file: \"ref 1.png\" (errno 2)"},
      {"at D:/AI/ComfyUI/custom_nodes/pack/node.py, line 3", "at node.py, line 3"},
      {"share \\\\nas\\comfy\\in.png gone", "share in.png gone"},
      {"path=/tmp/work/out/ and more", "path=out and more"},
      // Not paths of a machine.
      {"ratio 1/2 of /s, see https://example.com/a/b", "ratio 1/2 of /s, see https://example.com/a/b"},
      {"size mismatch: a/b/c", "size mismatch: a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutMachinePaths(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vantrel

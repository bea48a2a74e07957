/*
 * Tables of JSON literals pin down how workflow field records are read, how many media slots they
 * give, and how a request's overrides end up in a node graph. The first tests check single
 * records. Later ones pass a request payload together with a fresh copy of a small graph and
 * compare the whole graph afterwards, so a stray write fails as surely as a missing one. Apply
 * cases go through applyFromPayload, except where node definitions have to be passed, which calls
 * applyWorkflowFields directly. Error texts are compared literally or by their beginning, so
 * rewording a message means changing these tables too.
 */
#include "workflow/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/workflow_payload.h"

namespace vantrel {
namespace {

using testing::applyFromPayload;

// Records stay text in the tables until a case runs, so a failing expectation can print the very
// record it was given.
Json j(const char* text) { return Json::parse(text); }

// The name is compared as a whole, after trimming, lower-casing and dropping separators:
// "Positive_Prompt" matches, "prompts" does not. A key without a prompt word does not block the
// others, so fieldName "seed" with label "提示词" still counts. The source key plays no part here,
// and a record that is not an object gives false.
TEST(PromptWorkflowField, RecognisesPromptWordsInAnyNameKey) {
  struct Case {
    const char* record;
    bool prompt;
  };
  const std::vector<Case> cases = {
      {R"({"fieldName": "text"})", true},
      {R"({"input": "Positive_Prompt"})", true},
      {R"({"label": "Caption"})", true},
      {R"({"name": " 正向提示词 "})", true},
      {R"({"fieldName": "seed", "label": "提示词"})", true},
      {R"({"fieldName": "positive"})", false},  // a candidate for discovery, but no prompt word
      {R"({"fieldName": "prompts"})", false},
      {R"({"source": "prompt"})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPromptWorkflowField(j(c.record)), c.prompt) << c.record;
}

// The order of precedence is an explicit source, then the prompt flag, then the upstream flag
// combined with the field type. A flag counts only as JSON true: the text "true" and the number 1
// are ignored. An upstream TEXT field becomes "prompt" if its name is a prompt word, so "prompt"
// gives "prompt" while "steps" gives an empty source.
TEST(NormalizedWorkflowFieldSource, ReadsSourceThenFlags) {
  struct Case {
    const char* record;
    // Expected in normalized form: lower case without blanks, underscores or hyphens. Code
    // comparing sources has to use this spelling, "referenceimage" and not "referenceImage".
    const char* source;
  };
  const std::vector<Case> cases = {
      {R"({"source": " Reference_Image "})", "referenceimage"},
      {R"({"source": "reference-image"})", "referenceimage"},
      {R"({"source": "aspectRatio", "bindPrompt": true})", "aspectratio"},
      {R"({"bindPrompt": true})", "prompt"},
      {R"({"bind_prompt": true})", "prompt"},
      {R"({"bindPrompt": "true"})", ""},
      {R"({"sourceFromUpstream": true, "fieldType": "IMAGE"})", "referenceimage"},
      {R"({"source_from_upstream": true, "type": "Video"})", "referencevideo"},
      {R"({"sourceFromUpstream": true, "fieldType": " audio "})", "referenceaudio"},
      {R"({"sourceFromUpstream": true, "fieldType": "TEXT", "fieldName": "prompt"})", "prompt"},
      {R"({"sourceFromUpstream": true, "fieldType": "TEXT", "fieldName": "steps"})", ""},
      {R"({"sourceFromUpstream": true, "bindPrompt": true, "fieldType": "IMAGE"})", "prompt"},
      {R"({"sourceFromUpstream": 1, "fieldType": "IMAGE"})", ""},
      {R"({"fieldType": "IMAGE"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedWorkflowFieldSource(j(c.record)), c.source) << c.record;
}

TEST(WorkflowSourceIndex, PrefersImageOrderAndClampsAtZero) {
  struct Case {
    const char* record;
    long long index;
  };
  const std::vector<Case> cases = {
      {R"({})", 0},
      {R"({"imageOrder": 2})", 1},
      {R"({"imageOrder": 2.9, "sourceIndex": 7})", 1},
      {R"({"imageOrder": "3"})", 2},
      {R"({"imageOrder": 0, "sourceIndex": 4})", 4},
      {R"({"imageOrder": 0.5, "sourceIndex": 4})", 4},
      {R"({"sourceIndex": 5})", 5},
      {R"({"sourceIndex": -3})", 0},
      {R"({"sourceIndex": "x"})", 0},
      {R"({"imageOrder": -1, "sourceIndex": 1})", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(workflowSourceIndex(j(c.record)), c.index) << c.record;
  // Absurd positions must not overflow.
  EXPECT_GT(workflowSourceIndex(j(R"({"imageOrder": 1e300})")), 0);
  // The text form reaches the same numeric limits as a JSON number. Only a positive result is
  // demanded, so the exact upper bound can change without touching this test.
  EXPECT_GT(workflowSourceIndex(j(R"({"imageOrder": "inf"})")), 0);
  // Negative infinity ends at the lower bound, just as -3 does in the table.
  EXPECT_EQ(workflowSourceIndex(j(R"({"sourceIndex": "-inf"})")), 0);
}

// Zero, false and empty containers are real values, so a seed of 0 or a switch turned off must not
// be taken for a missing one.
TEST(EmptyWorkflowValue, OnlyNullAndBlankText) {
  EXPECT_TRUE(emptyWorkflowValue(Json(nullptr)));
  EXPECT_TRUE(emptyWorkflowValue(Json("")));
  EXPECT_TRUE(emptyWorkflowValue(Json(" \t\n")));
  EXPECT_FALSE(emptyWorkflowValue(Json("a.png")));
  EXPECT_FALSE(emptyWorkflowValue(Json(0)));
  EXPECT_FALSE(emptyWorkflowValue(Json(false)));
  EXPECT_FALSE(emptyWorkflowValue(Json::array()));
  EXPECT_FALSE(emptyWorkflowValue(Json::object()));
}

// The number of slots is the highest index plus one, not the number of records: imageOrder 1 and 4
// give indexes 0 and 3, hence four slots from two fields. A request fails when it sends more media
// than there are slots; unused slots are fine. The kinds are counted separately, so an image slot
// cannot take a video.
TEST(ValidateWorkflowMediaInputs, CountsSlotsByPosition) {
  struct Case {
    const char* name;
    const char* fields;
    const char* payload;
    const char* error;  // "" for success
  };
  // Only JSON false disables a field; "enabled": "false" leaves it active. The spellings image,
  // referenceImage and referenceImages all provide image slots. A mask counts as sent unless it is
  // null, so even an empty text needs a mask field, unlike the rule in emptyWorkflowValue. The
  // order of the checks shows in the result: with several violations the first one found is
  // reported, images ahead of videos and audio slots ahead of the mask.
  const std::vector<Case> cases = {
      {"no media", R"([])", R"({})", ""},
      {"imageOrder 2 gives two slots", R"([{"source": "referenceImage", "imageOrder": 2}])",
       R"({"referenceImages": [{}, {}]})", ""},
      {"three images, two slots", R"([{"source": "referenceImage", "imageOrder": 2}])",
       R"({"referenceImages": [{}, {}, {}]})", "工作流只配置了 2 个参考图片槽位，但画布传入了 3 个；请在字段映射中补齐槽位"},
      {"sourceIndex 5 gives six slots", R"([{"source": "image", "sourceIndex": 5}])",
       R"({"referenceImages": [1, 2, 3, 4, 5, 6]})", ""},
      {"imageOrder 0 falls back to sourceIndex", R"([{"source": "referenceImages", "imageOrder": 0, "sourceIndex": 1}])",
       R"({"referenceImages": [1, 2, 3]})", "工作流只配置了 2 个参考图片槽位，但画布传入了 3 个；请在字段映射中补齐槽位"},
      {"negative sourceIndex is one slot", R"([{"source": "referenceImage", "sourceIndex": -4}])",
       R"({"referenceImages": [1, 2]})", "工作流只配置了 1 个参考图片槽位，但画布传入了 2 个；请在字段映射中补齐槽位"},
      {"slot count is the highest position, not the number of fields",
       R"([{"source": "referenceImage", "imageOrder": 1}, {"source": "referenceImage", "imageOrder": 4}])",
       R"({"referenceImages": [1, 2, 3, 4]})", ""},
      {"a single object is not a list", R"([])", R"({"referenceImages": {"id": "a"}})", ""},
      {"videos without slots", R"([{"source": "referenceImage"}])", R"({"referenceVideos": [{}]})",
       "工作流只配置了 0 个参考视频槽位，但画布传入了 1 个；请在字段映射中补齐槽位"},
      {"audio slots", R"([{"source": "Reference Audio", "sourceIndex": 1}])", R"({"referenceAudios": [1, 2, 3]})",
       "工作流只配置了 2 个参考音频槽位，但画布传入了 3 个；请在字段映射中补齐槽位"},
      {"images are reported before videos", R"([])", R"({"referenceVideos": [1], "referenceImages": [1]})",
       "工作流只配置了 0 个参考图片槽位，但画布传入了 1 个；请在字段映射中补齐槽位"},
      {"a disabled field has no slot", R"([{"source": "referenceImage", "enabled": false}])",
       R"({"referenceImages": [1]})", "工作流只配置了 0 个参考图片槽位，但画布传入了 1 个；请在字段映射中补齐槽位"},
      {"enabled as text false is active", R"([{"source": "referenceImage", "enabled": "false"}])",
       R"({"referenceImages": [1]})", ""},
      {"upstream image binding counts", R"([{"sourceFromUpstream": true, "fieldType": "IMAGE"}])",
       R"({"referenceImages": [1]})", ""},
      {"malformed elements are skipped", R"([null, "x", 3, [], {"source": "referenceImage"}])",
       R"({"referenceImages": [1]})", ""},
      {"a field list that is not a list", R"({"source": "referenceImage"})", R"({"referenceImages": [1]})",
       "工作流只配置了 0 个参考图片槽位，但画布传入了 1 个；请在字段映射中补齐槽位"},
      {"mask without a mask field", R"([{"source": "referenceImage"}])", R"({"mask": {"id": "m"}})",
       "画布传入了蒙版，但工作流没有配置蒙版字段映射"},
      {"mask of empty text counts as sent", R"([])", R"({"mask": ""})", "画布传入了蒙版，但工作流没有配置蒙版字段映射"},
      {"mask of null is not sent", R"([])", R"({"mask": null})", ""},
      {"mask field mapped", R"([{"source": "Mask"}])", R"({"mask": {"id": "m"}})", ""},
      {"disabled mask field", R"([{"source": "mask", "enabled": false}])", R"({"mask": {"id": "m"}})",
       "画布传入了蒙版，但工作流没有配置蒙版字段映射"},
      {"slots are checked before the mask", R"([])", R"({"mask": "m", "referenceAudios": [1]})",
       "工作流只配置了 0 个参考音频槽位，但画布传入了 1 个；请在字段映射中补齐槽位"},
  };
  for (const Case& c : cases) {
    Status st = validateWorkflowMediaInputs(j(c.fields), WorkflowRequest::read(j(c.payload)));
    if (std::string(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next lines read error(), which needs a failed
      // status. It ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // The failure comes from a rule and not from another error, so there is no cause to carry
      // along.
      EXPECT_EQ(st.error().cause(), nullptr) << c.name;
    }
  }
}

// A LoadImage ("10") feeding a scaler ("11") that feeds a blend ("12"), a
// prompt node ("6") and a sampler ("3").
JsonMap smallWorkflow() {
  // An input written as [node id, output number] is a link to another node. Node 12 depends on
  // node 10 twice, directly through image1 and indirectly through node 11, which shows how far a
  // removal spreads. The link to node 4 has no target in this graph and must survive: the cleanup
  // may drop links to nodes it removed, not every link that leads nowhere.
  return j(R"({
    "3": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 20, "positive": ["6", 0]}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
    "10": {"class_type": "LoadImage", "inputs": {"image": "sample.png"}},
    "11": {"class_type": "ImageScale", "inputs": {"image": ["10", 0]}},
    "12": {"class_type": "ImageBlend", "inputs": {"image1": ["10", 1], "image2": ["11", 0], "blend_factor": 0.5}}
  })");
}

// Only the nodes that differ from the starting graph are listed. An empty list therefore claims
// that the graph stays exactly as it was, not that nothing is checked.
struct ApplyCase {
  const char* name;
  const char* payload;
  std::vector<std::pair<std::string, const char*>> changes;  // node id -> expected node ("null" when removed)
};

// Field records decide what may be written, and overrides only supply values. Each record looks up
// its override by node id and field name, with 3 and "3" being the same id, so an override without
// an active record has no effect. No override leaves the present input alone, whereas an override
// without a value writes null. If two overrides share a key, the later one replaces the earlier.
TEST(ApplyWorkflowFields, WritesOverridesByFieldKey) {
  // A value counts as a media reference only with a non-blank mediaId: {"mediaId": "ref-1"} is
  // replaced by "ref-1.png", while {"mediaId": " ", "x": 1} is written whole. The required flag
  // concerns the presence of the node, not of a value, and must be JSON true, so the record for
  // node 99 with "required": "true" is passed over and the next one is still applied. Records
  // lacking a node or a field name are skipped as well.
  const std::vector<ApplyCase> cases = {
      {"number node id matches text node id",
       R"({"workflowFields": [{"nodeId": "3", "fieldName": "seed"}],
           "workflowOverrides": [{"nodeId": 3, "fieldName": "seed", "value": 99}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": 99, "steps": 20, "positive": ["6", 0]}})"}}},
      {"record addressed with number, override with text",
       R"({"workflowFields": [{"nodeId": 3, "fieldName": "steps"}],
           "workflowOverrides": [{"node": "3", "input": "steps", "value": 30}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": 1, "steps": 30, "positive": ["6", 0]}})"}}},
      {"the later override wins",
       R"({"workflowFields": [{"nodeId": "6", "fieldName": "text", "source": "prompt"}],
           "workflowOverrides": [{"nodeId": "6", "fieldName": "text", "value": "first"},
                                 {"nodeId": "6", "fieldName": "text", "value": "second"}]})",
       {{"6", R"({"class_type": "CLIPTextEncode", "inputs": {"text": "second", "clip": ["4", 1]}})"}}},
      {"an absent value writes null",
       R"({"workflowFields": [{"nodeId": "3", "fieldName": "seed"}],
           "workflowOverrides": [{"nodeId": "3", "fieldName": "seed"}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": null, "steps": 20, "positive": ["6", 0]}})"}}},
      {"an override without a field record is not written",
       R"({"workflowFields": [], "workflowOverrides": [{"nodeId": "3", "fieldName": "seed", "value": 5}]})", {}},
      {"a prompt field without override keeps its text",
       R"({"workflowFields": [{"nodeId": "6", "fieldName": "text", "source": "prompt", "required": true}]})", {}},
      {"a disabled record is not written",
       R"({"workflowFields": [{"nodeId": "3", "fieldName": "seed", "enabled": false}],
           "workflowOverrides": [{"nodeId": "3", "fieldName": "seed", "value": 5}]})",
       {}},
      {"enabled as text false is active",
       R"({"workflowFields": [{"nodeId": "3", "fieldName": "seed", "enabled": "false"}],
           "workflowOverrides": [{"nodeId": "3", "fieldName": "seed", "value": 5}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": 5, "steps": 20, "positive": ["6", 0]}})"}}},
      {"a new input is added",
       R"({"workflowFields": [{"nodeId": "3", "fieldName": "cfg"}],
           "workflowOverrides": [{"nodeId": "3", "fieldName": "cfg", "value": 7.5}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": 1, "steps": 20, "positive": ["6", 0], "cfg": 7.5}})"}}},
      {"an object that is not a media reference is written as it is",
       R"({"workflowFields": [{"nodeId": "3", "fieldName": "seed"}],
           "workflowOverrides": [{"nodeId": "3", "fieldName": "seed", "value": {"mediaId": " ", "x": 1}}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": {"mediaId": " ", "x": 1}, "steps": 20, "positive": ["6", 0]}})"}}},
      {"a media reference becomes the uploaded file name",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "source": "referenceImage"}],
           "workflowOverrides": [{"nodeId": "10", "fieldName": "image", "value": {"mediaId": "ref-1"}}]})",
       {{"10", R"({"class_type": "LoadImage", "inputs": {"image": "ref-1.png"}})"}}},
      {"a node without inputs gets them",
       R"({"workflowFields": [{"nodeId": "20", "fieldName": "value"}],
           "workflowOverrides": [{"nodeId": "20", "fieldName": "value", "value": "v"}]})",
       {{"20", R"({"class_type": "PrimitiveString", "inputs": {"value": "v"}})"}}},
      {"malformed elements are skipped",
       R"({"workflowFields": [null, 1, "x", {"nodeId": "3"}, {"fieldName": "seed"}, {"nodeId": "21", "fieldName": "a"},
                              {"nodeId": "3", "fieldName": "steps"}],
           "workflowOverrides": [null, [], {"nodeId": "3"}, {"fieldName": "steps", "value": 1},
                                 {"nodeId": "3", "fieldName": "steps", "value": 8}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": 1, "steps": 8, "positive": ["6", 0]}})"}}},
      {"payload keys that are not lists count as empty",
       R"({"workflowFields": {"nodeId": "3", "fieldName": "seed"}, "workflowOverrides": "x"})", {}},
      {"a missing node of an optional field is skipped",
       R"({"workflowFields": [{"nodeId": "99", "fieldName": "seed", "required": "true"}, {"nodeId": "3", "fieldName": "seed"}],
           "workflowOverrides": [{"nodeId": "3", "fieldName": "seed", "value": 2}]})",
       {{"3", R"({"class_type": "KSampler", "inputs": {"seed": 2, "steps": 20, "positive": ["6", 0]}})"}}},
  };
  // Maps a media id to the file name its upload produced.
  const MediaMapping media = {{"ref-1", "ref-1.png"}};
  for (const ApplyCase& c : cases) {
    JsonMap workflow = smallWorkflow();
    // This node has no inputs object, so writing to it must create one.
    workflow["20"] = j(R"({"class_type": "PrimitiveString"})");
    // An entry that is not an object cannot take an input. The optional record aimed at it must be
    // skipped and leave this text intact.
    workflow["21"] = "not a node";
    // Copied after the two extra nodes are added and before anything is applied, so they are part
    // of the comparison as well.
    JsonMap expected = workflow;
    // The parsed node is stored as it is, so "null" would become a JSON null here. Removal is
    // understood only by the loop of the next test.
    for (const auto& [id, node] : c.changes) expected[id] = j(node);
    Status st = applyFromPayload(workflow, j(c.payload), media);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(workflow, expected) << c.name << "\n" << workflow.dump(1);
  }
}

// An active media field without an override loses its input. If that leaves the node with no
// inputs, the node goes too, along with the links pointing to it. Here node 10 disappears, and
// with it image on node 11 and image1 on node 12. Node 11 stays even with empty inputs, so image2
// on node 12 keeps its link: removal does not cascade. Node 12 itself, bound as a mask through
// image1, survives because image2 and blend_factor remain.
TEST(ApplyWorkflowFields, RemovesMediaThatReceivesNothing) {
  const std::vector<ApplyCase> cases = {
      {"image without override: input, node and consuming inputs go; the third node stays",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "source": "referenceImages"}]})",
       {{"10", "null"},
        {"11", R"({"class_type": "ImageScale", "inputs": {}})"},
        {"12", R"({"class_type": "ImageBlend", "inputs": {"image2": ["11", 0], "blend_factor": 0.5}})"}}},
      {"bound through the upstream flag",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "sourceFromUpstream": true, "fieldType": "IMAGE"}]})",
       {{"10", "null"},
        {"11", R"({"class_type": "ImageScale", "inputs": {}})"},
        {"12", R"({"class_type": "ImageBlend", "inputs": {"image2": ["11", 0], "blend_factor": 0.5}})"}}},
      {"a media node that keeps other inputs stays",
       R"({"workflowFields": [{"nodeId": "12", "fieldName": "image1", "source": "mask"}]})",
       {{"12", R"({"class_type": "ImageBlend", "inputs": {"image2": ["11", 0], "blend_factor": 0.5}})"}}},
      {"a media override keeps the node",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "source": "image"}],
           "workflowOverrides": [{"nodeId": "10", "fieldName": "image", "value": "own.png"}]})",
       {{"10", R"({"class_type": "LoadImage", "inputs": {"image": "own.png"}})"}}},
      {"a non-media field without override keeps its value",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "source": "width"}]})", {}},
      {"a disabled media field is left alone",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "source": "referenceImage", "enabled": false}]})",
       {}},
  };
  for (const ApplyCase& c : cases) {
    JsonMap workflow = smallWorkflow();
    JsonMap expected = workflow;
    for (const auto& [id, node] : c.changes) {
      // Going through std::string compares the text; == on two character pointers would compare
      // addresses.
      if (std::string(node) == "null") {
        expected.erase(id);
      } else {
        expected[id] = j(node);
      }
    }
    // No override in this table holds a media reference, so an empty upload map is enough.
    Status st = applyFromPayload(workflow, j(c.payload), {});
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(workflow, expected) << c.name << "\n" << workflow.dump(1);
  }
}

// An upload result that is blank is treated like one that does not exist. Node ids are trimmed
// before lookup and in the message, so " 10 " is reported as 10. For a required field, a node
// entry that is not an object counts as missing, the same as no entry at all.
TEST(ApplyWorkflowFields, FailsForMissingUploadsAndRequiredNodes) {
  struct Case {
    const char* name;
    const char* payload;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"media id not uploaded",
       R"({"workflowFields": [{"nodeId": "10", "fieldName": "image", "source": "referenceImage"}],
           "workflowOverrides": [{"nodeId": "10", "fieldName": "image", "value": {"mediaId": "ref-9"}}]})",
       "工作流字段 10.image 的素材上传结果不存在"},
      {"blank upload result",
       R"({"workflowFields": [{"node": " 10 ", "input": "image"}],
           "workflowOverrides": [{"nodeId": "10", "fieldName": "image", "value": {"mediaId": "blank"}}]})",
       "工作流字段 10.image 的素材上传结果不存在"},
      {"required node missing",
       R"({"workflowFields": [{"nodeId": "99", "fieldName": "text", "required": true}]})", "工作流缺少必填映射节点 99"},
      {"required entry that is not an object",
       R"({"workflowFields": [{"nodeId": "21", "fieldName": "text", "required": true}]})", "工作流缺少必填映射节点 21"},
  };
  const MediaMapping media = {{"ref-1", "ref-1.png"}, {"blank", "  "}};
  for (const Case& c : cases) {
    JsonMap workflow = smallWorkflow();
    // The number makes id 21 present but unusable as a node, which separates that case from the
    // absent id 99.
    workflow["21"] = 5;
    Status st = applyFromPayload(workflow, j(c.payload), media);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(st.error().cause(), nullptr) << c.name;
  }
}

// Records are handled in list order and the first error ends the run, so 98 is reported and 99 is
// not. Only the message is checked: nothing here promises that the seed written by the earlier
// record is undone.
TEST(ApplyWorkflowFields, StopsAtTheFirstFailingRecord) {
  JsonMap workflow = smallWorkflow();
  Status st = applyFromPayload(workflow, j(R"({
      "workflowFields": [{"nodeId": "3", "fieldName": "seed"}, {"nodeId": "98", "fieldName": "a", "required": true},
                         {"nodeId": "99", "fieldName": "b", "required": true}],
      "workflowOverrides": [{"nodeId": "3", "fieldName": "seed", "value": 4}]})"),
                                  {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "工作流缺少必填映射节点 98");
}

// These cases mark the edges of the rules. Two dots are refused as a path segment but allowed
// inside a name such as a..b.png, and a single dot segment is accepted. A colon means a drive only
// after a single leading letter, so ab:c.png passes. The [input] mark is accepted, since it names
// the folder already in use.
TEST(InputFileName, OnlyPlainNamesInsideTheInputFolder) {
  for (const char* plain : {"a.png", "sub/a.png", "参考图.webp", "a..b.png", ".hidden.png", "./a.png", "x [input]",
                            "output.png", "a b.png", "ab:c.png"}) {
    EXPECT_TRUE(checkInputFileName(plain)) << plain;
  }
  struct Case {
    // A std::string because one name contains a zero character: five characters, the zero and four
    // more make the length of 10 given to its constructor. As a C string it would end at a.png,
    // which is an accepted name.
    std::string name;
    const char* reason;
  };
  // A segment made of dots and blanks counts as a parent step once it has two dots, so "..." and
  // ". ." are refused along with "..". The folder mark is found regardless of case, with no blank
  // before it and with blanks after it. A name starting with two backslashes is reported for the
  // backslash, not as an absolute path.
  const Case refused[] = {
      {"/etc/passwd", "是绝对路径"},
      {"//server/share/a.png", "是绝对路径"},
      {"C:/Users/me/private.png", "是绝对路径"},
      {"c:private.png", "是绝对路径"},  // relative to drive C: on Windows
      {"a:b.png", "是绝对路径"},
      {"\\\\server\\share\\a.png", "含有反斜杠"},
      {"..\\a.png", "含有反斜杠"},
      {"../a.png", "含有 .. 路径段"},
      {"sub/../../a.png", "含有 .. 路径段"},
      {"sub/..", "含有 .. 路径段"},
      {"sub/.../a.png", "含有 .. 路径段"},
      {"sub/. ./a.png", "含有 .. 路径段"},
      {"..", "含有 .. 路径段"},
      {"ComfyUI_00001_.png [output]", "带有 [output] 或 [temp] 标注"},
      {"a.png [temp]", "带有 [output] 或 [temp] 标注"},
      {"a.png[OUTPUT] ", "带有 [output] 或 [temp] 标注"},
      {"a.png\n", "含有控制字符"},
      {std::string("a.png\0.txt", 10), "含有控制字符"},
      {"a\x7f.png", "含有控制字符"},
  };
  for (const Case& c : refused) {
    Status st = checkInputFileName(c.name);
    ASSERT_FALSE(st) << c.name;
    // Only the beginning is fixed, so a message may go on with further detail.
    EXPECT_TRUE(st.error().message().starts_with(c.reason)) << c.name << ": " << st.error().message();
  }
}

// There are two ways to qualify. Certain loader inputs are known by class and input name together,
// so LoadImage.image counts but LoadImage.upload does not. Others qualify through their
// definition, in the required or the optional group, by an upload flag that is true or by an
// image_folder entry. A flag set to false, as in NoUpload, does not count.
TEST(InputFileName, LoaderInputsAndInputsWhoseDefinitionOffersAnUpload) {
  const Json definitions = j(R"({
    "VHS_LoadVideo": {"input": {"required": {"video": [["a.mp4"], {"video_upload": true}], "frames": ["INT", {}]}}},
    "Load3DLike": {"input": {"optional": {"mesh": [[], {"file_upload": true}]}}},
    "FromOutput": {"input": {"required": {"pick": ["COMBO", {"image_folder": "output"}]}}},
    "NoUpload": {"input": {"required": {"image": [["a.png"], {"image_upload": false}]}}},
    "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": [["sd\\v1.safetensors"], {}]}}}
  })");
  struct Case {
    const char* classType;
    const char* input;
    bool fileName;
  };
  const Case cases[] = {
      {"LoadImage", "image", true},        {"LoadImageMask", "image", true},   {"LoadAudio", "audio", true},
      {"LoadVideo", "file", true},         {"LoadImageOutput", "image", true}, {"LoadImage", "upload", false},
      {"VHS_LoadVideo", "video", true},    {"VHS_LoadVideo", "frames", false}, {"Load3DLike", "mesh", true},
      {"FromOutput", "pick", true},        {"NoUpload", "image", false},       {"CLIPTextEncode", "text", false},
      // A model list is ComfyUI's to check against what it lists (on Windows
      // its names hold backslashes).
      {"CheckpointLoaderSimple", "ckpt_name", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFileNameInput(c.classType, c.input, &definitions), c.fileName) << c.classType << "." << c.input;
  }
  EXPECT_TRUE(isFileNameInput("LoadImage", "image", nullptr));
  // Without definitions only the known loaders are recognised, so the same input that counted
  // above is now treated as ordinary text.
  EXPECT_FALSE(isFileNameInput("VHS_LoadVideo", "video", nullptr));
}

// The review's request: an override naming a private picture outside the
// input folder never reaches the workflow; plain names and other inputs do.
TEST(ApplyWorkflowFields, RefusesFileNamesThatLeaveTheInputFolder) {
  const Json definitions = j(R"({"VHS_LoadVideo": {"input": {"required": {"video": [[], {"video_upload": true}]}}}})");
  // Builds a request with one record and one override for the same input. Both have to be lists,
  // as a payload key that is not a list counts as empty and nothing would be written.
  auto apply = [&](JsonMap& workflow, const std::string& node, const std::string& input, const Json& value) {
    Json payload = {{"workflowFields", {{{"nodeId", node}, {"fieldName", input}}}},
                    {"workflowOverrides", {{{"nodeId", node}, {"fieldName", input}, {"value", value}}}}};
    return applyWorkflowFields(workflow, payload["workflowFields"], WorkflowRequest::read(payload), {}, &definitions);
  };
  JsonMap workflow = smallWorkflow();
  workflow["30"] = j(R"({"class_type": "VHS_LoadVideo", "inputs": {"video": "a.mp4"}})");
  for (const char* hostile : {"/home/me/private.png", "../../private.png", "C:/Users/me/p.png", "p.png [output]"}) {
    Status st = apply(workflow, "10", "image", hostile);
    ASSERT_FALSE(st) << hostile;
    EXPECT_TRUE(st.error().message().starts_with("工作流字段 10.image 的文件名不能用：")) << st.error().message();
    // The old name is still there after each refusal, so the check has to run before the write.
    // The graph is shared by all the calls in this test, which makes a leaked value visible.
    EXPECT_EQ(workflow["10"]["inputs"]["image"], "sample.png");
  }
  // This class is not among the known loaders; the refusal depends on the video_upload flag in the
  // definitions passed by the lambda.
  EXPECT_FALSE(apply(workflow, "30", "video", "/etc/hosts"));
  ASSERT_TRUE(apply(workflow, "10", "image", "sub/mine.png"));
  EXPECT_EQ(workflow["10"]["inputs"]["image"], "sub/mine.png");
  // A text input takes any text, a path included.
  ASSERT_TRUE(apply(workflow, "6", "text", "/a/b/../c"));
  EXPECT_EQ(workflow["6"]["inputs"]["text"], "/a/b/../c");

  // The whole workflow, for one that came with the request.
  JsonMap sent = smallWorkflow();
  // This check reads the names already in the graph and needs no field records or overrides.
  EXPECT_TRUE(checkWorkflowFileNames(sent, &definitions));
  sent["10"]["inputs"]["image"] = "../secret.png";
  Status st = checkWorkflowFileNames(sent, &definitions);
  ASSERT_FALSE(st);
  // The message has the same form as for an override: node and input first, then the reason given
  // by checkInputFileName.
  EXPECT_TRUE(st.error().message().starts_with("工作流字段 10.image 的文件名不能用：含有 .. 路径段")) << st.error().message();
}

// A workflow that is not an object gives success and stays unchanged. The record is optional, so
// this case does not settle what a required one would do.
TEST(ApplyWorkflowFields, LeavesNonObjectWorkflowAlone) {
  Json workflow = Json::array({1, 2});
  Status st = applyFromPayload(workflow, j(R"({"workflowFields": [{"nodeId": "1", "fieldName": "a"}]})"), {});
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(workflow, Json::array({1, 2}));
}

}  // namespace
}  // namespace vantrel

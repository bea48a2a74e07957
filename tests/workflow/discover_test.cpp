/*
 * Checks how a node workflow is turned into a list of editable field records. The first tests run
 * the building blocks on tables of small cases: telling a link from a value, choosing the one
 * prompt input, typing a field, and naming the source that fills it. The later tests pass whole
 * workflows to discoverWorkflowFields, where those decisions meet in one record per value input,
 * with nodes in number order and input names in byte order. The mode argument matters because it
 * changes the source of some names. The last test runs over exported workflows on disk and checks
 * general rules instead of exact records.
 */
#include "workflow/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "workflow/nodes.h"

namespace vantrel {
namespace {

Json j(const char* text) { return Json::parse(text); }

// The record of one input, or null.
Json recordFor(const Json& fields, std::string_view id) {
  // A linear scan that returns a copy of the first match, so indexing or changing the result
  // leaves the list under test as it was.
  for (const Json& f : fields) {
    if (f.value("id", "") == id) return f;
  }
  return nullptr;
}

// A link is an array of exactly two elements: text that is not blank, then a number with no
// fractional part. 3.0 passes because its value is whole, 0.5 does not, and "0" fails because it
// is text. An object with the keys "0" and "1" is not taken for an array.
TEST(WorkflowLink, TwoElementsTextThenWholeNumber) {
  struct Case {
    const char* value;
    bool link;
  };
  const std::vector<Case> cases = {
      {R"(["4", 0])", true},       {R"(["12", 3.0])", true},   {R"(["5", 0.5])", false},
      {R"(["5"])", false},         {R"(["5", 0, 1])", false},  {R"(["", 0])", false},
      {R"([" ", 0])", false},      {R"(["5", "0"])", false},   {R"([null, 0])", false},
      {R"("5")", false},           {R"({"0": "5", "1": 0})", false},
  };
  // EXPECT carries on after a failure, so one run reports each bad row, and the streamed value
  // tells which row it was. The other tables here use the same pattern.
  for (const Case& c : cases) EXPECT_EQ(isWorkflowLink(j(c.value)), c.link) << c.value;
}

// A prompt-like input name is enough by itself, even with an empty class and title. The name
// "value" says nothing about its content, so it needs support from a textual class or title:
// primitivestring or "my prompt" qualifies it, primitiveint titled "seed" does not. Case is
// ignored in the name, but surrounding blanks are not trimmed, so " value" fails. The classes are
// passed in lower case.
TEST(PromptCandidate, ByNameOrTextualValueNode) {
  struct Case {
    const char* name;
    const char* cls;
    const char* title;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"text", "cliptextencode", "", true},
      {"Positive_Prompt", "", "", true},
      {"positive", "conditioning", "", true},
      {"caption", "", "", true},
      {"text_g", "cliptextencodesdxl", "", false},
      {"value", "primitivestring", "", true},
      {"Value", "", "my prompt", true},
      {"value", "primitivenode", "提示词", true},
      {"value", "primitiveint", "seed", false},
      {" value", "primitivestring", "", false},
      {"negative", "cliptextencode", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPromptCandidate(c.name, c.cls, c.title), c.candidate) << c.name << " / " << c.cls << " / " << c.title;
  }
}

// The candidate with the highest score wins, however low that score is, which is why a lone
// negative prompt is still chosen. A tie goes to the node that comes first in the given order.
TEST(PromptTarget, ScoresWordsClassAndPromptNames) {
  struct Case {
    const char* name;
    const char* workflow;
    const char* node;
    const char* input;
  };
  // Several rows work through a tie. In the row about the class not being searched, node 1 has
  // "Negative" in its class and node 2 does not, yet node 1 wins: both score the same and 1 comes
  // first. If the class counted against it, node 2 would be chosen.
  const std::vector<Case> cases = {
      {"positive beats negative (27 against -93)",
       R"({"6": {"class_type": "CLIPTextEncode", "_meta": {"title": "Positive"}, "inputs": {"text": "a"}},
           "7": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative Prompt"}, "inputs": {"text": "b"}}})",
       "6", "text"},
      {"negative listed first still loses",
       R"({"1": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative"}, "inputs": {"text": "b"}},
           "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}}})",
       "2", "text"},
      {"a lone negative prompt is still the target",
       R"({"7": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative"}, "inputs": {"text": "b"}}})", "7", "text"},
      {"equal scores: the earlier node in number order",
       R"({"12": {"class_type": "CLIPTextEncode", "inputs": {"text": "b"}},
           "3": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}}})",
       "3", "text"},
      {"Chinese negative words in the title",
       R"({"1": {"class_type": "CLIPTextEncode", "_meta": {"title": "负面提示词"}, "inputs": {"text": "b"}},
           "2": {"class_type": "CLIPTextEncode", "_meta": {"title": "反向"}, "inputs": {"text": "b"}},
           "3": {"class_type": "CLIPTextEncode", "_meta": {"title": "负向"}, "inputs": {"text": "b"}},
           "4": {"class_type": "StringConcat", "inputs": {"text": "a"}}})",
       "4", "text"},
      {"Chinese positive word beats the class bonus",
       R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}},
           "2": {"class_type": "Custom", "_meta": {"title": "正向"}, "inputs": {"caption": "b"}}})",
       "2", "caption"},
      {"the input name carries the positive word",
       R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}},
           "2": {"class_type": "Conditioning", "inputs": {"positive": "b"}}})",
       "2", "positive"},
      {"the class bonus",
       R"({"1": {"class_type": "StringNode", "inputs": {"text": "a"}},
           "2": {"class_type": "CLIPTextEncodeFlux", "inputs": {"text": "b"}}})",
       "2", "text"},
      {"the class is not searched for the negative word",
       R"({"1": {"class_type": "NegativeCLIPTextEncode", "inputs": {"text": "a"}},
           "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "b"}}})",
       "1", "text"},
      {"a prompt word beats a textual value input",
       R"({"1": {"class_type": "PrimitiveString", "inputs": {"value": "a"}},
           "2": {"class_type": "Custom", "inputs": {"prompt": "b"}}})",
       "2", "prompt"},
      {"a textual value input alone",
       R"({"1": {"class_type": "PrimitiveString", "inputs": {"value": "a"}}})", "1", "value"},
      {"only text values are candidates",
       R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": ["5", 0]}},
           "2": {"class_type": "Custom", "inputs": {"text": 5}}})",
       "", ""},
      {"an annotation node wins the target",
       R"({"1": {"class_type": "Note", "_meta": {"title": "Positive tips"}, "inputs": {"text": "x"}},
           "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}}})",
       "1", "text"},
      {"malformed nodes are skipped",
       R"({"1": "x", "2": {"inputs": []}, "3": {"class_type": 5, "_meta": "t", "inputs": {"text": "a"}}})", "3", "text"},
  };
  for (const Case& c : cases) {
    Json workflow = j(c.workflow);
    // The node order is passed in, and it settles ties. With nodes "12" and "3" scoring equally,
    // number order puts 3 first, while comparing the ids as text would put "12" first.
    PromptTarget t = findWorkflowPromptTarget(workflow, sortedNodeIDs(workflow));
    // With no candidate, both the node id and the input name come back empty, as in the row where
    // one input is a link and the other a number.
    EXPECT_EQ(t.nodeId, c.node) << c.name;
    EXPECT_EQ(t.inputName, c.input) << c.name;
  }
}

// The rows fix which evidence wins. A media loader class outranks the value, so "a.png" in
// LoadAudio is AUDIO and the number 3 in a video loader is VIDEO. Without such a class, a media
// file extension in the value comes before the name, so "video" holding "a.png" is IMAGE. The name
// decides when the value is empty or null. Numbers written as text stay TEXT: "1024" is not a
// NUMBER.
TEST(DiscoveredFieldType, ByNameValueAndClass) {
  struct Case {
    const char* name;
    const char* value;
    const char* cls;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"mask_image", R"(5)", "Custom", "IMAGE"},
      {"image", R"("a.txt")", "LoadImage", "IMAGE"},
      {"file", R"("x")", "LoadImageMask", "IMAGE"},
      {"path", R"(3)", "Load Video (Path)", "VIDEO"},
      {"video", R"("clip")", "VHS_LoadVideo", "VIDEO"},
      {"audio", R"("a.png")", "LoadAudio", "AUDIO"},
      {"file", R"("a.png")", "LoadAudio", "AUDIO"},
      {"steps", R"(20)", "KSampler", "NUMBER"},
      {"noise_seed", R"(42)", "KSamplerAdvanced", "NUMBER"},
      {"add_noise", R"(true)", "SamplerCustom", "BOOLEAN"},
      {"width", R"(1024)", "EmptyLatentImage", "NUMBER"},
      {"width", R"("1024")", "EmptyLatentImage", "TEXT"},
      {"size", R"("1024x1024")", "Custom", "TEXT"},
      {"watermark", R"(false)", "Custom", "BOOLEAN"},
      {"duration", R"("clip.mp4")", "Custom", "TEXT"},  // a named binding keeps the value kinds only
      {"image", R"("x")", "Custom", "IMAGE"},
      {"ref_image", R"(null)", "Custom", "IMAGE"},
      {"first-frame", R"("")", "Custom", "IMAGE"},
      {"video_path", R"("")", "Custom", "VIDEO"},
      {"video", R"("a.png")", "Custom", "IMAGE"},  // image value test before the video name test
      {"clip", R"("https://x/a.MP4?sig=1#t")", "Custom", "VIDEO"},
      {"audio_upload", R"("")", "Custom", "AUDIO"},
      {"sound", R"(["voice.flac"])", "Custom", "AUDIO"},
      {"sampler_name", R"("euler")", "KSampler", "TEXT"},
      {"ckpt_name", R"({"a": 1})", "Custom", "TEXT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discoveredFieldType(c.name, j(c.value), c.cls), c.type) << c.name << " = " << c.value << " in " << c.cls;
  }
}

// Covers the two media tests separately: one reads the value, the other the field name.
TEST(MediaNames, ValuesAndNames) {
  struct ValueCase {
    const char* value;
    const char* type;
  };
  // The extension is read at the end of the text, after trimming blanks, ignoring case and cutting
  // the query or fragment. "x/y.jpeg?w=1" becomes "x/y.jpeg" and is IMAGE, while "a?b.png" is cut
  // to "a" and has no type. The array row takes the type of its first entry, AUDIO from "a.wav",
  // although "b.png" follows.
  const std::vector<ValueCase> values = {
      {R"("a.PNG")", "IMAGE"},        {R"("x/y.jpeg?w=1")", "IMAGE"}, {R"(" a.avif ")", "IMAGE"},
      {R"("a.webm")", "VIDEO"},       {R"("a.m4v#t=3")", "VIDEO"},    {R"("a.aac")", "AUDIO"},
      {R"(["a.wav", "b.png"])", "AUDIO"}, {R"([])", ""},              {R"("a.png.txt")", ""},
      {R"("a?b.png")", ""},           {R"(12)", ""},                  {R"(null)", ""},
  };
  for (const ValueCase& c : values) EXPECT_EQ(mediaValueType(j(c.value)), c.type) << c.value;

  struct NameCase {
    const char* n;
    const char* kind;
    bool media;
  };
  // Names are given in lower case with separators already removed. Words accepted before the kind
  // are not automatically accepted after it: "inputimage" counts, "imageinput" does not. A plural
  // such as "images" is refused, and "lastframe" stands for an image but not for a video.
  const std::vector<NameCase> names = {
      {"image", "image", true},          {"inputimage", "image", true},    {"controlnetimage", "image", true},
      {"imagefilename", "image", true},  {"imageupload", "image", true},   {"lastframe", "image", true},
      {"lastframe", "video", false},     {"referencevideo", "video", true}, {"videofile", "video", true},
      {"audiopath", "audio", true},      {"subjectaudio", "audio", true},  {"images", "image", false},
      {"imageinput", "image", false},    {"inputfileimage", "image", false}, {"video", "image", false},
  };
  for (const NameCase& c : names) EXPECT_EQ(mediaFieldName(c.n, c.kind), c.media) << c.n << " / " << c.kind;
}

// An empty result means that the name binds to nothing. Most names resolve the same way in each
// mode; a bare "resolution" is the one that depends on it.
TEST(NamedDynamicSource, ResolvesByNameAndMode) {
  struct Case {
    const char* name;
    const char* mode;
    const char* source;
  };
  // A qualified name can settle what the mode would otherwise decide: "video_resolution" is
  // vquality even in image mode, and "image_size" is size even in video mode. Prefixes are limited
  // to known ones, so "final_height" resolves and "max_width" does not. The mode is compared
  // exactly, so "Video" gives "resolution" no source.
  const std::vector<Case> cases = {
      {"mask_image", "image", "mask"},
      {"width", "", "width"},
      {"image_width", "", "width"},
      {"latent-height", "", "height"},
      {"Pixel Width", "", "width"},
      {"heightpixels", "", "height"},
      {"final_height", "", "height"},
      {"resolution_width", "video", "width"},
      {"max_width", "", ""},
      {"aspect_ratio", "", "aspectRatio"},
      {"video_ratio", "", "aspectRatio"},
      {"video_resolution", "image", "vquality"},
      {"vquality", "", "vquality"},
      {"image_size", "video", "size"},
      {"resolution", "video", "vquality"},
      {"resolution", "image", "size"},
      {"resolution", "Video", ""},
      {"resolution", "", ""},
      {"Batch Size", "", "count"},
      {"num_images", "", "count"},
      {"quality", "", "quality"},
      {"video_duration_seconds", "", "videoSeconds"},
      {"clip_duration", "", "videoSeconds"},
      {"generate_audio", "", "videoGenerateAudio"},
      {"watermark", "", "videoWatermark"},
      {"audio_format", "", "audioFormat"},
      {"voice", "", "audioVoice"},
      {"audio_speed", "", "audioSpeed"},
      {"audio_instructions", "", "audioInstructions"},
      {"transparent_background", "", "transparentBackground"},
      {"steps", "video", ""},
      {"seed", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discoveredNamedDynamicSource(c.name, c.mode), c.source) << c.name << " / mode " << c.mode;
  }

  // With a field type: media types bind a reference unless the name says
  // more.
  struct TypedCase {
    const char* name;
    const char* type;
    const char* source;
  };
  // The type is matched without regard to case or surrounding blanks, as " video " and "audio"
  // show. A name with its own source wins over the media type: "mask" typed IMAGE gives mask, not
  // referenceImage.
  const std::vector<TypedCase> typed = {
      {"image", "IMAGE", "referenceImage"}, {"clip", " video ", "referenceVideo"}, {"track", "audio", "referenceAudio"},
      {"mask", "IMAGE", "mask"},            {"width", "IMAGE", "width"},          {"steps", "NUMBER", ""},
  };
  for (const TypedCase& c : typed) {
    EXPECT_EQ(discoveredDynamicSource(c.name, c.type, ""), c.source) << c.name << " / " << c.type;
  }
}

// The links (model, positive, clip) and the Note node give no records, which leaves four. Node 6
// is the prompt target, so it alone gets the prompt source and is required; node 7 is still
// listed, as plain text. The seed input also gets randomEnabled.
TEST(DiscoverWorkflowFields, MakesOneRecordPerValueInput) {
  Json workflow = j(R"({
    "3": {"class_type": "KSampler", "_meta": {"title": "KSampler"},
          "inputs": {"seed": 5, "steps": 20, "model": ["4", 0], "positive": ["6", 0]}},
    "6": {"class_type": "CLIPTextEncode", "_meta": {"title": "Positive"}, "inputs": {"text": "a cat", "clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative Prompt"}, "inputs": {"text": "blurry"}},
    "9": {"class_type": "Note", "inputs": {"text": "remember"}}
  })");
  Json fields = discoverWorkflowFields(workflow, "image");
  Json expected = j(R"([
    {"id": "3::seed", "nodeId": "3", "fieldName": "seed", "fieldValue": 5, "fieldType": "NUMBER",
     "label": "KSampler · seed", "enabled": true, "randomEnabled": true},
    {"id": "3::steps", "nodeId": "3", "fieldName": "steps", "fieldValue": 20, "fieldType": "NUMBER",
     "label": "KSampler · steps", "enabled": true},
    {"id": "6::text", "nodeId": "6", "fieldName": "text", "fieldValue": "a cat", "fieldType": "TEXT",
     "label": "Positive · text", "enabled": true, "source": "prompt", "sourceAutomatic": true, "required": true},
    {"id": "7::text", "nodeId": "7", "fieldName": "text", "fieldValue": "blurry", "fieldType": "TEXT",
     "label": "Negative Prompt · text", "enabled": true}
  ])");
  // Comparing the whole array checks the record order too, and an extra key on a record fails just
  // as a missing one does.
  EXPECT_EQ(fields, expected) << fields.dump(1);
}

// The inputs a dynamic combo brings ("model.prompt", "resize_type.width")
// are recognised by their own names and keep the full name as the field.
TEST(DiscoverWorkflowFields, DottedInputsOfDynamicCombos) {
  Json workflow = j(R"({
    "2": {"class_type": "ResizeImageMaskNode", "inputs": {"input": ["1", 0], "resize_type": "scale dimensions",
          "resize_type.width": 640, "resize_type.height": 480}},
    "5": {"class_type": "ImageNode", "inputs": {"model": "pro", "model.prompt": "a cat", "model.seed": 3,
          "model.images.image_1": ["2", 0]}}
  })");
  Json fields = discoverWorkflowFields(workflow, "image");
  // Three records come from each node: resize_type with its width and height, then model with its
  // prompt and seed. The inputs "input" and "model.images.image_1" are links and are skipped, even
  // though node 1, which the first one points to, is not in this workflow.
  EXPECT_EQ(fields.size(), 6U) << fields.dump(1);
  EXPECT_EQ(recordFor(fields, "2::resize_type.width")["source"], "width");
  EXPECT_EQ(recordFor(fields, "2::resize_type.height")["source"], "height");
  EXPECT_FALSE(recordFor(fields, "2::resize_type").contains("source"));
  Json prompt = recordFor(fields, "5::model.prompt");
  EXPECT_EQ(prompt["source"], "prompt");
  EXPECT_EQ(prompt["fieldName"], "model.prompt");
  EXPECT_EQ(recordFor(fields, "5::model.seed")["randomEnabled"], true);
}

// Each media kind has its own counter running across nodes in number order. Images get sourceIndex
// 0, 1 and 2 at 10::image, 11::image and 13::end_image, and imageOrder is that index plus one.
// Audio starts again from 0 at 13::audio. The first slot of a kind is required and later ones are
// not. A mask takes no number and is not required, so it does not shift the images around it.
TEST(DiscoverWorkflowFields, NumbersMediaSlotsAcrossTheWorkflow) {
  Json workflow = j(R"({
    "11": {"class_type": "LoadImage", "inputs": {"image": "b.png", "upload": "image"}},
    "10": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
    "12": {"class_type": "VHS_LoadVideo", "inputs": {"video": "v.mp4", "frame_load_cap": 16}},
    "13": {"class_type": "Custom", "inputs": {"end_image": "", "mask_image": "m.png", "audio": "s.wav", "voice": "alloy"}},
    "14": {"class_type": "LoadAudio", "inputs": {"audio": "t.mp3"}}
  })");
  Json fields = discoverWorkflowFields(workflow, "video");
  struct Expect {
    const char* id;
    const char* record;  // keys beyond the always-written ones
  };
  const std::vector<Expect> expected = {
      {"10::image", R"({"fieldType": "IMAGE", "source": "referenceImage", "sourceAutomatic": true,
                       "imageOrder": 1, "sourceIndex": 0, "required": true})"},
      {"11::image", R"({"fieldType": "IMAGE", "source": "referenceImage", "sourceAutomatic": true,
                       "imageOrder": 2, "sourceIndex": 1, "required": false})"},
      {"11::upload", R"({"fieldType": "TEXT"})"},
      {"12::frame_load_cap", R"({"fieldType": "NUMBER"})"},
      {"12::video", R"({"fieldType": "VIDEO", "source": "referenceVideo", "sourceAutomatic": true,
                       "sourceIndex": 0, "required": true})"},
      {"13::audio", R"({"fieldType": "AUDIO", "source": "referenceAudio", "sourceAutomatic": true,
                       "sourceIndex": 0, "required": true})"},
      {"13::end_image", R"({"fieldType": "IMAGE", "source": "referenceImage", "sourceAutomatic": true,
                           "imageOrder": 3, "sourceIndex": 2, "required": false})"},
      {"13::mask_image", R"({"fieldType": "IMAGE", "source": "mask", "sourceAutomatic": true, "required": false})"},
      {"13::voice", R"({"fieldType": "TEXT", "source": "audioVoice", "sourceAutomatic": true})"},
      {"14::audio", R"({"fieldType": "AUDIO", "source": "referenceAudio", "sourceAutomatic": true,
                       "sourceIndex": 1, "required": false})"},
  };
  // Must stop the test on a mismatch, because the loop below indexes fields by the length of the
  // expected list.
  ASSERT_EQ(fields.size(), expected.size()) << fields.dump(1);
  for (size_t i = 0; i < expected.size(); ++i) {
    Json record = fields[i];
    EXPECT_EQ(record["id"], expected[i].id);
    // Drops the keys that each record carries, after the id has been checked, so that the rest can
    // be compared as a whole. An unexpected key, such as imageOrder on a video, then fails the
    // comparison. The record is a copy, so fields keeps its contents.
    for (const char* key : {"id", "nodeId", "fieldName", "fieldValue", "label", "enabled"}) record.erase(key);
    EXPECT_EQ(record, j(expected[i].record)) << expected[i].id;
  }
}

// Nodes 1 to 3 have no usable inputs object, and 4 and 5 are annotations, so none of them adds a
// record. Node 7 has no class and a malformed _meta but still yields its input. In node 6, "half"
// and "short" look like links but fail the link rule, so they are kept as values.
TEST(DiscoverWorkflowFields, SkipsLinksAnnotationsAndMalformedNodes) {
  Json workflow = j(R"({
    "1": "not a node",
    "2": {"class_type": "KSampler"},
    "3": {"class_type": "KSampler", "inputs": [1, 2]},
    "4": {"class_type": "Note", "inputs": {"text": "hello"}},
    "5": {"class_type": "MarkdownNote", "inputs": {"text": "hello"}},
    "6": {"class_type": "Custom", "_meta": {"title": ""},
          "inputs": {"link": ["5", 0], "half": ["5", 0.5], "short": ["5"], "Zed": 1, "alpha": null}},
    "7": {"_meta": "x", "inputs": {"resolution": "720p"}}
  })");
  Json fields = discoverWorkflowFields(workflow, "");
  std::vector<std::string> ids;
  for (const Json& f : fields) ids.push_back(f["id"]);
  // Input names in byte order: capitals first.
  EXPECT_EQ(ids, (std::vector<std::string>{"6::Zed", "6::alpha", "6::half", "6::short", "7::resolution"}));
  // An empty title adds nothing to the label: it is the bare input name, with no separator and no
  // class in front.
  EXPECT_EQ(recordFor(fields, "6::alpha")["label"], "alpha");
  // A null input is still a value and gets its own record. The label check above has already shown
  // that the record exists, so this null is the stored value.
  EXPECT_EQ(recordFor(fields, "6::alpha")["fieldValue"], nullptr);
  // With an empty mode, "resolution" could mean either size or vquality, so it is left unbound.
  EXPECT_FALSE(recordFor(fields, "7::resolution").contains("source"));

  // A workflow that is not an object gives an empty array rather than null, so callers can loop
  // over the result without a check.
  EXPECT_EQ(discoverWorkflowFields(Json::array({1, 2}), "image"), Json::array());
  EXPECT_EQ(discoverWorkflowFields(Json("x"), "image"), Json::array());
  EXPECT_EQ(discoverWorkflowFields(Json(nullptr), "image"), Json::array());
}

// The target is chosen before annotations are left out. The Note wins through its "Positive"
// title, then yields no record, and the prompt binding does not pass to the runner-up, node 2.
TEST(DiscoverWorkflowFields, AnnotationPromptTargetBindsNothing) {
  Json workflow = j(R"({
    "1": {"class_type": "Note", "_meta": {"title": "Positive tips"}, "inputs": {"text": "use nice words"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat"}}
  })");
  Json fields = discoverWorkflowFields(workflow, "image");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]["id"], "2::text");
  EXPECT_FALSE(fields[0].contains("source"));
  EXPECT_FALSE(fields[0].contains("required"));
}

// The same input changes its source with the mode: vquality for video, size for image, and none
// for "Video", since the mode is case-sensitive.
TEST(DiscoverWorkflowFields, ResolutionFollowsTheMode) {
  Json workflow = j(R"({"1": {"class_type": "Video", "inputs": {"resolution": "720p"}}})");
  EXPECT_EQ(discoverWorkflowFields(workflow, "video")[0]["source"], "vquality");
  EXPECT_EQ(discoverWorkflowFields(workflow, "image")[0]["source"], "size");
  EXPECT_FALSE(discoverWorkflowFields(workflow, "Video")[0].contains("source"));
}

TEST(DiscoverWorkflowFields, DoesNotChangeItsInput) {
  Json workflow = j(R"({"10": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "x"}}})");
  // A deep copy, so the comparison at the end would notice a key inserted or a value changed
  // anywhere in the workflow. The returned records are ignored on purpose.
  Json before = workflow;
  discoverWorkflowFields(workflow, "image");
  EXPECT_EQ(workflow, before);
}

// Real exported API workflows: discovery must get through each and make
// well-formed records.
TEST(DiscoverWorkflowFields, RunsOverRealWorkflows) {
  // The real pairs are part of the source tree.
  std::filesystem::path root = VANTREL_SOURCE_DIR "/tests/fixtures/comfyui/pairs";
  // Stops here with a clear message, because directory_iterator throws on a path that does not
  // exist. VANTREL_SOURCE_DIR has to be a string literal macro, since the path is built by joining
  // adjacent literals.
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    std::filesystem::path api = entry.path() / "api.json";
    // Entries without an api.json are passed over rather than failed.
    if (!std::filesystem::is_regular_file(api)) continue;
    std::ifstream in(api);
    std::stringstream text;
    text << in.rdbuf();
    auto workflow = parseJSON(text.str());
    ASSERT_TRUE(workflow.has_value()) << api;
    // An empty mode is included because names that depend on the mode then stay unbound, and
    // discovery must still give complete records.
    for (std::string_view mode : {"image", "video", ""}) {
      Json fields = discoverWorkflowFields(*workflow, mode);
      ASSERT_TRUE(fields.is_array()) << api;
      EXPECT_FALSE(fields.empty()) << api;
      int prompts = 0;
      for (const Json& f : fields) {
        ASSERT_TRUE(f.is_object());
        EXPECT_TRUE(f["fieldName"].is_string()) << api;
        EXPECT_TRUE(writeJSON(f).has_value()) << api;
        if (f.value("source", "") == "prompt") ++prompts;
      }
      // One target is chosen per workflow, so two prompt sources would mean that the binding
      // leaked to another input. Zero is allowed: there may be no candidate, or the target may be
      // an annotation.
      EXPECT_LE(prompts, 1) << api;
    }
    ++files;
  }
  // Without this, a directory holding no api.json would pass with nothing tested.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vantrel

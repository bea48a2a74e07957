// Discovery's records, sent through the canvas as JSON text and combined
// with the overrides of one run, turn a workflow into the one submitted.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "workflow/discover.h"
#include "workflow/fields.h"

#include "support/workflow_payload.h"

namespace vantrel {
namespace {

using testing::applyFromPayload;

Json j(const char* text) { return Json::parse(text); }

// The records as the bridge service hands them back: written and read again.
Json throughTheWire(const Json& value) {
  auto text = writeJSON(value);
  EXPECT_TRUE(text.has_value());
  auto back = parseJSON(text.value_or("null"));
  EXPECT_TRUE(back.has_value());
  return back.value_or(nullptr);
}

Json sourceOf(const Json& fields, std::string_view id) {
  for (const Json& f : fields) {
    if (f["id"] == id) return f.contains("source") ? f["source"] : Json("");
  }
  return nullptr;
}

const char* const kTextToImage = R"wf({
  "3": {"class_type": "KSampler", "_meta": {"title": "KSampler"},
        "inputs": {"seed": 156680208700286, "steps": 20, "cfg": 8, "sampler_name": "euler", "scheduler": "normal",
                   "denoise": 1, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0],
                   "latent_image": ["5", 0]}},
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
  "6": {"class_type": "CLIPTextEncode", "_meta": {"title": "CLIP Text Encode (Positive Prompt)"},
        "inputs": {"text": "beautiful scenery", "clip": ["4", 1]}},
  "7": {"class_type": "CLIPTextEncode", "_meta": {"title": "CLIP Text Encode (Negative Prompt)"},
        "inputs": {"text": "text, watermark", "clip": ["4", 1]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ComfyUI", "images": ["8", 0]}}
})wf";

// Two image loaders feeding a blend, and a mask.
const char* const kImageToImageWithMask = R"wf({
  "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sd15.safetensors"}},
  "2": {"class_type": "CLIPTextEncode", "_meta": {"title": "Positive"}, "inputs": {"text": "a cat", "clip": ["1", 1]}},
  "3": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative"}, "inputs": {"text": "blurry", "clip": ["1", 1]}},
  "10": {"class_type": "LoadImage", "inputs": {"image": "example.png", "upload": "image"}},
  "11": {"class_type": "LoadImage", "inputs": {"image": "style.png"}},
  "12": {"class_type": "ImageBlend",
         "inputs": {"image1": ["10", 0], "image2": ["11", 0], "blend_factor": 0.5, "blend_mode": "normal"}},
  "13": {"class_type": "MaskFileLoader", "inputs": {"mask": "mask.png"}},
  "14": {"class_type": "VAEEncode", "inputs": {"pixels": ["12", 0], "vae": ["1", 2]}},
  "18": {"class_type": "SetLatentNoiseMask", "inputs": {"samples": ["14", 0], "mask": ["13", 0]}},
  "15": {"class_type": "KSampler",
         "inputs": {"seed": 1, "steps": 20, "cfg": 7, "sampler_name": "euler", "scheduler": "normal",
                    "denoise": 0.87, "model": ["1", 0], "positive": ["2", 0], "negative": ["3", 0],
                    "latent_image": ["18", 0]}},
  "16": {"class_type": "VAEDecode", "inputs": {"samples": ["15", 0], "vae": ["1", 2]}},
  "17": {"class_type": "SaveImage", "inputs": {"filename_prefix": "img2img", "images": ["16", 0]}}
})wf";

// Each case discovers the fields of a workflow, checks the sources the
// canvas would show, and applies one run's overrides; `changes` is what
// that run does to the workflow, as a JSON merge patch (null removes).
TEST(FieldRoundTrip, DiscoveredFieldsCarryTheRunIntoTheWorkflow) {
  struct Case {
    const char* name;
    const char* workflow;
    std::vector<std::pair<std::string, std::string>> sources;  // field id, its source ("" for none)
    const char* run;  // the payload beyond mode and workflowFields
    MediaMapping media;
    const char* changes;
  };
  const Case cases[] = {
      {"text to image",
       kTextToImage,
       {{"6::text", "prompt"}, {"7::text", ""}, {"5::width", "width"}, {"5::height", "height"},
        {"5::batch_size", "count"}},
       R"({"workflowOverrides": [
         {"nodeId": "6", "fieldName": "text", "value": "a red fox in the snow"},
         {"nodeId": "5", "fieldName": "width", "value": 768},
         {"nodeId": "5", "fieldName": "height", "value": 1024},
         {"nodeId": "5", "fieldName": "batch_size", "value": 2},
         {"nodeId": "3", "fieldName": "seed", "value": 42}]})",
       {},
       R"({"6": {"inputs": {"text": "a red fox in the snow"}},
           "5": {"inputs": {"width": 768, "height": 1024, "batch_size": 2}},
           "3": {"inputs": {"seed": 42}}})"},
      // One reference image sent for two image slots, and a mask: the unused
      // loader goes, and the blend that consumed it loses that input.
      {"image to image with a mask",
       kImageToImageWithMask,
       {{"2::text", "prompt"}, {"10::image", "referenceImage"}, {"10::upload", ""}, {"11::image", "referenceImage"},
        {"13::mask", "mask"}},
       R"({"referenceImages": [{"id": "ref-a", "url": "https://example.com/a.png"}],
           "mask": {"id": "mask-1", "dataUrl": "data:image/png;base64,AAAA"},
           "workflowOverrides": [
             {"nodeId": "2", "fieldName": "text", "value": "a cat wearing a hat"},
             {"nodeId": "10", "fieldName": "image", "value": {"mediaId": "ref-a"}},
             {"nodeId": "13", "fieldName": "mask", "value": {"mediaId": "mask-1"}},
             {"nodeId": "15", "fieldName": "seed", "value": 7}]})",
       {{"ref-a", "ref-a.png"}, {"mask-1", "mask-1.png"}},
       R"({"2": {"inputs": {"text": "a cat wearing a hat"}},
           "10": {"inputs": {"image": "ref-a.png"}},
           "11": null,
           "12": {"inputs": {"image2": null}},
           "13": {"inputs": {"mask": "mask-1.png"}},
           "15": {"inputs": {"seed": 7}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json workflow = j(c.workflow);
    Json fields = throughTheWire(discoverWorkflowFields(workflow, "image"));
    for (const auto& [id, source] : c.sources) EXPECT_EQ(sourceOf(fields, id), source) << id;

    JsonMap payload = j(c.run);
    payload["mode"] = "image";
    payload["workflowFields"] = fields;
    ASSERT_TRUE(validateWorkflowMediaInputs(payload["workflowFields"], WorkflowRequest::read(payload)).has_value());
    JsonMap submitted = workflow;
    Status st = applyFromPayload(submitted, payload, c.media);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    JsonMap expected = workflow;
    expected.merge_patch(j(c.changes));
    EXPECT_EQ(submitted, expected) << submitted.dump(1);
  }
}

// The mapping discovered for two image slots has no room for a third image.
TEST(FieldRoundTrip, MoreReferencesThanSlotsAreRefused) {
  JsonMap payload = {{"mode", "image"},
                     {"workflowFields", throughTheWire(discoverWorkflowFields(j(kImageToImageWithMask), "image"))}};
  payload["referenceImages"] = j(R"([{"id": "a"}, {"id": "b"}, {"id": "c"}])");
  Status tooMany = validateWorkflowMediaInputs(payload["workflowFields"], WorkflowRequest::read(payload));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message(), "工作流只配置了 2 个参考图片槽位，但画布传入了 3 个；请在字段映射中补齐槽位");
}

}  // namespace
}  // namespace vantrel

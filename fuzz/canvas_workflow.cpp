// Fuzz target: a canvas workflow converted to API form against a small set
// of node definitions, then its fields discovered and applied with an
// override for every field. The input is the canvas JSON text; the
// definitions are those of a plain text-to-image graph and an image loader.
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "fuzz_main.h"
#include "workflow/canvas.h"
#include "workflow/discover.h"
#include "workflow/fields.h"
#include "workflow/nodes.h"
#include "workflow/request.h"

namespace {

using namespace vantrel;

// ComfyUI's canvas stores widget values by position, so the order of names in input_order matters
// as much as the types. KSampler's seed is marked control_after_generate, for which the canvas
// holds one extra value after the seed.
constexpr std::string_view kDefinitions = R"({
"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["a.safetensors","b.safetensors"]]}},
  "input_order":{"required":["ckpt_name"]},"output":["MODEL","CLIP","VAE"]},
"CLIPTextEncode":{"input":{"required":{"text":["STRING",{"multiline":true}],"clip":["CLIP"]}},
  "input_order":{"required":["text","clip"]},"output":["CONDITIONING"]},
"EmptyLatentImage":{"input":{"required":{"width":["INT",{"default":512}],"height":["INT",{"default":512}],
  "batch_size":["INT",{"default":1}]}},"input_order":{"required":["width","height","batch_size"]},"output":["LATENT"]},
"KSampler":{"input":{"required":{"model":["MODEL"],"seed":["INT",{"control_after_generate":true}],
  "steps":["INT"],"cfg":["FLOAT"],"sampler_name":[["euler","dpmpp_2m"]],"scheduler":[["normal","karras"]],
  "positive":["CONDITIONING"],"negative":["CONDITIONING"],"latent_image":["LATENT"],"denoise":["FLOAT"]}},
  "input_order":{"required":["model","seed","steps","cfg","sampler_name","scheduler","positive","negative",
  "latent_image","denoise"]},"output":["LATENT"]},
"VAEDecode":{"input":{"required":{"samples":["LATENT"],"vae":["VAE"]}},"input_order":{"required":["samples","vae"]},
  "output":["IMAGE"]},
"LoadImage":{"input":{"required":{"image":[["in.png"],{"image_upload":true}]}},"input_order":{"required":["image"]},
  "output":["IMAGE","MASK"]},
"SaveImage":{"input":{"required":{"images":["IMAGE"],"filename_prefix":["STRING",{"default":"ComfyUI"}]}},
  "input_order":{"required":["images","filename_prefix"]},"output":[]}
})";

const Json& definitions() {
  // Parsed on the first call and shared by all later inputs. The result is dereferenced unchecked,
  // so the literal above must stay valid JSON.
  static const Json defs = *parseJSON(kDefinitions);
  return defs;
}

}  // namespace

// An input that is refused at some step is a normal end and returns 0; only an abort or a
// sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read within the tree budget, as every canvas from outside is.
  auto canvas = parseJSON(std::string_view(reinterpret_cast<const char*>(data), size), {.maxTreeBytes = kMaxTreeBytes});
  if (!canvas) return 0;
  auto workflow = convertComfyCanvasWorkflow(*canvas, definitions());
  if (!workflow) return 0;
  // Conversion may fail, but a success must be an object, since the steps below work on it as one.
  if (!workflow->is_object()) std::abort();
  for (const char* mode : {"image", "video"}) {
    Json fields = discoverWorkflowFields(*workflow, mode);
    if (!fields.is_array()) std::abort();
    Json overrides = Json::array();
    for (const Json& field : fields) {
      // An IMAGE field points at the reference image by id. Every other field gets the text "fuzz"
      // whatever its type, so number fields are offered a value that is no number.
      Json value = stringValue(field, "fieldType") == "IMAGE" ? Json{{"mediaId", "ref-1"}} : Json("fuzz");
      overrides.push_back(Json{{"nodeId", stringValue(field, "nodeId")},
                               {"fieldName", stringValue(field, "fieldName")},
                               {"value", value}});
    }
    // The id "ref-1" has to match in three places: the override's mediaId, this list and the
    // upload map passed to applyWorkflowFields.
    Json payload{{"workflowFields", fields},
                 {"workflowOverrides", overrides},
                 {"referenceImages", Json::array({Json{{"id", "ref-1"}}})}};
    const WorkflowRequest request = WorkflowRequest::read(payload);
    // A refusal ends only this mode; after "image" is refused, "video" is still tried.
    if (!validateWorkflowMediaInputs(fields, request)) continue;
    // Applied to a copy, so that the second mode starts from the workflow as converted.
    Json applied = *workflow;
    // The map stands in for a finished upload: "ref-1" is known as "uploaded.png" without any file
    // being sent.
    if (applyWorkflowFields(applied, fields, request, {{"ref-1", "uploaded.png"}})) {
      stripCanvasAnnotationNodes(applied);
      (void)writeJSON(applied);  // fails only for non-finite numbers
    }
  }
  return 0;
}

/*
 * Describes the node classes the simulator knows, as one JSON object keyed by class name in the
 * shape of ComfyUI's /object_info. The text table is parsed once, and each call works on its own
 * copy, where two empty choice lists are filled in: the checkpoint names and the caller's input
 * images. Each required input is a pair: first a type name or an array of allowed choices, then
 * its limits and editor hints. Output types link the classes, so a LATENT from KSampler fits the
 * samples input of VAEDecode. SaveImage alone is marked as an output node.
 */
#include "node_defs.h"

namespace vantrel::simcomfy {

namespace {

// Written by hand after ComfyUI's core nodes (nodes.py): inputs with their
// types and options, input order, outputs and the display fields the editor
// reads. LoadImage's file list is filled in per request.
constexpr const char* kDefinitions = R"json({
  "CheckpointLoaderSimple": {
    "input": {"required": {"ckpt_name": [[], {"tooltip": "Checkpoint file to load."}]}},
    "input_order": {"required": ["ckpt_name"]},
    "output": ["MODEL", "CLIP", "VAE"],
    "output_is_list": [false, false, false],
    "output_name": ["MODEL", "CLIP", "VAE"],
    "output_tooltips": ["Denoising model.", "Text encoder for prompts.", "Latent image encoder and decoder."],
    "name": "CheckpointLoaderSimple",
    "display_name": "Load Checkpoint",
    "description": "Loads a diffusion model checkpoint.",
    "python_module": "nodes",
    "category": "loaders",
    "output_node": false
  },
  "CLIPTextEncode": {
    "input": {"required": {
      "text": ["STRING", {"multiline": true, "dynamicPrompts": true, "tooltip": "Text to encode."}],
      "clip": ["CLIP", {"tooltip": "Text encoder to use."}]
    }},
    "input_order": {"required": ["text", "clip"]},
    "output": ["CONDITIONING"],
    "output_is_list": [false],
    "output_name": ["CONDITIONING"],
    "output_tooltips": ["Conditioning that guides the sampler."],
    "name": "CLIPTextEncode",
    "display_name": "CLIP Text Encode (Prompt)",
    "description": "Turns a text prompt into conditioning for the sampler.",
    "python_module": "nodes",
    "category": "conditioning",
    "output_node": false
  },
  "EmptyLatentImage": {
    "input": {"required": {
      "width": ["INT", {"default": 512, "min": 16, "max": 16384, "step": 8, "tooltip": "Image width in pixels."}],
      "height": ["INT", {"default": 512, "min": 16, "max": 16384, "step": 8, "tooltip": "Image height in pixels."}],
      "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096, "tooltip": "Number of images."}]
    }},
    "input_order": {"required": ["width", "height", "batch_size"]},
    "output": ["LATENT"],
    "output_is_list": [false],
    "output_name": ["LATENT"],
    "output_tooltips": ["Empty latent batch."],
    "name": "EmptyLatentImage",
    "display_name": "Empty Latent Image",
    "description": "Makes a batch of empty latent images to denoise.",
    "python_module": "nodes",
    "category": "latent",
    "output_node": false
  },
  "KSampler": {
    "input": {"required": {
      "model": ["MODEL", {"tooltip": "Model that denoises the latent."}],
      "seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "control_after_generate": true,
                       "tooltip": "Seed of the noise."}],
      "steps": ["INT", {"default": 20, "min": 1, "max": 10000, "tooltip": "Denoising steps."}],
      "cfg": ["FLOAT", {"default": 8.0, "min": 0.0, "max": 100.0, "step": 0.1, "round": 0.01,
                        "tooltip": "Classifier-free guidance scale."}],
      "sampler_name": [["euler", "euler_ancestral", "heun", "dpm_2", "lms", "dpmpp_2m", "dpmpp_sde", "ddim",
                        "uni_pc"], {"tooltip": "Sampling algorithm."}],
      "scheduler": [["normal", "karras", "exponential", "sgm_uniform", "simple", "ddim_uniform", "beta"],
                    {"tooltip": "Noise schedule."}],
      "positive": ["CONDITIONING", {"tooltip": "What the image should show."}],
      "negative": ["CONDITIONING", {"tooltip": "What the image should avoid."}],
      "latent_image": ["LATENT", {"tooltip": "Latent to denoise."}],
      "denoise": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0, "step": 0.01, "tooltip": "Denoising strength."}]
    }},
    "input_order": {"required": ["model", "seed", "steps", "cfg", "sampler_name", "scheduler", "positive",
                                 "negative", "latent_image", "denoise"]},
    "output": ["LATENT"],
    "output_is_list": [false],
    "output_name": ["LATENT"],
    "output_tooltips": ["Denoised latent."],
    "name": "KSampler",
    "display_name": "KSampler",
    "description": "Denoises a latent with a model and positive and negative conditioning.",
    "python_module": "nodes",
    "category": "sampling",
    "output_node": false
  },
  "VAEDecode": {
    "input": {"required": {
      "samples": ["LATENT", {"tooltip": "Latent to decode."}],
      "vae": ["VAE", {"tooltip": "Decoder to use."}]
    }},
    "input_order": {"required": ["samples", "vae"]},
    "output": ["IMAGE"],
    "output_is_list": [false],
    "output_name": ["IMAGE"],
    "output_tooltips": ["Decoded image."],
    "name": "VAEDecode",
    "display_name": "VAE Decode",
    "description": "Decodes latents into pixel images.",
    "python_module": "nodes",
    "category": "latent",
    "output_node": false
  },
  "SaveImage": {
    "input": {
      "required": {
        "images": ["IMAGE", {"tooltip": "Images to save."}],
        "filename_prefix": ["STRING", {"default": "ComfyUI", "tooltip": "Prefix of the saved file names."}]
      },
      "hidden": {"prompt": "PROMPT", "extra_pnginfo": "EXTRA_PNGINFO"}
    },
    "input_order": {"required": ["images", "filename_prefix"], "hidden": ["prompt", "extra_pnginfo"]},
    "output": [],
    "output_is_list": [],
    "output_name": [],
    "name": "SaveImage",
    "display_name": "Save Image",
    "description": "Saves images to the output folder.",
    "python_module": "nodes",
    "category": "image",
    "output_node": true
  },
  "LoadImage": {
    "input": {"required": {"image": [[], {"image_upload": true}]}},
    "input_order": {"required": ["image"]},
    "output": ["IMAGE", "MASK"],
    "output_is_list": [false, false],
    "output_name": ["IMAGE", "MASK"],
    "name": "LoadImage",
    "display_name": "Load Image",
    "description": "",
    "python_module": "nodes",
    "category": "image",
    "output_node": false
  }
})json";

}  // namespace

// The one list of checkpoint names: nodeDefinitions copies it into the choices of ckpt_name, so a
// name added here is offered there as well. These are only strings, and no such file is opened
// here. The reference stays valid until the program ends, so callers may hold on to it.
const std::vector<std::string>& checkpointNames() {
  static const std::vector<std::string> names = {"v1-5-pruned-emaonly.safetensors", "sd_xl_base_1.0.safetensors"};
  return names;
}

// Returns a full copy that the caller may change freely. With no input images the LoadImage
// choices are an empty array, and the entry itself is still there.
Json nodeDefinitions(const std::vector<std::string>& inputImages) {
  // Parsed on the first call only; C++ makes that initialisation happen once even when several
  // threads arrive together. A syntax error in the table raises nothing: base becomes {} and the
  // assignments below then create bare entries for just CheckpointLoaderSimple and LoadImage, so
  // after an edit look for the other classes too. The largest seed, 18446744073709551615, is the
  // top of the unsigned 64-bit range and would not fit a signed integer.
  static const Json base = parseJSONObject(kDefinitions).value_or(Json::object());
  // The copy is what keeps one request's file list out of the next one's answer, and lets threads
  // share base without a lock, as nothing writes to it.
  Json defs = base;
  // Index 0 is the choices slot of the pair, and the options at index 1 stay as they are. The
  // assignment replaces the empty array, so the two names give
  // [["v1-5-pruned-emaonly.safetensors", "sd_xl_base_1.0.safetensors"], {"tooltip": ...}].
  defs["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"][0] = checkpointNames();
  // Filled on every call because uploads can add images between requests. For a.png and b.png the
  // input becomes [["a.png", "b.png"], {"image_upload": true}], in the order the caller gave.
  defs["LoadImage"]["input"]["required"]["image"][0] = inputImages;
  return defs;
}

}  // namespace vantrel::simcomfy

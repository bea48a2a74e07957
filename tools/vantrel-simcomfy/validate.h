// Prompt checks and graph reading of the simulated ComfyUI, after the rules
// ComfyUI applies before it queues a prompt: every node's class must exist,
// there must be an output node, and every node an output depends on must
// have its required inputs, with links to existing outputs of the right type
// and literal values of the right kind (choices from the list, numbers
// within bounds).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel::simcomfy {

struct Validation {
  // null when the prompt may run; otherwise ComfyUI's 400 answer body
  // ({"error": {...}, "node_errors": {...}}).
  Json error;
  // Ids of the output nodes, in node-id order.
  std::vector<std::string> outputNodes;
};

Validation validatePrompt(const Json& prompt, const Json& definitions);

// The text of the conditioning fed to a sampler's `positive` input, or of
// the first CLIPTextEncode when no sampler says; "" when there is none.
std::string positiveText(const Json& prompt);

struct LatentSize {
  int width = 512;
  int height = 512;
  int batch = 1;
};

// The size of the empty latent that an output node's images come from,
// bounded to what a simulator should draw (16..1024 pixels, 1..4 images).
LatentSize latentSizeFor(const Json& prompt, const std::string& outputNode);

}  // namespace vantrel::simcomfy

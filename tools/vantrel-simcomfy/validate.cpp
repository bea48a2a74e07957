/*
 * Checks a prompt graph before it may run and reads the picture text and size out of it. The
 * prompt maps node ids to nodes, and a node's inputs hold either literals or links to other nodes'
 * outputs. validatePrompt first goes over all nodes and stops at the first structural error, then
 * walks from each output node back along the links and collects the input problems of the nodes it
 * reaches. positiveText and latentSizeFor do their own lookups in the same graph and fall back to
 * defaults when a link leads nowhere.
 */
#include "validate.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "core/format.h"

namespace vantrel::simcomfy {

namespace {

// Numeric order for numeric ids ("3" before "10"), text order otherwise.
std::vector<std::string> sortedIds(const Json& prompt) {
  std::vector<std::string> ids;
  for (const auto& [id, _] : prompt.items()) ids.push_back(id);
  auto number = [](const std::string& s, long long& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole id must parse, so "12a" does not count as a number although it starts with one.
    return ec == std::errc() && end == s.data() + s.size();
  };
  std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    long long x = 0, y = 0;
    if (number(a, x) && number(b, y)) return x < y;
    return a < b;
  });
  return ids;
}

// A link is [source node id, output index].
bool isLink(const Json& value) {
  // The size is tested before the elements are read. Both ["4", 0] and [4, 0] pass, and
  // validatePrompt then treats the value as a link even where the input expects a literal.
  return value.is_array() && value.size() == 2 && (value[0].is_string() || value[0].is_number_integer()) &&
         value[1].is_number_integer();
}

std::string linkSource(const Json& link) { return stringValue(link[0]); }

const Json* inputsOf(const Json& node) {
  const Json* inputs = member(node, "inputs");
  return inputs != nullptr && inputs->is_object() ? inputs : nullptr;
}

// Builds one entry for a node's `errors` list; promptError below builds the whole answer body
// instead.
Json problem(const std::string& type, const std::string& message, const std::string& details,
             const std::string& inputName) {
  Json extra = Json::object();
  if (!inputName.empty()) extra["input_name"] = inputName;
  return Json{{"type", type}, {"message", message}, {"details", details}, {"extra_info", extra}};
}

// node_errors starts empty and stays so for errors about the prompt as a whole; validatePrompt
// fills it only when the walk from the outputs has found problems.
Json promptError(const std::string& type, const std::string& message, const std::string& details) {
  return Json{{"error", Json{{"type", type}, {"message", message}, {"details", details}, {"extra_info", Json::object()}}},
              {"node_errors", Json::object()}};
}

// The problems of one literal input value against its definition.
std::optional<Json> checkLiteral(const std::string& name, const Json& value, const Json& spec) {
  // A spec is an array whose first element is either a list of choices or the name of a kind, with
  // an optional object of limits second, such as ["INT", {"min": 1}]. The first element must
  // exist.
  const Json& type = spec[0];
  const Json* options = spec.size() > 1 && spec[1].is_object() ? &spec[1] : nullptr;
  if (type.is_array()) {
    if (std::find(type.begin(), type.end(), value) != type.end()) return std::nullopt;
    std::string shown = writeJSON(value).value_or("?");
    return problem("value_not_in_list", "Value not in list",
                   format("{}: {} not in {}", name, shown, writeJSON(type).value_or("[]")), name);
  }
  std::string kind = stringValue(type);
  if (kind == "INT" || kind == "FLOAT") {
    if (!value.is_number()) {
      return problem("invalid_input_type", format("Failed to convert an input value to a {} value", kind),
                     format("{}, {}", name, writeJSON(value).value_or("?")), name);
    }
    // Limits are inclusive and each is checked only if the definition has it: with a min of 1, the
    // value 0 is refused and 1 passes.
    double v = numberValue(value);
    if (options != nullptr && member(*options, "min") != nullptr && v < numberValue(*options, "min")) {
      return problem("value_smaller_than_min", format("Value {} smaller than min of {}", v, numberValue(*options, "min")),
                     name, name);
    }
    if (options != nullptr && member(*options, "max") != nullptr && v > numberValue(*options, "max")) {
      return problem("value_bigger_than_max", format("Value {} bigger than max of {}", v, numberValue(*options, "max")),
                     name, name);
    }
    return std::nullopt;
  }
  if ((kind == "STRING" && value.is_string()) || (kind == "BOOLEAN" && value.is_boolean())) return std::nullopt;
  if (kind == "STRING" || kind == "BOOLEAN") {
    return problem("invalid_input_type", format("Failed to convert an input value to a {} value", kind), name, name);
  }
  // What remains are kinds that no literal can fill, so a value that is not a link counts as a
  // missing input.
  return problem("required_input_missing", "Required input is missing", format("{} needs a link to a {} output", name, kind),
                 name);
}

// The problems of one linked input: the source must exist and offer an
// output of the input's type at that index.
std::optional<Json> checkLink(const std::string& name, const Json& link, const Json& spec, const Json& prompt,
                              const Json& definitions) {
  const Json* source = member(prompt, linkSource(link));
  if (source == nullptr) {
    return problem("bad_linked_input", "Bad linked input", format("{}: node {} does not exist", name, linkSource(link)),
                   name);
  }
  const Json* def = member(definitions, stringValue(*source, "class_type"));
  const Json* outputs = def != nullptr ? member(*def, "output") : nullptr;
  auto index = link[1].get<long long>();
  // The range is tested before the outputs are indexed below. With two outputs, 0 and 1 pass while
  // 2 and -1 are refused.
  if (outputs == nullptr || index < 0 || index >= static_cast<long long>(outputs->size())) {
    return problem("bad_linked_input", "Bad linked input", format("{}: no output {} on node {}", name, index,
                                                                   linkSource(link)),
                   name);
  }
  std::string received = stringValue((*outputs)[index]);
  // An input defined by a list of choices has no kind name, so it accepts a link only from an
  // output of type "COMBO". An input of kind "*" takes every output type.
  std::string wanted = spec[0].is_string() ? stringValue(spec[0]) : "COMBO";
  if (wanted != "*" && received != wanted) {
    return problem("return_type_mismatch", "Return type mismatch between linked nodes",
                   format("{}, received_type({}) mismatch input_type({})", name, received, wanted), name);
  }
  return std::nullopt;
}

}  // namespace

Validation validatePrompt(const Json& prompt, const Json& definitions) {
  Validation v;
  if (!prompt.is_object() || prompt.empty()) {
    v.error = promptError("invalid_prompt", "Cannot execute because the prompt is empty or not an object.", "");
    return v;
  }
  // Going in id order makes the first reported error the one with the lowest id among numeric ids.
  // On a return from within this loop outputNodes may already hold some ids, so callers must look
  // at `error` first.
  for (const std::string& id : sortedIds(prompt)) {
    const Json& node = prompt[id];
    std::string cls = node.is_object() ? stringValue(node, "class_type") : "";
    if (cls.empty()) {
      v.error = promptError("invalid_prompt", "Cannot execute because a node is missing the class_type property.",
                            format("Node ID '#{}'", id));
      return v;
    }
    const Json* def = member(definitions, cls);
    if (def == nullptr) {
      v.error = promptError("invalid_prompt", format("Cannot execute because node {} does not exist.", cls),
                            format("Node ID '#{}'", id));
      return v;
    }
    if (const Json* out = member(*def, "output_node"); out != nullptr && isTrue(*out)) v.outputNodes.push_back(id);
  }
  if (v.outputNodes.empty()) {
    v.error = promptError("prompt_no_outputs", "Prompt has no outputs", "");
    return v;
  }

  Json nodeErrors = Json::object();
  for (const std::string& output : v.outputNodes) {
    // `seen` belongs to one output, so a node shared by several outputs is visited again for each
    // and can name them all as dependent. Within one walk it stops cycles and repeated work.
    std::set<std::string> seen;
    std::vector<std::string> pending = {output};
    while (!pending.empty()) {
      std::string id = pending.back();
      pending.pop_back();
      if (!seen.insert(id).second) continue;
      // Ids on the stack are known to exist in the prompt: output ids were taken from it, and a
      // link's source is pushed only after checkLink has found it.
      const Json& node = prompt[id];
      const Json* inputs = inputsOf(node);
      const Json* def = member(definitions, stringValue(node, "class_type"));
      const Json* declared = def != nullptr ? member(*def, "input") : nullptr;
      const Json* required = declared != nullptr ? member(*declared, "required") : nullptr;
      // Only required inputs are checked and followed. A class that declares none ends this branch
      // of the walk.
      if (required == nullptr) continue;
      Json problems = Json::array();
      for (const auto& [name, spec] : required->items()) {
        const Json* value = inputs != nullptr ? member(*inputs, name) : nullptr;
        std::optional<Json> found;
        if (value == nullptr) {
          found = problem("required_input_missing", "Required input is missing", name, name);
        } else if (isLink(*value)) {
          found = checkLink(name, *value, spec, prompt, definitions);
          // A faulty link is reported but not followed, so nodes behind it are checked only if
          // another path reaches them.
          if (!found) pending.push_back(linkSource(*value));
        } else {
          found = checkLiteral(name, *value, spec);
        }
        if (found) problems.push_back(*found);
      }
      if (problems.empty()) continue;
      // The errors are stored at the first visit, while the output is added at each one. If node 4
      // has a problem and feeds outputs 9 and 12, its entry is written once and dependent_outputs
      // becomes ["9", "12"].
      if (!nodeErrors.contains(id)) {
        nodeErrors[id] = Json{{"errors", problems}, {"dependent_outputs", Json::array()},
                              {"class_type", stringValue(node, "class_type")}};
      }
      nodeErrors[id]["dependent_outputs"].push_back(output);
    }
  }
  // One failing node is enough to refuse the whole prompt, even if other outputs had no problems;
  // outputNodes keeps its full list.
  if (!nodeErrors.empty()) {
    v.error = promptError("prompt_outputs_failed_validation", "Prompt outputs failed validation", "");
    v.error["node_errors"] = nodeErrors;
  }
  return v;
}

std::string positiveText(const Json& prompt) {
  if (!prompt.is_object()) return "";
  // Follows a single link: for ["6", 0] it reads `text` from the inputs of node 6. A text that is
  // itself a link gives "", as does a missing node, and the search goes on.
  auto textOf = [&](const Json& link) -> std::string {
    if (!isLink(link)) return "";
    const Json* node = member(prompt, linkSource(link));
    const Json* inputs = node != nullptr ? inputsOf(*node) : nullptr;
    const Json* text = inputs != nullptr ? member(*inputs, "text") : nullptr;
    return text != nullptr && text->is_string() ? text->get<std::string>() : "";
  };
  for (const std::string& id : sortedIds(prompt)) {
    const Json* inputs = inputsOf(prompt[id]);
    const Json* positive = inputs != nullptr ? member(*inputs, "positive") : nullptr;
    if (positive != nullptr) {
      if (std::string text = textOf(*positive); !text.empty()) return text;
    }
  }
  // Reached when no `positive` link led to a non-empty text. The first CLIPTextEncode with a
  // literal text decides here, even if that text is empty.
  for (const std::string& id : sortedIds(prompt)) {
    if (stringValue(prompt[id], "class_type") != "CLIPTextEncode") continue;
    const Json* inputs = inputsOf(prompt[id]);
    const Json* text = inputs != nullptr ? member(*inputs, "text") : nullptr;
    if (text != nullptr && text->is_string()) return text->get<std::string>();
  }
  return "";
}

LatentSize latentSizeFor(const Json& prompt, const std::string& outputNode) {
  LatentSize size;
  std::set<std::string> seen;
  std::vector<std::string> pending = {outputNode};
  while (!pending.empty()) {
    std::string id = pending.back();
    pending.pop_back();
    const Json* node = member(prompt, id);
    // Unlike validatePrompt, this walk pushes links unchecked, so missing sources are dropped
    // here, along with nodes already visited.
    if (node == nullptr || !seen.insert(id).second) continue;
    const Json* inputs = inputsOf(*node);
    if (inputs == nullptr) continue;
    if (stringValue(*node, "class_type") == "EmptyLatentImage") {
      // A missing or non-numeric value, such as a link, takes the fallback; others are clamped. A
      // width of 2048 becomes 1024, 8 becomes 16, and a batch_size of 10 becomes 4.
      auto bounded = [&](const char* key, int fallback, int low, int high) {
        const Json* v = member(*inputs, key);
        int n = v != nullptr && v->is_number() ? static_cast<int>(numberValue(*v)) : fallback;
        return std::clamp(n, low, high);
      };
      size.width = bounded("width", 512, 16, 1024);
      size.height = bounded("height", 512, 16, 1024);
      size.batch = bounded("batch_size", 1, 1, 4);
      // The first EmptyLatentImage the walk meets decides, and the remaining stack is discarded.
      return size;
    }
    // All links are followed, whatever their type, so the walk also enters branches that carry no
    // latent. The link pushed last is explored first.
    for (const auto& [_, value] : inputs->items()) {
      if (isLink(value)) pending.push_back(linkSource(value));
    }
  }
  // No EmptyLatentImage was reached, so the defaults of LatentSize stand: one image of 512x512.
  return size;
}

}  // namespace vantrel::simcomfy

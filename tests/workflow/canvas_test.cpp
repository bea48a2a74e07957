/*
 * Pins down how convertComfyCanvasWorkflow turns ComfyUI editor JSON into an API workflow keyed by
 * node id. Three tables of Case rows are each driven by a loop that parses the canvas, converts it
 * against a set of class definitions, and compares either the whole result or the exact error
 * text. Tests that build their input in code cover what a row can't express well: the number type
 * of a link index, the size limit on copied values, members shared by many instances, and
 * malformed input. The tables share definitions(), so changing a class there can shift widget
 * positions in several rows at once.
 */
#include "workflow/canvas.h"

#include <gtest/gtest.h>

#include <string>

#include "support/canvas_shapes.h"

namespace vantrel {
namespace {

// A small /object_info answer: one class per rule under test.
const Json& definitions() {
  // The order in input_order decides which widget each widgets_values position belongs to, with
  // sockets passed over. For KSampler, model, positive and latent_image are sockets, so [42, 20,
  // 8, "euler", "karras", 1] fills seed, steps, cfg, sampler_name, scheduler and denoise. Adding
  // or reordering a widget here therefore moves the values in the rows that use the class. Where a
  // class leaves out defaults it does so for a purpose: ControlSampler's steps has none, so a
  // canvas without a value for it gives an error instead of a filled-in number.
  static const Json defs = Json::parse(R"({
    "KSampler": {
      "input": {"required": {
        "model": ["MODEL"],
        "seed": ["INT", {"default": 0, "min": 0}],
        "steps": ["INT", {"default": 20}],
        "cfg": ["FLOAT", {"default": 8.0}],
        "sampler_name": [["euler", "dpmpp_2m"]],
        "scheduler": [["normal", "karras"], {}],
        "positive": ["CONDITIONING"],
        "latent_image": ["LATENT"],
        "denoise": ["FLOAT", {"default": 1.0}]}},
      "input_order": {"required": ["model", "seed", "steps", "cfg", "sampler_name", "scheduler", "positive",
                                   "latent_image", "denoise"]}},
    "ControlSampler": {
      "input": {"required": {
        "noise": ["INT", {"control_after_generate": true}],
        "steps": ["INT", {}],
        "cfg": ["FLOAT", {}]}},
      "input_order": {"required": ["noise", "steps", "cfg"]}},
    "Forced": {
      "input": {
        "required": {"text": ["STRING", {"forceInput": true}], "count": ["INT", {}]},
        "optional": {"flag": ["BOOLEAN", {"forceInput": false, "force_input": true}],
                     "extra": ["STRING", {"force_input": true}], "note": ["STRING", {"forceInput": " "}]}},
      "input_order": {"required": ["text", "count"], "optional": ["flag", "extra", "note"]}},
    "Encoder": {
      "input": {
        "required": {"clip": ["CLIP"], "text": ["STRING", {"multiline": true}], "value": ["INT, FLOAT", {}]},
        "optional": {"strength": ["FLOAT", {}], "mix": ["COMBO", {"options": ["a", "b"]}]}},
      "input_order": {"required": ["clip", "text", "value"], "optional": ["strength", "mix"]}},
    "Odd": {
      "input": {"required": {"a": "INT", "b": [], "c": ["INT", "not options"], "d": [7]}},
      "input_order": {"required": ["", "missing", "a", "b", "c", "d", 5]}},
    "Dynamic": {
      "input": {"required": {"image": ["IMAGE"], "resize": [" COMFY_DYNAMICCOMBO_V3", {}]}},
      "input_order": {"required": ["image", "resize"]}},
    "Picker": {
      "input": {"required": {"mode": ["COMBO", {"options": ["x", "y"]}], "size": [["s", "m"]],
                             "flag": ["BOOLEAN", {"default": null}]}},
      "input_order": {"required": ["mode", "size", "flag"]}},
    "Img": {
      "input": {"required": {"image": ["IMAGE"], "mask": ["MASK"]}},
      "input_order": {"required": ["image", "mask"]}},
    "Loader": {
      "input": {"required": {"name": [["a.ckpt", "b.ckpt"]]}},
      "input_order": {"required": ["name"]}},
    "Seeded": {
      "input": {"required": {"my_seed": ["INT", {}], "flag": ["BOOLEAN", {}]}},
      "input_order": {"required": ["my_seed", "flag"]}},
    "Started": {
      "input": {"required": {"noise": ["INT", {"control_after_generate": "fixed"}], "steps": ["INT", {}]}},
      "input_order": {"required": ["noise", "steps"]}},
    "Resize": {
      "input": {"required": {
        "input": ["COMFY_MATCHTYPE_V3", {"template": {"template_id": "t", "allowed_types": "IMAGE,MASK"}}],
        "resize_type": ["COMFY_DYNAMICCOMBO_V3", {"options": [
          {"key": "dims", "inputs": {"required": {"width": ["INT", {"default": 512}], "height": ["INT", {"default": 512}],
                                                  "crop": [["disabled", "center"], {}]}},
           "input_order": {"required": ["width", "height", "crop"]}},
          {"key": "factor", "inputs": {"required": {"multiplier": ["FLOAT", {"default": 1.0}]}}},
          {"key": "match", "inputs": {"required": {"match": ["IMAGE,MASK", {}], "crop": [["disabled", "center"]]}},
           "input_order": {"required": ["match", "crop"]}},
          {"key": "sampled",
           "inputs": {"required": {"seed": ["INT", {"control_after_generate": true}],
                                   "mode": ["COMFY_DYNAMICCOMBO_V3", {"options": [
                                     {"key": "a", "inputs": {"required": {"strength": ["FLOAT", {}]}}},
                                     {"key": "b", "inputs": {}}]}]},
                      "optional": {"note": ["STRING", {}]}},
           "input_order": {"required": ["seed", "mode"], "optional": ["note"]}},
          {"key": "unordered", "inputs": {"required": {"a": ["INT", {}], "b": ["INT", {}]}}}]}],
        "scale_method": [["area", "bicubic"], {}]}},
      "input_order": {"required": ["input", "resize_type", "scale_method"]}},
    "Batch": {
      "input": {"required": {
        "images": ["COMFY_AUTOGROW_V3", {"template": {"input": {"required": {"image": ["IMAGE", {}]}},
                                                      "prefix": "image", "min": 1, "max": 50}}],
        "label": ["STRING", {}]}},
      "input_order": {"required": ["images", "label"]}},
    "Switch": {
      "input": {
        "required": {"switch": ["BOOLEAN", {}],
                     "on_false": ["COMFY_MATCHTYPE_V3", {"template": {"template_id": "s", "allowed_types": "*"}}],
                     "on_true": ["COMFY_MATCHTYPE_V3", {"template": {"template_id": "s", "allowed_types": "*"}}]},
        "optional": {"fallback": ["COMFY_MATCHTYPE_V3", {"template": {"template_id": "n", "allowed_types": "INT"}}]}},
      "input_order": {"required": ["switch", "on_false", "on_true"], "optional": ["fallback"]}},
    "Slotted": {"input": {"required": {"slot": ["COMFY_DYNAMICSLOT_V3", {}]}}, "input_order": {"required": ["slot"]}},
    "NoInput": {"input_order": {"required": []}},
    "NoOrder": {"input": {"required": {}}},
    "NotAnObject": ["input"]
  })");
  // The object is parsed on the first call and lives until the program ends, so callers may hold
  // the reference and share it between conversions. It is const, which keeps one test from
  // changing the definitions another test reads.
  return defs;
}

// One table row. Each row sets exactly one of expected and error and leaves the other nullptr. The
// loops look at error first and parse expected when error is null, so a row with both null would
// pass a null pointer to Json::parse, and a row with both set would have its expected text
// ignored.
struct Case {
  // Goes into SCOPED_TRACE, so it is what identifies the row in a failure report; keep it distinct
  // within its table.
  const char* name;
  // Held as text and parsed anew for each run, so nothing a conversion does can carry over from
  // one row to the next.
  const char* canvas;
  // Compared as parsed JSON, so whitespace and the order of object members don't matter: one row
  // writes _meta before inputs, others after it. The order inside arrays does matter, since a link
  // is [source id, output index].
  const char* expected;  // the whole API workflow, or nullptr
  // Compared for equality, not searched for as a fragment, so the class name, the input name and
  // any advice after a line break are part of the contract. Rewording a message in the converter
  // means editing the rows that quote it.
  const char* error;     // the exact message, or nullptr
};

// These rows use flat canvases, mostly to check how positions advance. In [42, "randomize", 20,
// ...] seed takes 42, the control word is dropped and steps takes 20; in [42, 20, ...] nothing is
// dropped. With control_after_generate set, the position goes whatever it holds: ControlSampler
// reads [5, 99, 20, 7.5] as noise 5, steps 20, cfg 7.5, while [5, 20] spends 20 on the control
// slot and leaves steps empty, an error. A boolean is dropped after seed but not after my_seed, so
// Seeded turns [9, true] into my_seed 9 and flag true.
const Case kCases[] = {
    {"seed followed by its control mode",
     R"({"nodes": [{"id": 3, "type": "KSampler",
                    "inputs": [{"name": "model", "type": "MODEL", "link": 1},
                               {"name": "positive", "link": "2"}, {"name": "latent_image", "link": null}],
                    "widgets_values": [42, "randomize", 20, 8, "euler", "karras", 1]}],
         "links": [[1, 4, 0, 3, 0, "MODEL"], ["2", "6", 1.9, 3, 1, "CONDITIONING"]]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"model": ["4", 0], "positive": ["6", 1], "seed": 42,
              "steps": 20, "cfg": 8, "sampler_name": "euler", "scheduler": "karras", "denoise": 1}}})",
     nullptr},
    {"seed without a control mode",
     R"({"nodes": [{"id": 3, "type": "KSampler", "widgets_values": [42, 20, 8, "euler", "karras", 1]}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 8, "sampler_name": "euler",
              "scheduler": "karras", "denoise": 1}}})",
     nullptr},
    {"control mode text is trimmed and lower-cased",
     R"({"nodes": [{"id": 3, "type": "KSampler", "widgets_values": [42, " Fixed ", 20, 8, "euler", "karras", 1]}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 8, "sampler_name": "euler",
              "scheduler": "karras", "denoise": 1}}})",
     nullptr},
    {"control_after_generate skips the next position whatever it holds",
     R"({"nodes": [{"id": 1, "type": "ControlSampler", "widgets_values": [5, 99, 20, 7.5]}]})",
     R"({"1": {"class_type": "ControlSampler", "inputs": {"noise": 5, "steps": 20, "cfg": 7.5}}})", nullptr},
    {"a boolean after seed or noise_seed is the toggle of 2023 editors, whatever the definition says",
     R"({"nodes": [{"id": 3, "type": "KSampler", "widgets_values": [42, true, 20, 13, "euler", "karras", 1]},
                   {"id": 4, "type": "KSampler", "widgets_values": [7, false, 30, 6, "dpmpp_2m", "normal", 0.5]},
                   {"id": 5, "type": "Seeded", "widgets_values": [9, true]}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 13, "sampler_name": "euler",
              "scheduler": "karras", "denoise": 1}},
         "4": {"class_type": "KSampler", "inputs": {"seed": 7, "steps": 30, "cfg": 6, "sampler_name": "dpmpp_2m",
              "scheduler": "normal", "denoise": 0.5}},
         "5": {"class_type": "Seeded", "inputs": {"my_seed": 9, "flag": true}}})",
     nullptr},
    {"control_after_generate naming the starting mode also has its position",
     R"({"nodes": [{"id": 1, "type": "Started", "widgets_values": [5, "fixed", 20]}]})",
     R"({"1": {"class_type": "Started", "inputs": {"noise": 5, "steps": 20}}})", nullptr},
    {"the control position is consumed even when a widget needs it",
     R"({"nodes": [{"id": 1, "type": "ControlSampler", "widgets_values": [5, 20]}]})", nullptr,
     "节点 ControlSampler 缺少必填控件 steps 的值"},
    {"linked widget keeps its link and its position",
     R"({"nodes": [{"id": 3, "type": "KSampler",
                    "inputs": [{"name": "steps", "widget": {"name": "steps"}, "link": 9}],
                    "widgets_values": [42, "increment", 20, 8, "euler", "karras", 1]}],
         "links": [["9", "12", 0, 3, 4, "INT"]]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": ["12", 0], "cfg": 8,
              "sampler_name": "euler", "scheduler": "karras", "denoise": 1}}})",
     nullptr},
    {"slot with a widget of another name reads that name",
     R"({"nodes": [{"id": 3, "type": "KSampler",
                    "inputs": [{"name": "steps", "widget": {"name": "count"}, "link": null}],
                    "widgets_values_named": {"count": 33},
                    "widgets_values": [42, 20, 8, "euler", "karras", 1]}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 33, "cfg": 8, "sampler_name": "euler",
              "scheduler": "karras", "denoise": 1}}})",
     nullptr},
    {"pure socket takes no position, even for a widget type",
     R"({"nodes": [{"id": 3, "type": "KSampler", "inputs": [{"name": "cfg", "type": "FLOAT", "link": null}],
                    "widgets_values": [42, "randomize", 20, "euler", "karras", 1]}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "sampler_name": "euler",
              "scheduler": "karras", "denoise": 1}}})",
     nullptr},
    {"forceInput inputs are sockets, left out when unlinked; the first flag set decides",
     R"({"nodes": [{"id": 2, "type": "Forced", "widgets_values": [7, true, "for note"]}]})",
     R"({"2": {"class_type": "Forced", "inputs": {"count": 7, "flag": true, "note": "for note"}}})", nullptr},
    {"named values win over positions, which still advance",
     R"({"nodes": [{"id": 3, "type": "KSampler",
                    "widgets_values_named": {"steps": 30, "cfg": 1.5, "denoise": null},
                    "widgets_values": [42, "randomize", 20, 8, "euler", "karras", 1]}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 30, "cfg": 1.5, "sampler_name": "euler",
              "scheduler": "karras", "denoise": null}}})",
     nullptr},
    {"object widgets_values replace widgets_values_named",
     R"({"nodes": [{"id": 5, "type": "Encoder", "widgets_values_named": {"text": "old", "value": 1},
                    "widgets_values": {"text": "new", "mix": "b", "videopreview": {}}}]})",
     R"({"5": {"class_type": "Encoder", "inputs": {"text": "new", "value": 1, "mix": "b"}}})", nullptr},
    {"list values are wrapped; multi-type and COMBO texts are widgets",
     R"({"nodes": [{"id": 5, "type": "Encoder", "widgets_values": [["a", "b"], 2.5, 0.7, "a"]}]})",
     R"({"5": {"class_type": "Encoder", "inputs": {"text": {"__value__": ["a", "b"]}, "value": 2.5,
              "strength": 0.7, "mix": "a"}}})",
     nullptr},
    {"optional widgets without a value are left out",
     R"({"nodes": [{"id": 5, "type": "Encoder", "widgets_values": ["hi", 1]}]})",
     R"({"5": {"class_type": "Encoder", "inputs": {"text": "hi", "value": 1}}})", nullptr},
    {"required widgets the canvas lacks take the default or the first choice",
     R"({"nodes": [{"id": 3, "type": "KSampler", "widgets_values": [42, "randomize"]},
                   {"id": 4, "type": "Picker"}]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 8.0, "sampler_name": "euler",
              "scheduler": "normal", "denoise": 1.0}},
         "4": {"class_type": "Picker", "inputs": {"mode": "x", "size": "s", "flag": null}}})",
     nullptr},
    {"a muted node is left out", R"({"nodes": [{"id": 5, "type": "Encoder", "mode": 2}]})", nullptr,
     "画布 JSON 没有可执行节点"},
    {"a bypassed node is left out, whatever its class",
     R"({"nodes": [{"id": 5, "type": "Encoder", "widgets_values": ["hi", 1]},
                   {"id": 6, "type": "Unknown", "mode": "4.5"}]})",
     R"({"5": {"class_type": "Encoder", "inputs": {"text": "hi", "value": 1}}})", nullptr},
    {"muted annotation node is skipped first",
     R"({"nodes": [{"id": 9, "type": "Note", "mode": 2}, {"id": 10, "type": " MarkdownNote ", "mode": 4},
                   {"id": 5, "type": "Encoder", "widgets_values": ["hi", 1]}]})",
     R"({"5": {"class_type": "Encoder", "inputs": {"text": "hi", "value": 1}}})", nullptr},
    {"class unknown to ComfyUI", R"({"nodes": [{"id": 5, "type": "MissingPack"}]})", nullptr,
     "这台电脑的 ComfyUI 里没有节点类型 MissingPack（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
    {"editor-only nodes are no executable nodes", R"({"nodes": [{"id": 5, "type": "Reroute"}]})", nullptr,
     "画布 JSON 没有可执行节点"},
    {"class whose definition is not an object", R"({"nodes": [{"id": 5, "type": "NotAnObject"}]})", nullptr,
     "这台电脑的 ComfyUI 里没有节点类型 NotAnObject（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
    {"definition without input", R"({"nodes": [{"id": 5, "class_type": "NoInput"}]})", nullptr,
     "ComfyUI 节点 NoInput 缺少输入定义"},
    {"definition without input_order", R"({"nodes": [{"id": 5, "type": "", "class_type": "NoOrder"}]})", nullptr,
     "ComfyUI 节点 NoOrder 缺少 input_order"},
    {"a dynamic combo without options, even when linked",
     R"({"nodes": [{"id": 5, "type": "Dynamic", "inputs": [{"name": "resize", "link": 1}]}],
         "links": [[1, 2, 0, 5, 0, "*"]]})",
     nullptr, "节点 Dynamic 的动态输入 resize 需要 ComfyUI 前端转换，请导出 API JSON"},
    {"another dynamic input kind",
     R"({"nodes": [{"id": 5, "type": "Slotted"}]})", nullptr,
     "节点 Slotted 的动态输入 slot 需要 ComfyUI 前端转换，请导出 API JSON"},
    {"only annotation nodes", R"j({"nodes": [{"id": 1, "type": "Note"}, {"id": 2, "type": "Label (rgthree)"}]})j",
     nullptr, "画布 JSON 没有可执行节点"},
    {"empty nodes list gives an empty workflow", R"({"nodes": [], "links": [[1, 2, 0, 3]]})", "{}", nullptr},
    {"titles: title first, then the S&R name",
     R"({"nodes": [{"id": 1, "type": "Forced", "title": " Mine ", "properties": {"Node name for S&R": "SR"},
                    "widgets_values": [1]},
                   {"id": 2, "type": "Forced", "title": "", "properties": {"Node name for S&R": "SR"},
                    "widgets_values": [2]},
                   {"id": 3, "type": "Forced", "properties": ["not an object"], "widgets_values": [3]}]})",
     R"({"1": {"class_type": "Forced", "inputs": {"count": 1}, "_meta": {"title": "Mine"}},
         "2": {"class_type": "Forced", "inputs": {"count": 2}, "_meta": {"title": "SR"}},
         "3": {"class_type": "Forced", "inputs": {"count": 3}}})",
     nullptr},
    {"of two nodes with one id, the later gets the next id",
     R"({"nodes": [{"id": 1, "type": "Forced", "widgets_values": [1]},
                   {"id": " 1 ", "type": "Forced", "widgets_values": [2]}]})",
     R"({"1": {"class_type": "Forced", "inputs": {"count": 1}},
         "2": {"class_type": "Forced", "inputs": {"count": 2}}})",
     nullptr},
    {"malformed elements are skipped",
     R"({"nodes": [7, null, "x", [], {"type": "Forced"}, {"id": 4}, {"id": "", "type": "Forced"},
                   {"id": 2.0, "type": "Forced", "mode": [4], "title": {"a": 1},
                    "inputs": [3, {"link": 1}, {"name": " ", "link": 1}, {"name": "count", "widget": {"name": ""}, "link": {}},
                               {"name": "text", "widget": "count", "link": 1}, {"name": "flag", "link": 2},
                               {"name": "extra", "link": 3}, {"name": "note", "link": 4}],
                    "widgets_values": [9]}],
         "links": [[1, 8, "x"], {"id": 1}, "l", [2, " ", 0, 2], [3, 5, null, 2], [null, 5, 0, 2],
                   [4, [1], 1e300, 2], [1, 8, -2.7, 2, 0]]})",
     R"({"2": {"class_type": "Forced", "_meta": {"title": "{\"a\":1}"},
              "inputs": {"count": 9, "text": ["8", -2], "extra": ["5", 0],
                         "note": ["[1]", 9223372036854775807]}}})",
     nullptr},
    {"odd definitions: bad specs take no position",
     R"({"nodes": [{"id": 1, "type": "Odd", "inputs": "none", "widgets_values": [1, 2, 3]}]})",
     R"({"1": {"class_type": "Odd", "inputs": {"c": 1}}})", nullptr},
};

TEST(ConvertCanvas, Rules) {
  // A failed ASSERT returns from the whole test body, so the rows after it are not run. A failed
  // EXPECT lets the loop go on, which means one broken row can hide the state of later ones until
  // it is mended.
  for (const Case& c : kCases) {
    // Declared inside the loop so that the trace ends with the iteration; failures below are then
    // reported with this row's name and no other.
    SCOPED_TRACE(c.name);
    Json canvas = Json::parse(c.canvas);
    // A deep copy taken before the call, to show that the conversion leaves the caller's canvas as
    // it was. The other two tables pass a temporary, so this is the loop that guards the rule.
    Json before = canvas;
    auto result = convertComfyCanvasWorkflow(canvas, definitions());
    // Stands before the branch on purpose: the canvas must be unchanged after a refused conversion
    // as well as after a successful one.
    EXPECT_EQ(canvas, before);
    // Error rows show which check comes first. Annotation nodes such as Note, and muted or
    // bypassed nodes, are dropped before their class is looked up, so a bypassed node of type
    // Unknown causes no error. If such dropping leaves nothing, the answer is the "no executable
    // node" error, whereas an empty nodes list is a success that yields {}.
    if (c.error) {
      // This has to be an ASSERT, because error() is meaningful only when there is no value. The
      // streamed dump() is evaluated only if the assertion fails, that is, when a value does
      // exist, so reading it there is valid.
      ASSERT_FALSE(result.has_value()) << result->dump();
      EXPECT_EQ(result.error().message(), c.error);
      // The refusals in this table come from the conversion's own rules, so no underlying error
      // may be attached to them. The other table tests compare the message alone.
      EXPECT_EQ(result.error().cause(), nullptr);
    } else {
      // Guards the dereference below. As above, the streamed message is evaluated only on failure,
      // when an error is there to be read.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Comparing the whole document also catches surplus nodes and inputs, not just wrong ones.
      // That matters for values that should be absent: an unlinked socket gives no entry, even
      // when the class has a default, as the row with cfg as a pure socket shows. A named null, by
      // contrast, is a value and appears as null. Lists from widgets are wrapped in __value__
      // because a bare two-element list such as ["a", "b"] would look like a link in the API
      // format. Numbers compare by value, so 8 and 8.0 are equal here.
      EXPECT_EQ(*result, Json::parse(c.expected)) << result->dump();
    }
  }
}

// The graph as the editor's export reduces it: editor-only nodes, muted and
// bypassed nodes, group nodes and subgraphs. Node 1 is a loader every case
// can link from.
const Case kGraphCases[] = {
    {"links are followed through a chain of Reroutes; a Reroute fed by nothing feeds nothing",
     R"({"nodes": [{"id": 1, "type": "Loader", "widgets_values": ["a.ckpt"]},
                   {"id": 2, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 1}]},
                   {"id": 3, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 2}]},
                   {"id": 5, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": null}]},
                   {"id": 4, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 3},
                                                       {"name": "mask", "type": "MASK", "link": 4}]}],
         "links": [[1, 1, 0, 2, 0, "IMAGE"], [2, 2, 0, 3, 0, "*"], [3, 3, 0, 4, 0, "IMAGE"], [4, 5, 0, 4, 1, "*"]]})",
     R"({"1": {"class_type": "Loader", "inputs": {"name": "a.ckpt"}},
         "4": {"class_type": "Img", "inputs": {"image": ["1", 0]}}})",
     nullptr},
    {"a PrimitiveNode's value reaches the widget it feeds, also through a Reroute",
     R"({"nodes": [{"id": 5, "type": "PrimitiveNode", "widgets_values": [77, "fixed"]},
                   {"id": 6, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 1}]},
                   {"id": 3, "type": "KSampler",
                    "inputs": [{"name": "steps", "type": "INT", "widget": {"name": "steps"}, "link": 2},
                               {"name": "cfg", "type": "FLOAT", "widget": {"name": "cfg"}, "link": 3}],
                    "widgets_values": [42, "fixed", 20, 8, "euler", "normal", 1]},
                   {"id": 7, "type": "PrimitiveNode", "widgets_values": [2.5]}],
         "links": [[1, 5, 0, 6, 0, "INT"], [2, 6, 0, 3, 0, "INT"], [3, 7, 0, 3, 1, "FLOAT"]]})",
     R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 77, "cfg": 2.5, "sampler_name": "euler",
              "scheduler": "normal", "denoise": 1}}})",
     nullptr},
    {"a GetNode stands for the input of the SetNode of its name",
     R"({"nodes": [{"id": 1, "type": "Loader", "widgets_values": ["a.ckpt"]},
                   {"id": 7, "type": "SetNode", "inputs": [{"name": "IMAGE", "type": "IMAGE", "link": 1}],
                    "widgets_values": ["pic"]},
                   {"id": 9, "type": "SetNode", "inputs": [{"name": "IMAGE", "type": "IMAGE", "link": null}],
                    "widgets_values": ["other"]},
                   {"id": 8, "type": "GetNode", "widgets_values": ["pic"]},
                   {"id": 4, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 2}]}],
         "links": [[1, 1, 0, 7, 0, "IMAGE"], [2, 8, 0, 4, 0, "IMAGE"]]})",
     R"({"1": {"class_type": "Loader", "inputs": {"name": "a.ckpt"}},
         "4": {"class_type": "Img", "inputs": {"image": ["1", 0]}}})",
     nullptr},
    {"what a muted node fed is left out, widget value included",
     R"({"nodes": [{"id": 1, "type": "Loader", "mode": 2},
                   {"id": 4, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 1}]},
                   {"id": 3, "type": "KSampler",
                    "inputs": [{"name": "steps", "type": "INT", "widget": {"name": "steps"}, "link": 2}],
                    "widgets_values": [42, "fixed", 20, 8, "euler", "normal", 1]}],
         "links": [[1, 1, 0, 4, 0, "IMAGE"], [2, 1, 0, 3, 0, "INT"]]})",
     R"({"4": {"class_type": "Img", "inputs": {}},
         "3": {"class_type": "KSampler", "inputs": {"seed": 42, "cfg": 8, "sampler_name": "euler",
              "scheduler": "normal", "denoise": 1}}})",
     nullptr},
    {"a bypassed node passes on its input of the asked type: same index first, else the first of the type",
     R"({"nodes": [{"id": 1, "type": "Loader", "widgets_values": ["a.ckpt"]},
                   {"id": 2, "type": "Loader", "widgets_values": ["b.ckpt"]},
                   {"id": 5, "type": "Img", "mode": 4,
                    "inputs": [{"name": "image", "type": "IMAGE", "link": 1}, {"name": "mask", "type": "MASK", "link": 2}]},
                   {"id": 6, "type": "Img", "mode": 4,
                    "inputs": [{"name": "image", "type": "IMAGE", "link": 3}, {"name": "mask", "type": "MASK", "link": null}]},
                   {"id": 4, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 4},
                                                       {"name": "mask", "type": "MASK", "link": 5}]},
                   {"id": 3, "type": "Img", "inputs": [{"name": "image", "type": "LATENT", "link": 6},
                                                       {"name": "mask", "type": "MASK", "link": 7}]}],
         "links": [[1, 1, 0, 5, 0, "IMAGE"], [2, 2, 0, 5, 1, "MASK"], [3, 5, 0, 6, 0, "IMAGE"],
                   [4, 6, 0, 4, 0, "IMAGE"], [5, 5, 0, 4, 1, "IMAGE"], [6, 5, 0, 3, 0, "IMAGE"],
                   [7, 6, 0, 3, 1, "IMAGE"]]})",
     R"({"1": {"class_type": "Loader", "inputs": {"name": "a.ckpt"}},
         "2": {"class_type": "Loader", "inputs": {"name": "b.ckpt"}},
         "4": {"class_type": "Img", "inputs": {"image": ["1", 0], "mask": ["2", 0]}},
         "3": {"class_type": "Img", "inputs": {}}})",
     nullptr},
    {"a legacy group node is expanded: members as <group>:<index>, the group's widget values in member order",
     R"({"nodes": [{"id": 1, "type": "Loader", "widgets_values": ["a.ckpt"]},
                   {"id": 10, "type": "workflow>Pair", "inputs": [{"name": "mask", "type": "MASK", "link": 1}],
                    "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [2]}],
                    "widgets_values": ["b.ckpt", 5, "fixed", 6, 7, "dpmpp_2m", "karras", 0.5]},
                   {"id": 4, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 2}]}],
         "links": [[1, 1, 0, 10, 0, "MASK"], [2, 10, 0, 4, 0, "IMAGE"]],
         "extra": {"groupNodes": {"Pair": {
           "nodes": [{"index": 0, "type": "Loader", "outputs": [{"name": "OUT", "type": "IMAGE"}],
                      "widgets_values": ["a.ckpt"]},
                     {"index": 1, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": null}],
                      "outputs": [{"name": "", "type": "*"}]},
                     {"index": 2, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": null},
                                                            {"name": "mask", "type": "MASK", "link": null}]},
                     {"index": 3, "type": "KSampler", "widgets_values": [1, "fixed", 2, 3, "euler", "normal", 1]}],
           "links": [[0, 0, 1, 0, 9, "IMAGE"], [1, 0, 2, 0, 9, "IMAGE"], [null, 0, 2, 1, 1, "MASK"]],
           "external": [[0, 0, "IMAGE"]]}}}})",
     R"({"1": {"class_type": "Loader", "inputs": {"name": "a.ckpt"}},
         "10:0": {"class_type": "Loader", "inputs": {"name": "b.ckpt"}},
         "10:2": {"class_type": "Img", "inputs": {"image": ["10:0", 0], "mask": ["1", 0]}},
         "10:3": {"class_type": "KSampler", "inputs": {"seed": 5, "steps": 6, "cfg": 7, "sampler_name": "dpmpp_2m",
                  "scheduler": "karras", "denoise": 0.5}},
         "4": {"class_type": "Img", "inputs": {"image": ["10:0", 0]}}})",
     nullptr},
    {"a legacy group's config hides a member's input and shows an output also linked inside",
     R"({"nodes": [{"id": 1, "type": "Loader", "widgets_values": ["x.ckpt"]},
                   {"id": 10, "type": "workflow>Vis",
                    "inputs": [{"name": "image", "type": "IMAGE", "link": 1}, {"name": "mask", "type": "MASK", "link": 2}],
                    "outputs": [{"name": "OUT", "type": "IMAGE", "links": [3]}], "widgets_values": ["b.ckpt"]},
                   {"id": 4, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 3}]}],
         "links": [[1, 1, 0, 10, 0, "IMAGE"], [2, 1, 0, 10, 1, "MASK"], [3, 10, 0, 4, 0, "IMAGE"]],
         "extra": {"groupNodes": {"Vis": {
           "nodes": [{"index": 0, "type": "Loader", "outputs": [{"name": "OUT", "type": "IMAGE"}]},
                     {"index": 1, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": null},
                                                            {"name": "mask", "type": "MASK", "link": null}]},
                     {"index": 2, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": null},
                                                            {"name": "mask", "type": "MASK", "link": null}]}],
           "links": [[0, 0, 1, 0, 9, "IMAGE"]],
           "config": {"0": {"output": {"0": {"visible": true}}}, "1": {"input": {"mask": {"visible": false}}},
                      "2": {"input": {"image": {"name": "picture"}}}}}}}})",
     R"({"1": {"class_type": "Loader", "inputs": {"name": "x.ckpt"}},
         "10:0": {"class_type": "Loader", "inputs": {"name": "b.ckpt"}},
         "10:1": {"class_type": "Img", "inputs": {"image": ["10:0", 0]}},
         "10:2": {"class_type": "Img", "inputs": {"image": ["1", 0], "mask": ["1", 0]}},
         "4": {"class_type": "Img", "inputs": {"image": ["10:0", 0]}}})",
     nullptr},
    {"a subgraph is expanded: inner ids <instance>:<inner>, links through its boundary, promoted widget values",
     R"({"nodes": [{"id": 1, "type": "Loader", "widgets_values": ["a.ckpt"]},
                   {"id": 11, "type": "sg-1",
                    "inputs": [{"name": "mask", "type": "MASK", "link": 40},
                               {"name": "steps", "type": "INT", "widget": {"name": "steps"}, "link": null}],
                    "widgets_values": [33]},
                   {"id": 12, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": 41}]}],
         "links": [[40, 1, 0, 11, 0, "MASK"], [41, 11, 0, 12, 0, "LATENT"]],
         "definitions": {"subgraphs": [{"id": "sg-1",
           "inputs": [{"name": "mask", "type": "MASK", "linkIds": [31]}, {"name": "steps", "type": "INT", "linkIds": [32]}],
           "outputs": [{"name": "LATENT", "type": "LATENT", "linkIds": [33]}],
           "nodes": [{"id": 1, "type": "Img", "inputs": [{"name": "image", "type": "IMAGE", "link": null},
                                                         {"name": "mask", "type": "MASK", "link": 31}]},
                     {"id": 2, "type": "KSampler",
                      "inputs": [{"name": "steps", "type": "INT", "widget": {"name": "steps"}, "link": 32}],
                      "widgets_values": [1, "fixed", 20, 8, "euler", "normal", 1]},
                     {"id": 3, "type": "Note"}],
           "links": [{"id": 31, "origin_id": -10, "origin_slot": 0, "target_id": 1, "target_slot": 1, "type": "MASK"},
                     {"id": 32, "origin_id": -10, "origin_slot": 1, "target_id": 2, "target_slot": 0, "type": "INT"},
                     {"id": 33, "origin_id": 2, "origin_slot": 0, "target_id": -20, "target_slot": 0, "type": "LATENT"}]}]}})",
     R"({"1": {"class_type": "Loader", "inputs": {"name": "a.ckpt"}},
         "11:1": {"class_type": "Img", "inputs": {"mask": ["1", 0]}},
         "11:2": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 33, "cfg": 8, "sampler_name": "euler",
                  "scheduler": "normal", "denoise": 1}},
         "12": {"class_type": "Img", "inputs": {"image": ["11:2", 0]}}})",
     nullptr},
    {"a subgraph that contains itself", R"({"nodes": [{"id": 1, "type": "loop"}],
       "definitions": {"subgraphs": [{"id": "loop", "nodes": [{"id": 1, "type": "loop"}]}]}})",
     nullptr, "画布子图 loop 嵌套过深"},
    {"subgraphs that multiply",
     R"({"nodes": [{"id": 1, "type": "a"}], "definitions": {"subgraphs": [
       {"id": "a", "nodes": [{"id": 1, "type": "b"}, {"id": 2, "type": "b"}, {"id": 3, "type": "b"}, {"id": 4, "type": "b"},
                             {"id": 5, "type": "b"}, {"id": 6, "type": "b"}, {"id": 7, "type": "b"}, {"id": 8, "type": "b"}]},
       {"id": "b", "nodes": [{"id": 1, "type": "c"}, {"id": 2, "type": "c"}, {"id": 3, "type": "c"}, {"id": 4, "type": "c"},
                             {"id": 5, "type": "c"}, {"id": 6, "type": "c"}, {"id": 7, "type": "c"}, {"id": 8, "type": "c"}]},
       {"id": "c", "nodes": [{"id": 1, "type": "d"}, {"id": 2, "type": "d"}, {"id": 3, "type": "d"}, {"id": 4, "type": "d"},
                             {"id": 5, "type": "d"}, {"id": 6, "type": "d"}, {"id": 7, "type": "d"}, {"id": 8, "type": "d"}]},
       {"id": "d", "nodes": [{"id": 1, "type": "e"}, {"id": 2, "type": "e"}, {"id": 3, "type": "e"}, {"id": 4, "type": "e"},
                             {"id": 5, "type": "e"}, {"id": 6, "type": "e"}, {"id": 7, "type": "e"}, {"id": 8, "type": "e"}]},
       {"id": "e", "nodes": [{"id": 1, "type": "f"}, {"id": 2, "type": "f"}, {"id": 3, "type": "f"}, {"id": 4, "type": "f"},
                             {"id": 5, "type": "f"}, {"id": 6, "type": "f"}, {"id": 7, "type": "f"}, {"id": 8, "type": "f"}]},
       {"id": "f", "nodes": [{"id": 1, "type": "g"}, {"id": 2, "type": "g"}, {"id": 3, "type": "g"}, {"id": 4, "type": "g"},
                             {"id": 5, "type": "g"}, {"id": 6, "type": "g"}, {"id": 7, "type": "g"}, {"id": 8, "type": "g"}]},
       {"id": "g", "nodes": [{"id": 1, "type": "h"}, {"id": 2, "type": "h"}, {"id": 3, "type": "h"}, {"id": 4, "type": "h"},
                             {"id": 5, "type": "h"}, {"id": 6, "type": "h"}, {"id": 7, "type": "h"}, {"id": 8, "type": "h"}]}]}})",
     nullptr, "画布展开分组节点和子图后超过 4000 个节点，无法转换"},
};

// ComfyUI's dynamic inputs, as the editor lays them out and exports them.
const Case kDynamicCases[] = {
    {"a dynamic combo: the option's key, then its inputs as <input>.<name> in declared order",
     R"({"nodes": [{"id": 2, "type": "Resize", "inputs": [{"name": "input", "type": "IMAGE", "link": 1}],
                    "widgets_values": ["dims", 640, 480, "center", "bicubic"]}],
         "links": [[1, 1, 0, 2, 0, "IMAGE"]]})",
     R"({"2": {"class_type": "Resize", "inputs": {"input": ["1", 0], "resize_type": "dims", "resize_type.width": 640,
              "resize_type.height": 480, "resize_type.crop": "center", "scale_method": "bicubic"}}})",
     nullptr},
    {"an option's socket is linked under its dotted name and takes no position",
     R"({"nodes": [{"id": 2, "type": "Resize",
                    "inputs": [{"name": "input", "type": "IMAGE", "link": 1},
                               {"name": "resize_type.match", "type": "IMAGE,MASK", "link": 2}],
                    "widgets_values": ["match", "disabled", "area"]}],
         "links": [[1, 1, 0, 2, 0, "IMAGE"], [2, 1, 0, 2, 1, "IMAGE"]]})",
     R"({"2": {"class_type": "Resize", "inputs": {"input": ["1", 0], "resize_type": "match",
              "resize_type.match": ["1", 0], "resize_type.crop": "disabled", "scale_method": "area"}}})",
     nullptr},
    {"options nest; an option's seed keeps its control position; optional inputs follow the required",
     R"({"nodes": [{"id": 2, "type": "Resize", "widgets_values": ["sampled", 7, "randomize", "a", 0.5, "hi", "area"]}]})",
     R"({"2": {"class_type": "Resize", "inputs": {"resize_type": "sampled", "resize_type.seed": 7,
              "resize_type.mode": "a", "resize_type.mode.strength": 0.5, "resize_type.note": "hi",
              "scale_method": "area"}}})",
     nullptr},
    {"values by name need no order",
     R"({"nodes": [{"id": 2, "type": "Resize", "widgets_values_named": {"resize_type": "factor",
                    "resize_type.multiplier": 2.5, "scale_method": "bicubic"}}]})",
     R"({"2": {"class_type": "Resize", "inputs": {"resize_type": "factor", "resize_type.multiplier": 2.5,
              "scale_method": "bicubic"}}})",
     nullptr},
    {"a canvas older than the definition: the first option and the defaults",
     R"({"nodes": [{"id": 2, "type": "Resize"}]})",
     R"({"2": {"class_type": "Resize", "inputs": {"resize_type": "dims", "resize_type.width": 512,
              "resize_type.height": 512, "resize_type.crop": "disabled", "scale_method": "area"}}})",
     nullptr},
    {"a linked choice keeps its link; the saved choice still lays out the values",
     R"({"nodes": [{"id": 2, "type": "Resize",
                    "inputs": [{"name": "resize_type", "type": "COMBO", "widget": {"name": "resize_type"}, "link": 3}],
                    "widgets_values": ["factor", 3, "bicubic"]}],
         "links": [[3, 9, 0, 2, 0, "COMBO"]]})",
     R"({"2": {"class_type": "Resize", "inputs": {"resize_type": ["9", 0], "resize_type.multiplier": 3,
              "scale_method": "bicubic"}}})",
     nullptr},
    {"a choice the definition does not offer",
     R"({"nodes": [{"id": 2, "type": "Resize", "widgets_values": ["stretch", "area"]}]})", nullptr,
     "节点 Resize 的动态输入 resize_type 没有选项 stretch，请从 ComfyUI 导出 API JSON"},
    {"an option whose widgets come in no known order",
     R"({"nodes": [{"id": 2, "type": "Resize", "widgets_values": ["unordered", 1, 2, "area"]}]})", nullptr,
     "节点 Resize 的动态输入 resize_type 需要 ComfyUI 前端转换，请导出 API JSON"},
    {"a growing list: its linked entries under their own names, nothing for the open one",
     R"({"nodes": [{"id": 2, "type": "Batch",
                    "inputs": [{"name": "images.image0", "type": "IMAGE", "link": 1},
                               {"name": "images.image1", "type": "IMAGE", "link": 2},
                               {"name": "images.image2", "type": "IMAGE", "link": null}],
                    "widgets_values": ["batch"]}],
         "links": [[1, 1, 0, 2, 0, "IMAGE"], [2, 1, 1, 2, 1, "IMAGE"]]})",
     R"({"2": {"class_type": "Batch", "inputs": {"images.image0": ["1", 0], "images.image1": ["1", 1],
              "label": "batch"}}})",
     nullptr},
    {"matched types: sockets linked or left out; one allowing a widget type is a widget",
     R"({"nodes": [{"id": 2, "type": "Switch",
                    "inputs": [{"name": "on_false", "type": "*", "link": null},
                               {"name": "on_true", "type": "IMAGE", "link": 1}],
                    "widgets_values": [true, 5]}],
         "links": [[1, 1, 0, 2, 1, "IMAGE"]]})",
     R"({"2": {"class_type": "Switch", "inputs": {"switch": true, "on_true": ["1", 0], "fallback": 5}}})", nullptr},
};

// A dynamic combo makes the layout depend on a value. For ["dims", 640, 480, "center", "bicubic"],
// resize_type takes "dims", that option then claims the next three positions for width, height and
// crop, and scale_method gets "bicubic". Nesting works the same way: in ["sampled", 7,
// "randomize", "a", 0.5, "hi", "area"] the option's seed takes 7 and drops its control word, mode
// takes "a", which opens strength for 0.5, then note takes "hi" and scale_method "area". Reading
// the option's inputs after scale_method would shift all of these.
TEST(ConvertCanvas, DynamicInputs) {
  // An option without input_order is accepted while its order can't be in doubt: "factor" has the
  // single widget multiplier, so 3 can only belong there. "unordered" has a and b and no order, so
  // [.., 1, 2, ..] could be read two ways and the conversion refuses rather than guess. An unknown
  // choice such as "stretch" is refused too, since nothing tells how many positions it would
  // cover. When the canvas has no choice at all, the first option and its defaults are used.
  for (const Case& c : kDynamicCases) {
    SCOPED_TRACE(c.name);
    // Some rows link to ids that have no node on the canvas, such as 9 feeding resize_type. The
    // link is still written as ["9", 0], which keeps these rows short. In that row the saved
    // choice "factor" does not appear in the output, yet it is still needed: it tells the
    // converter that the 3 after it is resize_type.multiplier and that "bicubic" belongs to
    // scale_method.
    auto result = convertComfyCanvasWorkflow(Json::parse(c.canvas), definitions());
    if (c.error) {
      // Refusals here name the node class and the dynamic input and point the user to the API
      // export, so a partly converted workflow must not come back in their place.
      ASSERT_FALSE(result.has_value()) << result->dump();
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Growing lists and matched types are checked by what they do to positions. Batch's
      // images.image entries are sockets, so "batch" goes to label although three slots come
      // before it, and the unlinked images.image2 gives no entry. In Switch, on_false and on_true
      // allow "*" and act as sockets, while fallback allows INT and acts as a widget; [true, 5]
      // therefore fills switch and fallback.
      EXPECT_EQ(*result, Json::parse(c.expected)) << result->dump();
    }
  }
}

// Links are resolved backwards, from the input that asks to the node that really produces the
// value. In the Reroute row, link 3 starts at node 3, whose input is link 2 from node 2, whose
// input is link 1 from node 1, so image becomes ["1", 0]. Reroute 5 has no input, so mask gets no
// entry. A PrimitiveNode ends the walk with a value instead of a link: 77 replaces the saved 20
// for steps, but the 20 still uses up its position, so cfg and the widgets after it stay aligned.
TEST(ConvertCanvas, EditorGraph) {
  // For bypassed nodes, the type of the asking input decides, not the type written in the link.
  // Node 4's mask follows link 5 to output 0 of node 5; input 0 there is IMAGE, so the first MASK
  // input is used and the result is ["2", 0]. Node 3 asks for LATENT, which node 5 doesn't have,
  // and gets nothing. A muted source also feeds nothing: steps is then left out although KSampler
  // has a saved 20 and a default, unlike a widget that simply lacks a value.
  for (const Case& c : kGraphCases) {
    SCOPED_TRACE(c.name);
    // Group members share one value list. In Pair, "b.ckpt" goes to the Loader and the seven
    // values from 5 on go to the KSampler, replacing the saved ones. In a subgraph, links cross at
    // its edge: link 31 starts at origin -10, slot 0, so it continues at the instance's input 0,
    // along link 40 to node 1, giving ["1", 0]. Link 32 starts at slot 1, the promoted steps, and
    // brings 33. Outward, link 41 leaves output 0, which link 33 connects to inner node 2, giving
    // ["11:2", 0].
    auto result = convertComfyCanvasWorkflow(Json::parse(c.canvas), definitions());
    // Two rows check that expansion stops. A subgraph holding itself would never end and is
    // refused as nested too deeply. The other is not recursive but grows eightfold per level: 8,
    // 64 and 512 nodes, then 4,096, which already passes the limit of 4,000, and 2,097,152 at the
    // last level. Type h has no definition, yet the size error is the one expected, so the limit
    // has to act before classes are looked up.
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << result->dump();
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Node ids in expected carry the path into the expansion, so "10:2" is member 2 of group 10.
      // The group or subgraph node itself gets no entry, and neither does a Reroute or Note inside
      // it. In the Vis row, "10:1" has no mask because the config hides it; the group's two outer
      // inputs therefore belong to member 2, and both reach node 1.
      EXPECT_EQ(*result, Json::parse(c.expected)) << result->dump();
    }
  }
}

// Kept apart from the tables because JSON numbers compare by value: a result holding 3.0 would
// equal an expected 3, and a table row would pass either way.
TEST(ConvertCanvas, LinkIndexIsAnInteger) {
  // The output index is written as 3.0 so that it is parsed as a floating-point number. The 1 in
  // widgets_values is needed too: text is a forced socket and takes no position, so the 1 goes to
  // count, which is required and has no default. Without it the conversion would fail before there
  // was a link to inspect.
  Json canvas = Json::parse(R"({"nodes": [{"id": 1, "type": "Forced", "inputs": [{"name": "text", "link": 1}],
                                           "widgets_values": [1]}],
                                "links": [[1, 2, 3.0, 1, 0]]})");
  auto result = convertComfyCanvasWorkflow(canvas, definitions());
  ASSERT_TRUE(result.has_value());
  // Refers into result, so it is valid only while result lives and is not changed.
  const Json& link = (*result)["1"]["inputs"]["text"];
  EXPECT_TRUE(link[1].is_number_integer());
  // The source id is the number 2 on the canvas, but API workflows key nodes by text, so the link
  // has to hold "2" as a string to match.
  EXPECT_TRUE(link[0].is_string());
}

// A subgraph's members carry their own widget values into every instance:
// 40 instances of a 1 MB text are 40 MB.
TEST(ConvertCanvas, CopiedWidgetValuesHaveALimit) {
  // Builds a canvas with the given number of instances, all of one subgraph that holds a single
  // Encoder. The large text is stored once in the definition, so the input stays near 1 MB
  // whatever the count; it is the expansion that multiplies it.
  auto canvas = [](int instances) {
    // The braces around the string and the 1 make a JSON array, not an object, because the
    // elements are not key and value pairs. The array fills text and value, the two required
    // widgets of Encoder; clip is a socket and may stay unlinked. The string is 1,048,576
    // characters long.
    Json inner = Json{{"id", 1}, {"type", "Encoder"}, {"widgets_values", {std::string(1 << 20, 'x'), 1}}};
    Json nodes = Json::array();
    for (int i = 1; i <= instances; ++i) nodes.push_back(Json{{"id", i}, {"type", "sg"}});
    // Json::array is spelled out for the one-element lists because braces around a single JSON
    // value may copy that value instead of wrapping it, and the canvas would then have an object
    // where a list belongs.
    return Json{{"nodes", nodes},
                {"definitions", {{"subgraphs", Json::array({Json{{"id", "sg"}, {"nodes", Json::array({inner})}}})}}}};
  };
  // 40 instances make 41,943,040 characters, above the 32 MB limit. With just 40 members the limit
  // of 4,000 nodes is far away, so the refusal must come from the size of the values.
  auto refused = convertComfyCanvasWorkflow(canvas(40), definitions());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "画布展开后的控件值超过 32 MB，无法转换");
  // 20 instances make 20,971,520 characters and must pass, which shows that sharing a large text
  // is allowed as such. The two counts lie well to either side of the limit; neither tests the
  // exact boundary.
  auto fits = convertComfyCanvasWorkflow(canvas(20), definitions());
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  // One entry per inner Encoder, keyed "1:1" to "20:1". The instance nodes are not counted, as
  // they don't appear in the output.
  EXPECT_EQ(fits->size(), 20u);
}

// A node inside a group or subgraph is read once for all its instances:
// its widget values by name and its input slots (the review's shapes had
// every instance read 100,000 of them again, for minutes).
TEST(ConvertCanvas, ANodeIsReadOnceForAllItsInstances) {
  // Separate definitions for the classes in the generated shapes. None of the inputs has a
  // default, so a required widget must get its value from the canvas, and a conversion that lost
  // the named values would fail instead of quietly filling them in.
  const Json defs = Json::parse(R"({
    "EmptyLatentImage": {"input": {"required": {"width": ["INT"], "height": ["INT"], "batch_size": ["INT"]}},
                         "input_order": {"required": ["width", "height", "batch_size"]}},
    "VAEDecode": {"input": {"required": {"samples": ["LATENT"], "vae": ["VAE"]}},
                  "input_order": {"required": ["samples", "vae"]}}})");
  // A local copy, so the known values can be written into it. They go into the one inner node of
  // the subgraph definition and should then show up in the instances, which lets a single check on
  // a late instance stand for correct reuse of what was read.
  Json named = shapes::namedValuesInEveryInstance();
  // Indexed by name, so widgets_values is an object here and the values are matched by widget
  // name; the order in which the three are set has no effect.
  named["definitions"]["subgraphs"][0]["nodes"][0]["widgets_values"]["width"] = 640;
  named["definitions"]["subgraphs"][0]["nodes"][0]["widgets_values"]["height"] = 480;
  named["definitions"]["subgraphs"][0]["nodes"][0]["widgets_values"]["batch_size"] = 2;
  auto converted = convertComfyCanvasWorkflow(named, defs);
  ASSERT_TRUE(converted.has_value()) << converted.error().message();
  // Asserted before the lookup below because operator[] on a non-const object adds a key that
  // isn't there, which would change the size. The stretches of time the conversion takes are not
  // measured; a slow rereading would show up as a long test run.
  ASSERT_EQ(converted->size(), 1'999u);
  // "1999:1" is inner node 1 of instance 1999. Comparing all inputs also shows that no other named
  // value leaks in: names that are not inputs of the class must not reach the output.
  EXPECT_EQ((*converted)["1999:1"]["inputs"], Json::parse(R"({"width": 640, "height": 480, "batch_size": 2})"));

  // Muted members are not converted; nothing else is left.
  auto muted = convertComfyCanvasWorkflow(shapes::mutedMemberSlots(), defs);
  // The muted rule applies to members of an expanded node just as it does to nodes on the canvas
  // itself, and ends in the same error when nothing remains.
  ASSERT_FALSE(muted.has_value());
  EXPECT_EQ(muted.error().message(), "画布 JSON 没有可执行节点");
}

// Real canvases and /object_info dumps come in every shape: whatever the
// JSON, the conversion answers without throwing or crashing.
TEST(ConvertCanvas, AnyShapeIsAnswered) {
  // Each entry is valid JSON text, so parsing succeeds and what is tested is the converter's
  // handling of wrong types: a number where a list belongs, an object as an id, a list as a type,
  // text as widgets_values. Inside this test the name shapes means this array and hides the
  // namespace used in the test above.
  const char* shapes[] = {
      "null", "7", R"("text")", "[]", "{}", R"({"nodes": 3})", R"({"nodes": {"1": {"id": 1}}})",
      R"({"nodes": [{"id": 1, "type": "KSampler", "widgets_values": "abc"}], "links": 5})",
      R"({"nodes": [{"id": 1, "type": "KSampler", "widgets_values": null, "widgets_values_named": [1]}]})",
      R"({"nodes": [{"id": {"x": 1}, "type": ["KSampler"], "mode": {}}]})",
      R"({"nodes": [{"id": 1, "type": "KSampler", "inputs": [{"name": "seed", "widget": {"name": 5}, "link": 1}]}],
          "links": [[1, 2, 0, 1], [1, null, 0, 1]]})",
  };
  // Definitions are varied as well, since they come from outside just like the canvas. Beside the
  // regular set there are null, an empty array, a string, and a KSampler whose required inputs are
  // a number and whose input_order holds a string and a list without any names. The last one gets
  // past the class lookup, so it reaches the code that reads input specs.
  const Json definitionShapes[] = {definitions(), Json(), Json::array(), Json("x"),
                                   Json::parse(R"({"KSampler": {"input": {"required": 5}, "input_order":
                                                   {"required": "seed", "optional": [null, {}, []]}}})")};
  // Runs every pairing, 11 canvases by 5 definitions or 55 conversions, because a type check may
  // be reached only when the other side is well formed.
  for (const char* shape : shapes) {
    for (const Json& defs : definitionShapes) {
      SCOPED_TRACE(shape);
      // The call itself is the main check: an exception leaving it fails the test, and a crash
      // ends the run.
      auto result = convertComfyCanvasWorkflow(Json::parse(shape), defs);
      // Either outcome is accepted, as the point is to get an answer and not a particular one. A
      // success still has to be an object, because callers look nodes up in it by id.
      if (result) {
        EXPECT_TRUE(result->is_object());
      }
    }
  }
}

}  // namespace
}  // namespace vantrel

/*
 * Finds the files named in a ComfyUI history entry, indexes them in the store and picks those the
 * result will show. collectOutputs drives it: collectOutputItems walks each node's outputs into a
 * flat list, each item is saved under a new id, and the mode then decides which kind is kept.
 * toJSON afterwards only formats that choice, and collectResult joins the two steps.
 */
#include "comfy/collect.h"

#include <utility>

#include "comfy/media_types.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// The hint passed to a member of an object that is not a file record.
std::optional<std::string> memberHint(const std::string& key, const std::optional<std::string>& own) {
  // These keys pass the enclosing hint on, audio and video keys set their own, and any other key
  // clears it. So a record under "videos" and then "images" is still a video, while one under
  // "videos" and then "meta" is judged by its file name.
  if (key == "images" || key == "gifs" || key == "files") return own;
  if (key == "audio" || key == "audios") return "audio";
  if (key == "videos") return "video";
  return std::nullopt;
}

JsonMap resultEntry(const CollectedOutput& output, const OutputServerAddress& server) {
  JsonMap entry = JsonMap::object();
  entry["url"] = server.outputURL(output.localId);
  entry["resultId"] = output.localId;
  entry["mimeType"] = output.mimeType;
  entry["name"] = output.name;
  entry["local"] = true;
  return entry;
}

}  // namespace

void collectOutputItems(const Json& value, const std::optional<std::string>& kindHint,
                        std::vector<OutputItem>& items) {
  if (value.is_array()) {
    for (const Json& element : value) collectOutputItems(element, kindHint, items);
    return;
  }
  if (!value.is_object()) return;
  std::string filename = stringValue(value, "filename");
  // An object without a file name is searched member by member; one with a name is a leaf, and its
  // members are not searched.
  if (filename.empty()) {
    for (const auto& [key, member] : value.items()) collectOutputItems(member, memberHint(key, kindHint), items);
    return;
  }
  // The hint wins over the file name: "clip.png" under "videos" is listed as a video.
  std::string kind = kindHint ? *kindHint : outputKind(filename);
  if (kind == "other") return;
  std::string type = stringValue(value, "type");
  items.push_back(OutputItem{filename, stringValue(value, "subfolder"), type.empty() ? "output" : type, kind});
}

Result<CollectedResult> collectOutputs(RecoveryStore& store, std::string_view mode, const Json& historyEntry,
                                       std::string_view endpoint) {
  std::vector<OutputItem> items;
  if (const Json* outputs = member(historyEntry, "outputs"); outputs && outputs->is_object()) {
    for (const std::string& nodeID : sortedNodeIDs(*outputs)) {
      collectOutputItems((*outputs)[nodeID], std::nullopt, items);
    }
  }
  if (items.empty()) return fail("ComfyUI 没有返回可下载产物");

  std::vector<CollectedOutput> images;
  std::optional<CollectedOutput> video;
  std::optional<CollectedOutput> audio;
  for (const OutputItem& item : items) {
    auto id = newLocalOutputID();
    if (!id) return fail(wrap("生成 ComfyUI 本地结果 ID 失败", id.error()));
    // Saved before the output joins any list, so no result can carry an id whose save failed.
    if (auto saved = store.saveLocalOutput(*id, item.Filename, item.Subfolder, item.Type, endpoint); !saved) {
      return fail(wrap("保存 ComfyUI 本地结果索引失败", saved.error()));
    }
    CollectedOutput output{
        .kind = item.Kind, .localId = *id, .name = item.Filename, .mimeType = mimeForName(item.Filename)};
    if (item.Kind == "image") {
      images.push_back(std::move(output));
    } else if (item.Kind == "video") {
      // Each video replaces the one before, so the last in node order remains, while images add
      // up. Audio works like video.
      video = std::move(output);
    } else if (item.Kind == "audio") {
      audio = std::move(output);
    }
  }

  CollectedResult result{.mode = std::string(mode), .outputs = {}};
  // The mode is a preference, not a filter: "video" with two images and no video gives both
  // images, and the result still says mode "video". Any other mode with an image and a video gives
  // the image alone.
  if (mode == "video" && video) {
    result.outputs.push_back(std::move(*video));
  } else if (mode == "audio" && audio) {
    result.outputs.push_back(std::move(*audio));
  } else if (!images.empty()) {
    result.outputs = std::move(images);
  } else if (video) {
    result.outputs.push_back(std::move(*video));
  } else if (audio) {
    result.outputs.push_back(std::move(*audio));
  } else {
    return fail("ComfyUI 没有返回可下载产物");
  }
  return result;
}

JsonMap CollectedResult::toJSON(const OutputServerAddress& server) const {
  JsonMap result = JsonMap::object();
  result["mode"] = mode;
  // The first output's kind settles the shape for all, which relies on collectOutputs never mixing
  // kinds. A single image still goes into an array.
  if (!outputs.empty() && outputs.front().kind == "image") {
    Json images = Json::array();
    for (const CollectedOutput& output : outputs) images.push_back(resultEntry(output, server));
    result["images"] = std::move(images);
  } else if (!outputs.empty()) {
    // The kind doubles as the key, so a video lands under "video". Only the first output is
    // written here.
    result[outputs.front().kind] = resultEntry(outputs.front(), server);
  }
  return result;
}

Result<JsonMap> collectResult(RecoveryStore& store, std::string_view mode, const Json& historyEntry) {
  CollectedResult collected = VANTREL_TRY(collectOutputs(store, mode, historyEntry));
  return collected.toJSON(OutputServerAddress{});
}

}  // namespace vantrel

#include "comfy/collect.h"

#include <utility>

#include "comfy/media_types.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// The hint passed to a member of an object that is not a file record.
std::optional<std::string> memberHint(const std::string& key, const std::optional<std::string>& own) {
  if (key == "images" || key == "gifs" || key == "files") return own;
  if (key == "audio" || key == "audios") return "audio";
  if (key == "videos") return "video";
  return std::nullopt;
}

JsonMap resultEntry(const std::string& id, const OutputItem& item, const OutputServerAddress& server) {
  JsonMap entry = JsonMap::object();
  entry["url"] = server.outputURL(id);
  entry["resultId"] = id;
  entry["mimeType"] = mimeForName(item.Filename);
  entry["name"] = item.Filename;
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
  if (filename.empty()) {
    for (const auto& [key, member] : value.items()) collectOutputItems(member, memberHint(key, kindHint), items);
    return;
  }
  std::string kind = kindHint ? *kindHint : outputKind(filename);
  if (kind == "other") return;
  std::string type = stringValue(value, "type");
  items.push_back(OutputItem{filename, stringValue(value, "subfolder"), type.empty() ? "output" : type, kind});
}

Result<JsonMap> collectResult(RecoveryStore& store, std::string_view mode, const Json& historyEntry,
                              const OutputSite& site) {
  std::vector<OutputItem> items;
  if (const Json* outputs = member(historyEntry, "outputs"); outputs && outputs->is_object()) {
    for (const std::string& nodeID : sortedNodeIDs(*outputs)) {
      collectOutputItems((*outputs)[nodeID], std::nullopt, items);
    }
  }
  if (items.empty()) return fail("ComfyUI 没有返回可下载产物");

  Json images = Json::array();
  std::optional<JsonMap> video;
  std::optional<JsonMap> audio;
  for (const OutputItem& item : items) {
    auto id = newLocalOutputID();
    if (!id) return fail(wrap("生成 ComfyUI 本地结果 ID 失败", id.error()));
    if (auto saved = store.saveLocalOutput(*id, item.Filename, item.Subfolder, item.Type, site.endpoint); !saved) {
      return fail(wrap("保存 ComfyUI 本地结果索引失败", saved.error()));
    }
    JsonMap entry = resultEntry(*id, item, site.server);
    if (item.Kind == "image") {
      images.push_back(std::move(entry));
    } else if (item.Kind == "video") {
      video = std::move(entry);
    } else if (item.Kind == "audio") {
      audio = std::move(entry);
    }
  }

  JsonMap result = JsonMap::object();
  result["mode"] = std::string(mode);
  if (mode == "video" && video) {
    result["video"] = std::move(*video);
  } else if (mode == "audio" && audio) {
    result["audio"] = std::move(*audio);
  } else if (!images.empty()) {
    result["images"] = std::move(images);
  } else if (video) {
    result["video"] = std::move(*video);
  } else if (audio) {
    result["audio"] = std::move(*audio);
  } else {
    return fail("ComfyUI 没有返回可下载产物");
  }
  return result;
}

}  // namespace vantrel

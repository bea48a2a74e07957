// Turning a finished ComfyUI history entry into the result object.
//
// Output files stay in ComfyUI: every output found gets a fresh local
// output id and an index record in the recovery store, and the result only
// points at the local output server. Runs on the execute thread; the index
// writes take the store's own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "store/endpoint_id.h"
#include "store/output_address.h"
#include "store/store.h"

namespace vantrel {

// One output a run gives back: indexed under its local id, served by the
// output server.
struct CollectedOutput {
  std::string kind;      // "image", "video" or "audio"
  std::string localId;   // its record in the output index
  std::string name;      // ComfyUI's file name
  std::string mimeType;  // from the file name
};

// The outputs a run gives back, chosen for its mode: every image, or one
// video or one audio; never empty.
struct CollectedResult {
  std::string mode;
  std::vector<CollectedOutput> outputs;

  // The result object of the result body: {"mode": ..., "images": [...]}
  // or {"mode": ..., "video"|"audio": {...}}, each output as its url (on
  // `server`), resultId, mimeType, name and "local": true.
  JsonMap toJSON(const OutputServerAddress& server) const;
};

// One output file named in a history entry; held in memory only.
struct OutputItem {
  std::string Filename;   // never empty
  std::string Subfolder;  // may be empty
  std::string Type;       // "output" when ComfyUI gave none
  std::string Kind;       // "image", "video" or "audio"
};

// Walks `value` and appends every file record found to `items`. `kindHint`
// ("audio", "video" or nothing) is the kind given by an enclosing key;
// without one, a record's kind comes from its file name, and records of no
// known kind are dropped.
void collectOutputItems(const Json& value, const std::optional<std::string>& kindHint,
                        std::vector<OutputItem>& items);

// Indexes every output of `historyEntry` (node order, then list order) as
// held by the ComfyUI `endpoint`, and returns the outputs chosen: the video
// or audio when `mode` asks for it exactly and there is one, otherwise all
// images, otherwise the last video, otherwise the last audio. Fails with
// "ComfyUI 没有返回可下载产物" when there is no output of a known kind, and
// with wrapped store errors; records written before a failure stay.
[[nodiscard]] Result<CollectedResult> collectOutputs(RecoveryStore& store, std::string_view mode,
                                                     const Json& historyEntry,
                                                     std::string_view endpoint = kDefaultEndpoint);

// collectOutputs of the default endpoint as its result object, with the
// output server at its default address.
[[nodiscard]] Result<JsonMap> collectResult(RecoveryStore& store, std::string_view mode, const Json& historyEntry);

}  // namespace vantrel

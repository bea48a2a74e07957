// The workflows saved in ComfyUI itself, read through its userdata API:
// GET /api/userdata?dir=workflows&recurse=true&full_info=true lists them
// ([{path, size, modified, created}], 404 "Directory not found" while the
// user has saved none), GET /api/userdata/workflows%2F<path> serves one.
// Nothing is ever written to ComfyUI.
//
// The last list ComfyUI gave is kept: it is offered while ComfyUI is down
// and replaced when ComfyUI answers again.
//
// Thread-safety: every member may be called from any thread; `mu_` guards
// the kept list and is never held across a request.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "http/client.h"
#include "workflow/library.h"

namespace vantrel {

class ComfySavedWorkflows final : public SavedWorkflows {
 public:
  // `comfy` is ComfyUI's base address; `client` must outlive this.
  ComfySavedWorkflows(std::string comfy, http::Client& client);

  // Asks ComfyUI for its list and keeps it; a failed answer keeps the
  // earlier one. Returns the request's error.
  Status refresh(const Context& ctx);
  // The kept list as offered: [{workflowId "comfyui:<path>", title
  // "ComfyUI/<path without extension>"}], workflow files only, at most 500
  // and none over the size limit, sorted by lower-cased title.
  Json offered();

  // The saved workflow at `path`; over the size limit, not an object, or
  // not there: an error.
  [[nodiscard]] Result<JsonMap> load(const Context& ctx, std::string_view path) override;

 private:
  std::string base_;
  http::Client& client_;
  Mutex mu_;
  Json offered_ VANTREL_GUARDED_BY(mu_) = Json::array();
};

// Largest saved workflow offered and loaded: 64 MiB.
inline constexpr std::uint64_t kMaxSavedWorkflowBytes = 64ull << 20;

}  // namespace vantrel

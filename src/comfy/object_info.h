// ComfyUI's node definitions (GET /object_info) for canvas conversion,
// fetched once and reused. ComfyUI takes seconds to build the answer (tens
// of seconds with many custom nodes) and it runs to megabytes, so the last
// answer of each ComfyUI address is kept in memory and only the classes a
// canvas names are decoded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "http/client.h"
#include "workflow/library.h"

namespace vantrel {

// An /object_info answer read for some classes: `definitions` holds the
// wanted classes the answer defines, `classes` the names of all it defines.
struct ObjectInfo {
  Json definitions = Json::object();
  std::unordered_set<std::string> classes;
};

// Reads the answer `text`, building only the definitions of `wanted`. A top
// level that is not an object defines nothing. Each option of a dynamic
// input (`options[i].inputs`) gets an `input_order` like the class's: the
// names of its required and optional inputs in the answer's order, which
// the editor's layout follows and the decoded objects do not keep. Fails
// with the JSON reader's error for text that is not JSON.
[[nodiscard]] Result<ObjectInfo> parseObjectInfo(std::string_view text, const std::set<std::string>& wanted);

// The node definitions of one ComfyUI. A lookup fetches /object_info again
// when nothing is kept yet, when a class asked for is not among the kept
// answer's classes (a custom node installed since), when ComfyUI was
// reported unreachable since the last fetch (it may have restarted with
// other custom nodes), or when the kept answer is older than
// intervals().objectInfoRefresh; otherwise it decodes what it still lacks
// from the kept answer. A fetch that reaches no ComfyUI (it is not
// running) falls back to the kept answer; without one it fails with a
// sentence saying ComfyUI is not running, around the transport's error.
// Any other failed fetch keeps nothing and is the lookup's error ("HTTP
// %d: %.500s", the transport's error, the JSON reader's error).
//
// Thread-safety: every member may be called from any thread; the mutex
// guards the kept answer and is never held across the fetch.
class ObjectInfoCache final : public NodeDefinitions {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `comfy` is the base address (trailing "/" ignored); `client` must
  // outlive the cache.
  ObjectInfoCache(std::string comfy, http::Client& client, Now now = {});

  [[nodiscard]] Result<std::shared_ptr<const Json>> lookup(const Context& ctx,
                                                           const std::set<std::string>& classes) override;

  // ComfyUI did not answer: the next lookup fetches anew.
  void noteUnreachable();

 private:
  std::string url_;
  http::Client& client_;
  Now now_;

  Mutex mu_;
  // The kept answer; null before the first fetch.
  std::shared_ptr<const std::string> text_ VANTREL_GUARDED_BY(mu_);
  std::unordered_set<std::string> classes_ VANTREL_GUARDED_BY(mu_);  // classes it defines
  std::set<std::string> decoded_ VANTREL_GUARDED_BY(mu_);            // classes decoded into definitions_
  std::shared_ptr<const Json> definitions_ VANTREL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point fetchedAt_ VANTREL_GUARDED_BY(mu_){};
  bool unreachable_ VANTREL_GUARDED_BY(mu_) = false;
};

}  // namespace vantrel

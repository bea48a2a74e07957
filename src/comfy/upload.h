// Bringing a request's reference media into ComfyUI's input folder.
//
// Neither function keeps state; both may run on any thread. Uploads go
// through the endpoint's client with the caller's context: cancelling it
// (a lost lease, the server stopping) ends an upload in flight at once, and
// the client's 600 s limit bounds one that is never cancelled.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "comfy/endpoint.h"
#include "comfy/public_media.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "workflow/fields.h"
#include "workflow/request.h"

namespace vantrel {

// Largest upload answer read from ComfyUI: 1 MiB.
inline constexpr std::size_t kMaxUploadAnswer = 1048576;

// What one run's uploads of its reference items have done, kept across the
// run's attempts (ComfyUI restarting in between): an item stored in
// ComfyUI's input folder, which outlives a restart, is not uploaded again,
// and one downloaded is not downloaded again. Items are numbered in the
// order uploadReferences takes them.
struct ReferenceUploads {
  std::map<std::size_t, std::string> stored;  // item -> the name ComfyUI stored it under
  std::map<std::size_t, MediaBytes> fetched;  // item -> its media, not yet stored
};

// Uploads the reference items of the request's `referenceImages`,
// `referenceVideos`, `referenceAudios` and `mask` (a list or a single
// item each), in that order, and returns reference id -> ComfyUI file name;
// a later item with the same id wins. Items naming a `filename` are mapped
// without upload (a name that is not plain, see checkInputFileName, fails);
// items without media are skipped. The first error ends the work; files
// uploaded before it stay in ComfyUI and, with `done`, are remembered there
// for the next attempt, as is the media of the item that failed. Cancelling
// `ctx` (a lost lease) ends a download or upload in flight.
[[nodiscard]] Result<MediaMapping> uploadReferences(const Context& ctx, ComfyEndpoint& comfy,
                                                    const WorkflowRequest& request, ReferenceUploads* done = nullptr);

// Uploads one file to ComfyUI's /upload/image as the only part of a multipart
// form, and returns the name ComfyUI stored it under. A failed exchange
// returns the HTTP client's error unchanged; a refused upload fails with
// "ComfyUI 上传参考素材失败 HTTP %d: ..." and the start of the answer.
// The form is built around `bytes` in place: move a large file in (a
// browser's upload of up to 64 MiB) and it is never copied. A file name or
// MIME type with a control character is refused before any of it reaches
// a header: "参考素材文件名或类型含有控制字符".
[[nodiscard]] Result<std::string> uploadComfyMedia(const Context& ctx, ComfyEndpoint& comfy,
                                                   const std::string& filename, const std::string& mimeType,
                                                   std::string bytes);

}  // namespace vantrel

/*
 * Sends a request's reference media to ComfyUI and collects the file name that stands for each
 * item. uploadReferences settles each item by the cheapest way open to it: a name given in the
 * request, a name stored by an earlier attempt, media fetched earlier, or a fresh download. Media
 * then goes through uploadComfyMedia, which frames it as a multipart form, and uploadComfyForm,
 * which posts it and takes the name from the answer. Progress is recorded in `done` item by item,
 * so a failure leaves it usable for the next attempt.
 */
#include "comfy/upload.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "comfy/media_types.h"
#include "comfy/public_media.h"
#include "core/context.h"
#include "core/format.h"
#include "core/text.h"
#include "http/client.h"
#include "platform/crypto.h"

namespace vantrel {

namespace {

// Reads up to `limit` bytes; a read error ends the reading and what came
// before it is kept.
std::string readUpTo(http::Stream& stream, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = stream.read();
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  // The last chunk may reach past the limit, so the surplus is cut here.
  if (body.size() > limit) body.resize(limit);
  return body;
}

}  // namespace

Result<MediaMapping> uploadReferences(const Context& ctx, ComfyEndpoint& comfy, const WorkflowRequest& request,
                                      ReferenceUploads* done) {
  MediaMapping mapping;
  std::size_t position = 0;
  for (const ReferenceList* sent :
       {&request.referenceImages, &request.referenceVideos, &request.referenceAudios, &request.mask}) {
    for (const ReferenceItem& item : sent->items) {
      // Every item takes a number, also one that is mapped by file name or skipped below. The
      // numbers thus match between attempts as long as the request's lists stay the same.
      const std::size_t at = position++;
      const std::string& id = item.id;
      if (!item.filename.empty()) {
        if (auto st = checkInputFileName(item.filename); !st) {
          return fail(vantrel::format("参考素材 {} 的文件名不能用：{}", leadingCharacters(id, 100), st.error().message()));
        }
        mapping[id] = item.filename;
        continue;
      }
      if (done && done->stored.contains(at)) {
        if (!id.empty()) mapping[id] = done->stored[at];
        continue;
      }
      const MediaBytes* kept = nullptr;
      if (done) {
        auto found = done->fetched.find(at);
        if (found != done->fetched.end()) kept = &found->second;
      }
      MediaBytes media;
      if (kept) {
        // Copied, not moved: the upload below consumes the bytes, and the kept ones must survive
        // for another attempt if it fails.
        media = *kept;
      } else {
        auto fetched = mediaBytes(ctx, *item.sent);
        if (!fetched) return std::unexpected(fetched.error());
        if (fetched->bytes.empty()) continue;
        // Kept until ComfyUI has it: an attempt after a restart of ComfyUI
        // does not download it again.
        if (done) done->fetched[at] = *fetched;
        media = std::move(*fetched);
      }
      // An id that is empty or only white space gets a random name instead. The mapping below
      // still uses the id as it was sent.
      std::string name = safeName(firstNonEmpty({id, platform::randomID()})) + extensionForMime(media.mimeType);
      auto stored = uploadComfyMedia(ctx, comfy, name, media.mimeType, std::move(media.bytes));
      if (!stored) return std::unexpected(stored.error());
      if (done) {
        done->fetched.erase(at);
        done->stored[at] = *stored;
      }
      if (!id.empty()) mapping[id] = *stored;
    }
  }
  return mapping;
}

namespace {

Result<std::string> uploadComfyForm(const Context& ctx, ComfyEndpoint& comfy, http::MultipartBody form) {
  http::Request request;
  request.method = "POST";
  request.url = comfy.url("/upload/image");
  request.headers.push_back({"Content-Type", form.contentType});
  request.body = std::move(form.body);
  auto opened = comfy.client().open(ctx, std::move(request));
  if (!opened) return std::unexpected(opened.error());
  http::Stream& stream = **opened;
  // Read before the status is looked at, because a refusal quotes the start of this text. An
  // answer cut short by the limit or a read error is handled as it stands, so a broken-off object
  // fails as invalid JSON.
  std::string answer = readUpTo(stream, kMaxUploadAnswer);
  int status = stream.status();
  if (status < 200 || status > 299) {
    return fail(vantrel::format("ComfyUI 上传参考素材失败 HTTP {}: {}", status, leadingCharacters(answer, 500)));
  }
  auto decoded = parseJSONObject(answer);
  if (!decoded) return fail("ComfyUI 上传响应不是有效 JSON");
  std::string name = stringValue(*decoded, "name");
  if (name.empty()) return fail("ComfyUI 上传响应缺少文件名");
  return name;
}

}  // namespace

Result<std::string> uploadComfyMedia(const Context& ctx, ComfyEndpoint& comfy, const std::string& filename,
                                     const std::string& mimeType, std::string bytes) {
  // Both go into the part's headers: a line break would add headers of the
  // sender's choosing to what ComfyUI reads.
  if (hasControlCharacter(filename) || hasControlCharacter(mimeType)) return fail("参考素材文件名或类型含有控制字符");
  return uploadComfyForm(ctx, comfy, http::frameMultipartFile("image", filename, mimeType, std::move(bytes)));
}

}  // namespace vantrel

// Fuzz target: data URL decoding of a reference item. The input is the URL
// after "data:"; nothing here may reach the network (an item with a data
// URL is never downloaded).
#include <cstdlib>
#include <string>

#include "comfy/public_media.h"
#include "core/json.h"
#include "fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  std::string url = "data:" + std::string(reinterpret_cast<const char*>(data), size);
  Json item = Json::object();
  item["dataUrl"] = url;
  auto media = mediaBytes(Context::background(), item);
  if (media) {
    // Present bytes always come with a type, and never beyond the cap of
    // one reference medium.
    if (!media->bytes.empty() && media->mimeType.empty()) std::abort();
    if (media->bytes.size() > 67108864) std::abort();
    // Base64 never grows: the decoded bytes fit in the text.
    if (media->bytes.size() > url.size()) std::abort();
  }
  return 0;
}

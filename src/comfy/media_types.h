// File-name and media-type tables shared by result collection, reference
// uploads and the local output server.
//
// Pure functions without state; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// MIME type of a file name by its extension (the part from the last "."
// when no "/" or "\" follows it, compared in lower case);
// "application/octet-stream" for an unknown or missing extension.
std::string mimeForName(std::string_view name);

// "image", "video", "audio", or "other" for an unknown or missing extension.
std::string outputKind(std::string_view name);

// File extension with its dot for a MIME text such as "IMAGE/PNG; q=1":
// only the media type before any parameters counts, compared in lower case.
// ".bin" for an unknown or malformed type.
std::string extensionForMime(std::string_view mimeType);

// The ASCII letters, digits, "-" and "_" of `text`, at most 64 of them;
// "reference" when none are left.
std::string safeName(std::string_view text);

}  // namespace vantrel

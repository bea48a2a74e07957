/*
 * Maps file names to MIME types and kinds by extension, and MIME types back to extensions, through
 * two constant tables searched from the top. Input is brought to lower case before the search, so
 * table rows must be lower case as well. An unknown name or type yields a fallback value, not an
 * error. safeName stands apart from the tables and reduces a text to a plain ASCII name.
 */
#include "comfy/media_types.h"

#include <array>
#include <optional>

#include "core/json.h"
#include "core/text.h"

namespace vantrel {

namespace {

// The extension includes its dot. The kind strings are the ones collectResult compares against, so
// a new kind needs a branch there too.
struct NameEntry {
  std::string_view extension;
  std::string_view mimeType;
  std::string_view kind;
};

// Both mimeForName and outputKind read this one table, so an extension is
// never an image to one and unknown to the other.
constexpr std::array<NameEntry, 18> kNameTable{{
    {".png", "image/png", "image"},
    {".jpg", "image/jpeg", "image"},
    {".jpeg", "image/jpeg", "image"},
    {".webp", "image/webp", "image"},
    {".gif", "image/gif", "image"},
    {".bmp", "image/bmp", "image"},
    {".avif", "image/avif", "image"},
    {".mp4", "video/mp4", "video"},
    {".m4v", "video/mp4", "video"},
    {".webm", "video/webm", "video"},
    {".mov", "video/quicktime", "video"},
    {".mkv", "video/x-matroska", "video"},
    {".mp3", "audio/mpeg", "audio"},
    {".wav", "audio/wav", "audio"},
    {".ogg", "audio/ogg", "audio"},
    {".m4a", "audio/mp4", "audio"},
    {".flac", "audio/flac", "audio"},
    {".aac", "audio/aac", "audio"},
}};

struct MimeEntry {
  std::string_view mediaType;
  std::string_view extension;
};

// Not the reverse of kNameTable: "audio/wav" and "audio/x-wav" both give ".wav", while ".m4v" maps
// to "video/mp4" and comes back as ".mp4". The array size must grow with the rows; extra rows
// don't compile, and too large a size leaves blank entries.
constexpr std::array<MimeEntry, 18> kMimeTable{{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"image/gif", ".gif"},
    {"image/bmp", ".bmp"},
    {"image/avif", ".avif"},
    {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},
    {"video/quicktime", ".mov"},
    {"video/x-matroska", ".mkv"},
    {"audio/mpeg", ".mp3"},
    {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},
    {"audio/ogg", ".ogg"},
    {"audio/mp4", ".m4a"},
    {"audio/x-m4a", ".m4a"},
    {"audio/flac", ".flac"},
    {"audio/aac", ".aac"},
}};

std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // The last dot belongs to a folder here: "out.d/file" has no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return asciiLower(ext);
}

// The pointer leads into the constant table, so it stays valid; null means no match.
const NameEntry* lookupName(std::string_view name) {
  std::string ext = extensionOf(name);
  if (ext.empty()) return nullptr;
  for (const NameEntry& entry : kNameTable) {
    if (entry.extension == ext) return &entry;
  }
  return nullptr;
}

// The lower-cased media type before any parameters, or nothing when the
// type itself is malformed. Parameters are not looked at.
std::optional<std::string> parseMediaType(std::string_view text) {
  std::string type = asciiLower(trimSpace(text.substr(0, text.find(';'))));
  // A view into `type`, which must stay unchanged while the parts are measured.
  std::string_view rest = type;
  size_t major = tokenLength(rest);
  if (major == 0) return std::nullopt;
  rest.remove_prefix(major);
  // A lone token such as "png" passes as well formed, but matches no row and ends as ".bin".
  if (rest.empty()) return type;
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  size_t minor = tokenLength(rest);
  // The subtype must reach the end, so "image/png x" is malformed.
  if (minor == 0 || minor != rest.size()) return std::nullopt;
  return type;
}

}  // namespace

std::string mimeForName(std::string_view name) {
  const NameEntry* entry = lookupName(name);
  return std::string(entry ? entry->mimeType : "application/octet-stream");
}

std::string outputKind(std::string_view name) {
  const NameEntry* entry = lookupName(name);
  return std::string(entry ? entry->kind : "other");
}

std::string extensionForMime(std::string_view mimeType) {
  std::optional<std::string> type = parseMediaType(mimeType);
  if (type) {
    for (const MimeEntry& entry : kMimeTable) {
      if (entry.mediaType == *type) return std::string(entry.extension);
    }
  }
  return ".bin";
}

std::string safeName(std::string_view text) {
  constexpr size_t kMaxLength = 64;
  std::string out;
  for (char c : text) {
    if (out.size() == kMaxLength) break;
    // Explicit ranges drop dots, spaces and the bytes of non-ASCII characters: "my cat.png"
    // becomes "mycatpng", and "图片" leaves nothing and becomes "reference".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out.empty() ? "reference" : out;
}

}  // namespace vantrel

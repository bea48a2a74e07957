/*
 * Checks the lookups from file name to MIME type and kind, from MIME type back to an extension,
 * and the cleaning of names down to a short plain form. The lookups are driven by tables of input
 * and expected answer, and an input they do not know gets a fixed fallback, not an error.
 */
#include "comfy/media_types.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

TEST(MediaTypes, NameTableGivesMimeAndKindTogether) {
  struct Case {
    const char* name;
    const char* mime;
    const char* kind;
  };
  // The extension is what follows the last dot of the last path part, in any letter case, and both
  // slashes divide parts: "dir.png/file" has none, while a bare ".png" counts as one.
  const Case cases[] = {
      {"clip.MP4", "video/mp4", "video"},
      {"photo.JPEG", "image/jpeg", "image"},
      {"a.jpg", "image/jpeg", "image"},
      {"x.m4v", "video/mp4", "video"},
      {"x.mov", "video/quicktime", "video"},
      {"x.mkv", "video/x-matroska", "video"},
      {"x.avif", "image/avif", "image"},
      {"s.m4a", "audio/mp4", "audio"},
      {"s.wav", "audio/wav", "audio"},
      {"s.Flac", "audio/flac", "audio"},
      {"dir/s.aac", "audio/aac", "audio"},
      {"archive.tar.gz", "application/octet-stream", "other"},
      {"noext", "application/octet-stream", "other"},
      {"dir.png/file", "application/octet-stream", "other"},
      {"dir.png\\file", "application/octet-stream", "other"},
      {"trailingdot.", "application/octet-stream", "other"},
      {"", "application/octet-stream", "other"},
      {".png", "image/png", "image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mimeForName(c.name), c.mime) << c.name;
    EXPECT_EQ(outputKind(c.name), c.kind) << c.name;
  }
}

TEST(MediaTypes, ExtensionForMimeReadsOnlyTheMediaType) {
  struct Case {
    const char* mime;
    const char* ext;
  };
  // Parameters after the semicolon are dropped unread, even malformed ones, and outer spaces are
  // trimmed. Spaces or quotes inside the media type spoil it, and image/jpg is not taken for
  // image/jpeg.
  const Case cases[] = {
      {"image/png", ".png"},
      {"IMAGE/PNG; charset=x", ".png"},
      {"  image/jpeg ;", ".jpg"},
      {"image/jpeg; ===malformed", ".jpg"},
      {"image/jpg", ".bin"},
      {"audio/x-wav", ".wav"},
      {"audio/x-m4a", ".m4a"},
      {"video/quicktime", ".mov"},
      {"", ".bin"},
      {"image", ".bin"},
      {"image/", ".bin"},
      {"/png", ".bin"},
      {"image/png extra", ".bin"},
      {"image / png", ".bin"},
      {"image/p\"ng", ".bin"},
      {"garbage", ".bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(extensionForMime(c.mime), c.ext) << c.mime;
}

TEST(MediaTypes, SafeNameKeepsTokenCharactersUpTo64) {
  EXPECT_EQ(safeName("ref:1/\xC3\xA4"), "ref1");
  EXPECT_EQ(safeName("a-b_C9"), "a-b_C9");
  EXPECT_EQ(safeName(""), "reference");
  // Nothing is left once the non-ASCII bytes, the dot and the semicolon are gone, so the fallback
  // name is used.
  EXPECT_EQ(safeName("\xE5\x9B\xBE.;"), "reference");
  std::string hundred(100, 'x');
  EXPECT_EQ(safeName(hundred), std::string(64, 'x'));
  // Dropped characters do not count towards the 64.
  std::string mixed;
  // This is 140 characters, 70 of them kept ones. Cutting to 64 before dropping the slashes would
  // leave just 32.
  for (int i = 0; i < 70; ++i) mixed += "/y";
  EXPECT_EQ(safeName(mixed), std::string(64, 'y'));
}

}  // namespace
}  // namespace vantrel

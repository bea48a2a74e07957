// The fake ComfyUI behaves as its header promises; other folders' tests
// rely on it.
#include "support/fake_comfy.h"

#include <gtest/gtest.h>

#include "comfy/upload.h"
#include "core/context.h"
#include "http/client.h"
#include "support/http_client.h"

namespace vantrel {
namespace {

// An HTTP error status still comes back as a response, which is what lets the tests compare 404,
// 416 and 500. When the request itself fails, the check records it and the caller gets an empty
// Response, so the test goes on without dereferencing a missing result.
http::Response get(const std::string& url, http::Headers headers = {}) {
  http::Request request;
  request.url = url;
  request.headers = std::move(headers);
  auto got = testing::testHTTPClient().send(Context::background(), request, 1 << 20);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return got ? *got : http::Response{};
}

TEST(FakeComfy, ViewServesFilesAndRanges) {
  fakes::FakeComfy comfy;
  comfy.addFile("clip.mp4", "sub", "output", "0123456789", "video/mp4");
  const std::string view = comfy.url() + "/view?filename=clip.mp4&subfolder=sub&type=output";

  http::Response whole = get(view);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.header("ETag").empty());
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  EXPECT_EQ(whole.header("Content-Disposition"), "filename=\"clip.mp4\"");

  // Both ends of a byte range count from zero and are included: 2-4 of the ten bytes gives the
  // three characters 234, and Content-Range adds the full size, 10.
  http::Response part = get(view, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-4/10");

  // The range begins past the tenth byte, so there is nothing to send.
  EXPECT_EQ(get(view, {{"Range", "bytes=50-60"}}).status, 416);
  // The file was added under sub, so the same name with an empty subfolder is not found.
  EXPECT_EQ(get(comfy.url() + "/view?filename=clip.mp4&subfolder=&type=output").status, 404);
}

TEST(FakeComfy, SystemStatsFollowsOnline) {
  fakes::FakeComfy comfy;
  EXPECT_EQ(get(comfy.url() + "/system_stats").status, 200);
  comfy.setOnline(false);
  EXPECT_EQ(get(comfy.url() + "/system_stats").status, 500);
}

TEST(FakeComfy, MultipartParserReadsOurUploadForm) {
  // The content holds a line break followed by two dashes, which is how a boundary line begins. A
  // parser that stopped there instead of at the full boundary would lose the B.
  http::MultipartBody form = http::buildMultipartFile("image", "ref1.png", "image/png", std::string("A\r\n--B", 6));
  std::vector<fakes::FormPart> parts;
  ASSERT_TRUE(fakes::parseMultipart(form.contentType, form.body, parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "image");
  EXPECT_EQ(parts[0].filename, "ref1.png");
  EXPECT_EQ(parts[0].contentDisposition, "form-data; filename=ref1.png; name=image");
  EXPECT_EQ(parts[0].contentType, "image/png");
  EXPECT_EQ(parts[0].bytes, std::string("A\r\n--B", 6));
}

TEST(FakeComfy, UploadIsRecorded) {
  fakes::FakeComfy comfy;
  // The stored name is made to differ from the sent one, so the check below shows that the upload
  // returns the server's name.
  comfy.setUploadNamer([](const std::string& name) { return "kept-" + name; });
  ComfyEndpoint endpoint(comfy.url());
  auto stored = uploadComfyMedia(Context::background(), endpoint, "ref1.png", "image/png", "PNG");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, "kept-ref1.png");
  auto uploads = comfy.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].image().bytes, "PNG");
}

}  // namespace
}  // namespace vantrel

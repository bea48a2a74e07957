/*
 * Runs the reference media upload against HTTP servers inside the test process and checks the
 * bytes sent, the mapping from item ids to stored names, and the error messages. The lower half,
 * uploadComfyMedia, posts one file and reads the stored name from the answer; uploadReferences
 * walks a request payload, gets the bytes of an item from a data URL or a download, and posts them
 * the same way. The servers record their requests, so a test can also prove that nothing was sent.
 * Tests that download replace the name resolver and the dialled address for the duration of the
 * call and must restore both.
 */
#include "comfy/upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comfy/public_media.h"
#include "raw_http_server.h"
#include "support/fake_comfy.h"
#include "support/fake_server.h"

namespace vantrel {
namespace {

using comfytest::RawHttpServer;
using comfytest::RawReply;
using comfytest::RawRequest;

// A body that fails to parse is recorded as a test failure but does not stop the caller, which
// still gets whatever parts were read. Callers therefore check the count before they index into
// the result.
std::vector<fakes::FormPart> partsOf(const RawRequest& request) {
  std::vector<fakes::FormPart> parts;
  EXPECT_TRUE(fakes::parseMultipart(request.header("Content-Type"), request.body, parts)) << request.body;
  return parts;
}

// A ComfyUI upload endpoint that stores every file as "stored-" + its name.
RawReply storeWithPrefix(const RawRequest& request) {
  auto parts = partsOf(request);
  // A malformed upload is answered with 400, so it comes back to the test as a failed result
  // instead of a plausible stored name.
  if (parts.size() != 1) return {400, "{}"};
  // The filename is pasted into the JSON without escaping, so this handler suits names free of
  // quotes and backslashes.
  return {200, R"({"name":"stored-)" + parts[0].filename + R"(","subfolder":"","type":"input"})"};
}

TEST(UploadComfyMedia, SendsOneExactFilePart) {
  RawHttpServer comfy([](const RawRequest&) { return RawReply{200, R"({"name":"ref1 (1).png","type":"input"})"}; });
  ComfyEndpoint endpoint(comfy.url());
  // The explicit length of 8 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "PNG". This proves that binary content survives.
  auto stored = uploadComfyMedia(Context::background(), endpoint, "ref1.png", "image/png", std::string("PNG\0DATA", 8));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, "ref1 (1).png");  // ComfyUI's name, not the one sent

  auto requests = comfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& request = requests[0];
  EXPECT_EQ(request.requestLine(), "POST /upload/image HTTP/1.1");
  std::string contentType = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  std::string boundary = contentType.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // Comparing the whole body fixes the order of filename and name, their lack of quotes, the line
  // endings and the closing delimiter. The boundary is taken from the request's own header, so the
  // test does not depend on its value.
  EXPECT_EQ(request.body, "--" + boundary +
                              "\r\nContent-Disposition: form-data; filename=ref1.png; name=image\r\n"
                              "Content-Type: image/png\r\n\r\n" +
                              std::string("PNG\0DATA", 8) + "\r\n--" + boundary + "--\r\n");
}

TEST(UploadComfyMedia, MimeTypeGoesOutUnchangedEvenEmpty) {
  RawHttpServer comfy([](const RawRequest&) { return RawReply{200, R"({"name":"x"})"}; });
  ComfyEndpoint endpoint(comfy.url());
  ASSERT_TRUE(uploadComfyMedia(Context::background(), endpoint, "a.bin", "", "x").has_value());
  ASSERT_TRUE(uploadComfyMedia(Context::background(), endpoint, "b.mp4", "Video/MP4; codecs=\"avc1\"", "x").has_value());
  auto requests = comfy.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto empty = partsOf(requests[0]);
  ASSERT_EQ(empty.size(), 1u);
  // An empty type still has to produce a Content-Type line. The flag tells an empty header from a
  // missing one, which the value alone could not.
  EXPECT_TRUE(empty[0].hasContentType);
  EXPECT_EQ(empty[0].contentType, "");
  auto kept = partsOf(requests[1]);
  ASSERT_EQ(kept.size(), 1u);
  // Upper case, the parameter and its quotes all survive: the type is passed on as given, not
  // normalised.
  EXPECT_EQ(kept[0].contentType, "Video/MP4; codecs=\"avc1\"");
}

TEST(UploadComfyMedia, AnswersAndTheirErrors) {
  // The letter takes two bytes in UTF-8, so 600 of them make 1200 bytes. The expected message
  // keeps 500 letters, or 1000 bytes: the error text is cut by characters, and a cut at 500 bytes
  // would leave 250.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";  // é
  std::string accents500;
  for (int i = 0; i < 500; ++i) accents500 += "\xC3\xA9";
  // The padding alone fills the limit, so the closing quote and brace fall beyond it. The name at
  // the front arrives intact, yet the shortened text no longer parses and must not be accepted.
  std::string huge = R"({"name":"big.png","pad":")" + std::string(kMaxUploadAnswer, 'p') + R"("})";
  struct Case {
    int status;
    std::string body;
    std::string name;   // expected result, or
    std::string error;  // expected message
  };
  // Both 200 and 201 count as success, and spaces around the name are trimmed. An array is valid
  // JSON but gets the same error as broken text, because an object is required. A missing and an
  // empty name are treated alike. A 302 is a failure, and its empty body leaves the message ending
  // after the colon.
  const std::vector<Case> cases = {
      {200, R"({"name":" spaced.png "})", "spaced.png", ""},
      {201, R"({"name":"created.png"})", "created.png", ""},
      {200, "not json", "", "ComfyUI 上传响应不是有效 JSON"},
      {200, "[1,2]", "", "ComfyUI 上传响应不是有效 JSON"},
      {200, huge, "", "ComfyUI 上传响应不是有效 JSON"},  // cut at 1 MiB
      {200, R"({"subfolder":"x","type":"input"})", "", "ComfyUI 上传响应缺少文件名"},
      {200, R"({"name":""})", "", "ComfyUI 上传响应缺少文件名"},
      {500, "boom", "", "ComfyUI 上传参考素材失败 HTTP 500: boom"},
      {400, accents, "", "ComfyUI 上传参考素材失败 HTTP 400: " + accents500},
      {302, "", "", "ComfyUI 上传参考素材失败 HTTP 302: "},
  };
  for (const Case& c : cases) {
    RawHttpServer comfy([&](const RawRequest&) { return RawReply{c.status, c.body}; });
    ComfyEndpoint endpoint(comfy.url());
    auto got = uploadComfyMedia(Context::background(), endpoint, "a.png", "image/png", "x");
    // An empty error marks a case that must succeed, so a row fills in either name or error.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body.substr(0, 80) << ": " << got.error().message();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got.has_value()) << c.body.substr(0, 80);
      EXPECT_EQ(got.error().message(), c.error) << c.status << " " << c.body.substr(0, 80);
    }
  }
}

// A MIME type from a request's payload was copied into the part's headers
// as it came, line breaks included.
TEST(UploadComfyMedia, ControlCharactersNeverReachAHeader) {
  RawHttpServer comfy([](const RawRequest&) { return RawReply{200, R"({"name":"x"})"}; });
  ComfyEndpoint endpoint(comfy.url());
  // The rows cover a line break pair, a lone line feed, a zero byte and a tab, in the type or in
  // the filename. A line break would end the part's header and begin another one. The length 10 is
  // the nine letters of image/png plus the zero byte, which a plain literal would lose.
  struct Case {
    std::string filename;
    std::string mimeType;
  } cases[] = {
      {"a.png", "image/png\r\nX-Injected: 1"},
      {"a.png", "image/png\nContent-Disposition: form-data; name=overwrite"},
      {"a.png", std::string("image/png\0", 10)},
      {"a\r\n.png", "image/png"},
      {"a\t.png", "image/png"},
  };
  for (const Case& c : cases) {
    auto got = uploadComfyMedia(Context::background(), endpoint, c.filename, c.mimeType, "x");
    ASSERT_FALSE(got.has_value()) << c.mimeType;
    EXPECT_EQ(got.error().message(), "参考素材文件名或类型含有控制字符");
  }
  // The refusal comes before anything is sent: five rejected calls leave the server without a
  // single request.
  EXPECT_TRUE(comfy.requests().empty());

  // Through the payload: the item's mimeType is refused the same way.
  Json payload = {{"referenceImages", {{{"id", "r"}, {"dataUrl", "data:;base64,QUJD"}, {"mimeType", "image/png\r\nX: y"}}}}};
  // The data URL names no type, so the bad one can come from nowhere but the item's mimeType
  // field.
  auto mapping = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(payload));
  ASSERT_FALSE(mapping.has_value());
  EXPECT_EQ(mapping.error().message(), "参考素材文件名或类型含有控制字符");
  EXPECT_TRUE(comfy.requests().empty());
}

TEST(UploadComfyMedia, ConnectionFailureIsTheClientError) {
  std::string closed;
  {
    // The server lives just long enough to be given a port. Once the block ends, its address is
    // well formed but nobody listens there.
    RawHttpServer gone([](const RawRequest&) { return RawReply{}; });
    closed = gone.url();
  }
  ComfyEndpoint closedEndpoint(closed);
  auto got = uploadComfyMedia(Context::background(), closedEndpoint, "a.png", "image/png", "x");
  ASSERT_FALSE(got.has_value());
  // Errors made from an answer begin with "ComfyUI". With no answer at all, the message of the
  // HTTP client is passed on without that prefix.
  EXPECT_FALSE(got.error().message().starts_with("ComfyUI")) << got.error().message();
}

// The base64 text is inserted unchecked, so a test can also build a data URL with broken encoding.
std::string dataURL(const std::string& base64, const std::string& type = "image/png") {
  return "data:" + type + ";base64," + base64;
}

TEST(UploadReferences, MapsIdsInKeyOrderAndSkipsWhatNeedsNoUpload) {
  RawHttpServer comfy(storeWithPrefix);
  ComfyEndpoint endpoint(comfy.url());
  // The groups are written in reverse of the upload order, which shows that the order does not
  // follow the text. The id dup occurs in three groups to show which one wins. Entries that are
  // not objects, an item with empty data and an item with no source at all must be skipped without
  // an error.
  Json payload = Json::parse(R"({
    "mask": {"id": "m", "dataUrl": "data:image/png;base64,TUFTSw=="},
    "referenceAudios": [{"id": "dup", "dataUrl": "data:audio/mpeg;base64,QVVE"}],
    "referenceVideos": [
      {"id": "dup", "filename": "clip.mp4", "dataUrl": "data:video/mp4;base64,VklE"},
      {"id": "v2", "filename": "existing.webm"}
    ],
    "referenceImages": [
      "not an object", 7, null,
      {"id": "ref:1/\u00e4", "dataUrl": "data:IMAGE/PNG; charset=x;base64,SU1H"},
      {"id": "dup", "mimeType": "image/jpeg", "dataUrl": "data:image/png;base64,SklE"},
      {"dataUrl": "data:image/webp;base64,Tk9JRA=="},
      {"id": "empty", "dataUrl": "data:image/png;base64,"},
      {"id": "nothing"}
    ]
  })");
  auto mapping = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(payload));
  ASSERT_TRUE(mapping.has_value()) << mapping.error().message();
  MediaMapping expected{
      {"ref:1/\u00e4", "stored-ref1.png"},
      {"dup", "stored-dup.mp3"},  // audio comes after images and videos
      {"v2", "existing.webm"},
      {"m", "stored-m.png"},
  };
  // For dup, the image gives stored-dup.jpg, the video then gives clip.mp4, and the audio finally
  // gives stored-dup.mp3, since a later group overwrites an earlier one.
  EXPECT_EQ(*mapping, expected);

  // Uploads in order: images (three with media), audio, mask; videos named a
  // file already and went nowhere.
  auto requests = comfy.requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> names;
  std::vector<std::string> bytes;
  for (const RawRequest& r : requests) {
    auto parts = partsOf(r);
    ASSERT_EQ(parts.size(), 1u);
    names.push_back(parts[0].filename);
    bytes.push_back(parts[0].bytes);
  }
  // The colon, slash and accented letter of the id are dropped from the filename, while the
  // mapping keeps the id whole. The extension comes from IMAGE/PNG, read without regard to case or
  // its parameter.
  EXPECT_EQ(names[0], "ref1.png");
  // The item's mimeType, image/jpeg, takes precedence over the image/png in its data URL.
  EXPECT_EQ(names[1], "dup.jpg");
  ASSERT_EQ(names[2].size(), 32u + 5u) << names[2];  // random id + ".webp"
  // The first character that is not a lowercase hex digit must be the dot at index 32, so the 32
  // before it are all hex digits.
  EXPECT_EQ(names[2].find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_TRUE(names[2].ends_with(".webp"));
  EXPECT_EQ(names[3], "dup.mp3");
  EXPECT_EQ(names[4], "m.png");
  EXPECT_EQ(bytes, (std::vector<std::string>{"IMG", "JID", "NOID", "AUD", "MASK"}));
  // The item without an id was uploaded, but it must not appear under an empty key.
  EXPECT_EQ(mapping->count(""), 0u);
}

TEST(UploadReferences, FirstErrorStopsTheRest) {
  RawHttpServer comfy(storeWithPrefix);
  ComfyEndpoint endpoint(comfy.url());
  // The second item lacks one padding character, so its data cannot be decoded. Items are decoded
  // one at a time: a is already uploaded when b fails, and c is never reached, which leaves one
  // request.
  Json payload = {{"referenceImages",
                   {{{"id", "a"}, {"dataUrl", dataURL("QQ==")}},
                    {{"id", "b"}, {"dataUrl", dataURL("QQ=")}},
                    {{"id", "c"}, {"dataUrl", dataURL("Qw==")}}}}};
  auto mapping = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(payload));
  ASSERT_FALSE(mapping.has_value());
  EXPECT_EQ(mapping.error().message(), "参考素材 data URL 编码无效");
  EXPECT_EQ(comfy.requests().size(), 1u);

  RawHttpServer refusing([](const RawRequest&) { return RawReply{413, "too big"}; });

  ComfyEndpoint refusingEndpoint(refusing.url());
  // Audio goes before the mask, so the refused upload is that of x, and the mask is not attempted.
  payload = {{"mask", {{"id", "m"}, {"dataUrl", dataURL("QQ==")}}}, {"referenceAudios", {{{"id", "x"}, {"dataUrl", dataURL("QQ==")}}}}};
  mapping = uploadReferences(Context::background(), refusingEndpoint, WorkflowRequest::read(payload));
  ASSERT_FALSE(mapping.has_value());
  EXPECT_EQ(mapping.error().message(), "ComfyUI 上传参考素材失败 HTTP 413: too big");
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST(UploadReferences, AFileNameOfAnItemMustBePlain) {
  RawHttpServer comfy(storeWithPrefix);
  ComfyEndpoint endpoint(comfy.url());
  // A filename refers to something ComfyUI already holds, so it must not carry an absolute path, a
  // step to the parent folder, a folder suffix in brackets or a backslash path. The error names
  // the item's id so that the user can find it.
  for (const char* name : {"/home/me/private.png", "../private.png", "private.png [output]", "C:\\p.png"}) {
    Json payload = {{"referenceImages", {{{"id", "r1"}, {"filename", name}}}}};
    auto mapping = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(payload));
    ASSERT_FALSE(mapping) << name;
    EXPECT_TRUE(mapping.error().message().starts_with("参考素材 r1 的文件名不能用：")) << mapping.error().message();
  }
  EXPECT_TRUE(comfy.requests().empty());
}

TEST(UploadReferences, EmptyListCountsAsNothing) {
  RawHttpServer comfy(storeWithPrefix);
  ComfyEndpoint endpoint(comfy.url());
  // An empty list and a null mask mean there is nothing to do, which is a success with an empty
  // mapping.
  auto mapping = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(Json{{"referenceImages", Json::array()}, {"mask", nullptr}}));
  ASSERT_TRUE(mapping.has_value());
  EXPECT_TRUE(mapping->empty());
  EXPECT_TRUE(comfy.requests().empty());
}

TEST(UploadReferences, DownloadsRemoteItemsBeforeUploading) {
  fakes::FakeServer remote;
  fakes::Reply image = fakes::Reply::text("REMOTE");
  image.contentType = "image/webp; q=1";
  remote.reply("GET", "/pic", image);
  // The made-up host resolves to a public address, while the override below connects to loopback,
  // where the fake server listens. Other hosts still go through the real resolver.
  setResolverForTesting([](const std::string& host) -> Result<std::vector<platform::IpAddress>> {
    if (host == "cdn.test") return std::vector<platform::IpAddress>{*platform::IpAddress::parse("93.184.216.34")};
    return platform::resolveHost(host);
  });
  setDialOverrideForTesting([](const std::string&, const platform::IpAddress&) { return std::string("127.0.0.1"); });
  RawHttpServer comfy(storeWithPrefix);
  ComfyEndpoint endpoint(comfy.url());
  auto mapping = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(Json{{"referenceImages", {{{"id", "r"}, {"url", "http://cdn.test:" + std::to_string(remote.port()) + "/pic"}}}}}));
  // Both overrides are cleared before the first ASSERT, because a failing ASSERT returns from the
  // test and would leave them in place for later ones.
  setResolverForTesting({});
  setDialOverrideForTesting({});
  ASSERT_TRUE(mapping.has_value()) << mapping.error().message();
  EXPECT_EQ(*mapping, (MediaMapping{{"r", "stored-r.webp"}}));
  auto requests = comfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto parts = partsOf(requests[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].bytes, "REMOTE");
  // The type comes from the download's response header with its parameter removed, and it also
  // decides the .webp extension above.
  EXPECT_EQ(parts[0].contentType, "image/webp");
}

// A ComfyUI that goes away during the uploads: the next attempt of the run
// neither downloads again nor uploads again what ComfyUI already stored.
TEST(UploadReferences, AnAttemptAfterAFailureRepeatsNothingDone) {
  fakes::FakeServer remote;
  remote.reply("GET", "/a", fakes::Reply::text("AAA"));
  remote.reply("GET", "/b", fakes::Reply::text("BBB"));
  setResolverForTesting([](const std::string& host) -> Result<std::vector<platform::IpAddress>> {
    if (host == "cdn.test") return std::vector<platform::IpAddress>{*platform::IpAddress::parse("93.184.216.34")};
    return platform::resolveHost(host);
  });
  setDialOverrideForTesting([](const std::string&, const platform::IpAddress&) { return std::string("127.0.0.1"); });
  const std::string base = "http://cdn.test:" + std::to_string(remote.port());
  // Both items state their type, so the stored names end in .png whatever type the download
  // reports.
  const Json payload = {{"referenceImages", {{{"id", "a"}, {"url", base + "/a"}, {"mimeType", "image/png"}},
                                             {{"id", "b"}, {"url", base + "/b"}, {"mimeType", "image/png"}}}}};
  int uploads = 0;
  // The count runs across both attempts: upload 1 stores a, upload 2 refuses b with 503, and
  // upload 3, in the second attempt, stores b.
  RawHttpServer comfy([&](const RawRequest& r) { return ++uploads == 2 ? RawReply{503, "restarting"} : storeWithPrefix(r); });
  ComfyEndpoint endpoint(comfy.url());
  // This object carries progress from one attempt to the next. It has to outlive both calls and be
  // passed to each; without it the second attempt would start from nothing.
  ReferenceUploads done;
  auto first = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(payload), &done);
  ASSERT_FALSE(first);
  auto second = uploadReferences(Context::background(), endpoint, WorkflowRequest::read(payload), &done);
  setResolverForTesting({});
  setDialOverrideForTesting({});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->at("a"), "stored-a.png");
  EXPECT_EQ(second->at("b"), "stored-b.png");
  EXPECT_EQ(remote.count("/a"), 1u);
  EXPECT_EQ(remote.count("/b"), 1u);
  auto requests = comfy.requests();
  ASSERT_EQ(requests.size(), 3u);  // a, b refused, b
  // The third request holds b's bytes although /b was fetched once, so they were kept from the
  // failed attempt.
  EXPECT_EQ(partsOf(requests[2])[0].bytes, "BBB");
  // Once b is stored, its downloaded bytes are no longer held.
  EXPECT_TRUE(done.fetched.empty());
}

}  // namespace
}  // namespace vantrel

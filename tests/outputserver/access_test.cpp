// Who may use the output server, the routes, methods and the upload relay.
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "output_server_fixture.h"
#include "outputserver/serve.h"

namespace vantrel::testing {
namespace {

using fakes::Reply;

// In this table loopback hosts pass with http or https on various ports. Another host needs the
// scheme and host text of the server URL, port included; letter case and the server's path do not
// matter.
TEST(LocalOutputOrigin, LoopbackPagesOnAnyPortAndTheBridgeServiceItself) {
  struct Case {
    const char* origin;
    const char* server;
    bool allowed;
  };
  const char* bridge = "https://bridge.example:8443";
  const Case cases[] = {
      {"http://localhost:3000", bridge, true},
      {"http://LocalHost", bridge, true},
      {"https://localhost:1", bridge, true},
      {"http://127.0.0.1:5173", bridge, true},
      {"http://127.9.8.7", bridge, true},
      {"http://[::1]:8080", bridge, true},
      {"http://[::ffff:127.0.0.1]:8080", bridge, true},
      {"https://bridge.example:8443", bridge, true},
      {"HTTPS://Bridge.Example:8443", bridge, true},
      {"https://bridge.example", bridge, false},       // another port
      {"https://bridge.example:9443", bridge, false},  // another port
      {"http://bridge.example:8443", bridge, false},   // another scheme
      {"https://bridge.example", "https://bridge.example:443", false},  // host texts differ
      {"https://bridge.example:443", "https://bridge.example:443", true},
      {"https://bridge.example", "https://bridge.example/api", true},
      {"null", bridge, false},
      {"", bridge, false},
      {"https://evil.example", bridge, false},
      {"http://app.localhost:3000", bridge, false},  // a subdomain of localhost
      {"http://localhost.evil.example", bridge, false},
      {"http://127.0.0.1.nip.io", bridge, false},
      {"http://0.0.0.0:3000", bridge, false},
      {"http://[::2]", bridge, false},
      {"ftp://localhost", bridge, false},
      {"ws://127.0.0.1:3000", bridge, false},
      {"https://evil.example", "", false},
      {"https://bridge.example:8443", "not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localOutputOriginAllowed(c.origin, c.server), c.allowed) << c.origin << " with server " << c.server;
  }
}

// Expected on preflights, successes and errors alike once the origin is allowed. Vary tells caches
// that the answer depends on the Origin header, so one page's copy is not served to another.
const std::vector<std::pair<std::string, std::string>> kCORS = {
    {"Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, If-Range, Range"},
    {"Access-Control-Expose-Headers",
     "Accept-Ranges, Content-Disposition, Content-Length, Content-Range, Content-Type, ETag, Last-Modified"},
    {"Vary", "Origin"},
};

// The allowed origin is compared with the one concrete value the request sent, so a wildcard
// answer would fail here.
void expectCORS(const httplib::Response& res, const std::string& origin) {
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), origin);
  for (const auto& [name, value] : kCORS) EXPECT_EQ(res.get_header_value(name), value) << name;
}

// Error texts end in exactly one newline, and nosniff keeps browsers from treating the text as
// another type.
void expectPlainError(const httplib::Response& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, message + "\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(OutputServerTest, PreflightFromALocalPageGetsEveryCORSHeader) {
  std::string id = saveOutput("a.png");
  for (const char* path : {"/upload", "/outputs/x"}) {
    SCOPED_TRACE(path);
    // The answer must carry the origin without the surrounding spaces, and TRUE in capitals must
    // count as a request for private network access.
    auto res = client().Options(path + (std::string(path) == "/upload" ? "" : id),
                                {{"Origin", " http://localhost:5173 "},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Private-Network", "TRUE"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_TRUE(res->body.empty());
    // HTTP forbids a Content-Length header in a 204 answer.
    EXPECT_FALSE(res->has_header("Content-Length"));
    expectCORS(*res, "http://localhost:5173");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), "true");
  }
  // Without the private network request header, the matching permission must not be offered.
  auto plain = client().Options("/outputs/" + id, {{"Origin", "http://127.0.0.1:9"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 204);
  expectCORS(*plain, "http://127.0.0.1:9");
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Private-Network"));
  // Preflights are answered without fetching the file from ComfyUI.
  EXPECT_EQ(comfy_->count("/view"), 0u);
}

TEST_F(OutputServerTest, RefusedOriginsGet403ForEveryMethodBeforeAnythingElse) {
  comfy_->reply("GET", "/view", Reply::text("x"));
  std::string id = saveOutput("a.png");
  // Four different reasons to refuse: an opaque origin, a foreign host, a subdomain of localhost,
  // and the bridge's host and port with http instead of https.
  for (const char* origin : {"null", "https://evil.example", "http://app.localhost:3000", "http://bridge.example:8443"}) {
    SCOPED_TRACE(origin);
    httplib::Headers headers = {{"Origin", origin}, {"Access-Control-Request-Private-Network", "true"}};
    std::vector<httplib::Result> answers;
    answers.push_back(client().Options("/outputs/" + id, headers));
    answers.push_back(client().Get("/outputs/" + id, headers));
    answers.push_back(client().Post("/upload", headers, "video", "video/mp4"));
    // From an allowed origin this method would get 405, so 403 here shows that the origin is
    // checked before the method.
    answers.push_back(client().Delete("/outputs/" + id, headers));
    for (auto& res : answers) {
      ASSERT_TRUE(res);
      expectPlainError(*res, 403, "不允许的来源");
      // A refusal depends on the origin too, so a cache must not replay it to a page that is
      // allowed.
      EXPECT_EQ(res->get_header_value("Vary"), "Origin");
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Private-Network"));
    }
  }
  EXPECT_EQ(comfy_->count("/view"), 0u);
  EXPECT_EQ(comfy_->count("/upload/image"), 0u);
}

TEST_F(OutputServerTest, AllowedOriginsKeepCORSHeadersOnSuccessAndErrorAnswers) {
  comfy_->reply("GET", "/view", Reply::text("bytes"));
  std::string id = saveOutput("a.png");
  const std::string origin = "https://bridge.example:8443";
  auto ok = client().Get("/outputs/" + id, {{"Origin", origin}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  expectCORS(*ok, origin);

  // Without CORS headers on the error the browser would hide the status and the message from the
  // page's script.
  auto missing = client().Get("/outputs/" + std::string(32, '0'), {{"Origin", origin}});
  ASSERT_TRUE(missing);
  expectPlainError(*missing, 404, "404 page not found");
  expectCORS(*missing, origin);

  auto method = client().Put("/outputs/" + id, {{"Origin", origin}}, "x", "text/plain");
  ASSERT_TRUE(method);
  expectPlainError(*method, 405, "不支持的请求方法");
  expectCORS(*method, origin);
}

TEST_F(OutputServerTest, OtherMethodsGet405WithAllow) {
  std::string id = saveOutput("a.png");
  const std::string output = "/outputs/" + id;
  struct Case {
    std::string method;
    std::string path;
  };
  // POST is listed for the output path only, since /upload accepts it.
  const Case cases[] = {{"PUT", output},      {"DELETE", output},  {"POST", output},   {"PATCH", output},
                        {"PUT", "/upload"},   {"DELETE", "/upload"}, {"TRACE", output}, {"TRACE", "/upload"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A hand-built request lets one loop send every method, including TRACE, for which
    // httplib::Client has no function of its own.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // The remaining methods carry a body, which must not change the answer.
    if (c.method != "DELETE" && c.method != "TRACE") {
      req.body = "ignored";
      req.set_header("Content-Type", "text/plain");
    }
    auto res = client().send(req);
    ASSERT_TRUE(res);
    expectPlainError(*res, 405, "不支持的请求方法");
    EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD, OPTIONS");
  }
  EXPECT_EQ(comfy_->count("/view"), 0u);
}

// An answer that did not need the request body still reads it, so the next
// request on a kept-alive connection is understood.
TEST_F(OutputServerTest, UnneededBodiesDoNotSpoilTheConnection) {
  comfy_->reply("GET", "/view", Reply::text("bytes"));
  std::string id = saveOutput("a.png");
  // All three requests go through this one client. Unread bytes of the 1 MiB PUT body would
  // otherwise be taken for the start of the POST, and those of the POST for the start of the GET.
  httplib::Client browser = client();
  browser.set_keep_alive(true);
  auto put = browser.Put("/outputs/" + id, std::string(1 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  // There is no Origin header, so the upload is refused while its 300,000 bytes are still on their
  // way.
  auto refused = browser.Post("/upload", std::string(300000, 'y'), "video/mp4");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // Reading an output works without an Origin header, unlike the upload above.
  auto get = browser.Get("/outputs/" + id);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "bytes");
}

TEST_F(OutputServerTest, RouterAnswersOutsideTheTwoRoutes) {
  // Near misses of the real routes: a trailing slash, an extra letter and a missing letter must
  // not match.
  for (const char* path : {"/", "/upload/", "/uploads", "/output/x", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    auto get = client().Get(path, {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(get);
    expectPlainError(*get, 404, "404 page not found");
    // The router answers these; the output handler's CORS headers are absent.
    EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));
    auto post = client().Post(path, "x", "text/plain");
    ASSERT_TRUE(post);
    expectPlainError(*post, 404, "404 page not found");
  }

  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // The missing slash is added with a redirect for GET, HEAD and POST, and the query moves along
  // unchanged. The client does not follow redirects by default, so the 301 itself is visible.
  for (const Case& c : {Case{"GET", "/outputs", "/outputs/"}, Case{"HEAD", "/outputs", "/outputs/"},
                        Case{"GET", "/outputs?a=1&b=2", "/outputs/?a=1&b=2"},
                        Case{"POST", "/outputs", "/outputs/"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    auto res = client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
    // The link in the body is HTML, so "/outputs/?a=1&b=2" appears there with "&amp;", while the
    // Location header keeps the plain "&".
    if (c.method == "GET") {
      EXPECT_EQ(res->body, "<a href=\"" + std::regex_replace(c.location, std::regex("&"), "&amp;") +
                               "\">Moved Permanently</a>.\n\n");
    }
  }
}

// Adds an allowed local origin to each upload, because a POST to /upload without one is answered
// 403.
class UploadTest : public OutputServerTest {
 protected:
  const std::string origin_ = "http://localhost:5173";
  httplib::Result upload(const std::string& body, const std::string& type) {
    return client().Post("/upload", {{"Origin", origin_}}, body, type);
  }
};

TEST_F(UploadTest, RelaysTheBytesAsTheyCameAndAnswersWithComfysName) {
  // The name in this reply, not the file name generated for the relay, must come back to the page
  // after the prefix "comfy:".
  UploadSink comfy(200, R"({"name":"stored 1.webm","subfolder":"","type":"input"})");
  start(comfy.url());
  struct Case {
    std::string contentType;
    std::string body;
    std::string extension;
  };
  // The extension follows the media type without regard to letter case or parameters: "Video/MP4;
  // codecs=avc1" gives .mp4. The form type, which has no video extension, gives .bin.
  const Case cases[] = {
      {"video/webm", "WEBMDATA", ".webm"},
      {"Video/MP4; codecs=avc1", "MP4DATA", ".mp4"},
      // A body declared as a form is still passed on byte for byte.
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nDATA\r\n--b--\r\n",
       ".bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto res = upload(c.body, c.contentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "comfy:stored 1.webm");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    expectCORS(*res, origin_);

    auto uploads = comfy.uploads();
    ASSERT_FALSE(uploads.empty());
    // The sink collects uploads over all cases, so the current one is the last.
    const std::string& sent = uploads.back();
    std::smatch form;
    // The sink's record is the request's Content-Type, a newline and the raw body. Group 1 is the
    // boundary, which \1 requires again before and after the part; groups 2 to 4 are the
    // extension, the part's type and its bytes. The bytes use [\s\S] because a dot would stop at
    // the line breaks in the form case.
    ASSERT_TRUE(std::regex_match(sent, form, std::regex("multipart/form-data; boundary=(\\S+)\n--\\1\r\n"
                                                        "Content-Disposition: form-data; filename=[0-9a-f]{32}(\\.\\w+); "
                                                        "name=image\r\nContent-Type: ([^\r]*)\r\n\r\n"
                                                        "([\\s\\S]*)\r\n--\\1--\r\n")))
        << sent;
    EXPECT_EQ(form[2], c.extension);
    // The part keeps the full type as the page sent it, with its capitals and parameters.
    EXPECT_EQ(form[3], c.contentType);
    EXPECT_EQ(form[4], c.body);
  }
}

TEST_F(UploadTest, SizeLimits) {
  comfy_->reply("POST", "/upload/image", Reply::json(R"({"name":"big.mp4"})"));
  struct Case {
    const char* name;
    std::size_t size;
    int status;
  };
  // The limit is inclusive: kUploadLimit bytes pass and one more is refused. An empty body gets
  // the same message as one that is too large.
  const Case cases[] = {
      {"empty", 0, 400},
      {"64 MiB and one byte", kUploadLimit + 1, 400},
      {"65 MiB", kUploadLimit + (1 << 20), 400},
      {"64 MiB", kUploadLimit, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each count at zero, so the checks below do not depend on the order of the cases.
    comfy_->clearRequests();
    auto res = upload(std::string(c.size, 'v'), "video/mp4");
    ASSERT_TRUE(res);
    if (c.status == 400) {
      expectPlainError(*res, 400, "参考视频为空、读取失败或超过 64MB");
      expectCORS(*res, origin_);
      // A refused body must not reach ComfyUI even in part, so its size has to be settled before
      // the relay begins.
      EXPECT_EQ(comfy_->count("/upload/image"), 0u);
    } else {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "comfy:big.mp4");
      EXPECT_EQ(comfy_->count("/upload/image"), 1u);
    }
  }
}

TEST_F(UploadTest, RefusalsAndFailures) {
  // A failure of ComfyUI is reported as 502, since this server only passes the upload on; the
  // original status 500 and its text stay in the message.
  comfy_->reply("POST", "/upload/image", Reply::text("boom", 500));
  auto failed = upload("video", "video/mp4");
  ASSERT_TRUE(failed);
  expectPlainError(*failed, 502, "ComfyUI 上传参考素材失败 HTTP 500: boom");
  expectCORS(*failed, origin_);

  // The failed upload above was relayed and counted, so the count must be cleared before checking
  // that this one is not.
  comfy_->clearRequests();
  auto bare = client().Post("/upload", "video", "video/mp4");
  ASSERT_TRUE(bare);
  expectPlainError(*bare, 403, "不允许的来源");
  EXPECT_EQ(comfy_->count("/upload/image"), 0u);
}

}  // namespace
}  // namespace vantrel::testing

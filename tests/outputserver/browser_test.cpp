// A real browser using the output server across origins: headless Chromium
// loads a page from another origin, whose script fetches an output (whole
// and by range) or uploads a video, and posts what it saw back to the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "http/url.h"
#include "output_server_fixture.h"
#include "support/child_process.h"
#include "support/serve_after_bind.h"

namespace vantrel::testing {
namespace {

// Each test starts the output server through the fixture, sets up a PageServer on a port of its
// own and gives runPage an address whose query names the mode and the target. Chromium loads that
// page, the script does its fetches and posts a JSON result to the PageServer, and waitResult
// wakes the test thread to check it. The tests differ mainly in the page's origin, which is made
// of the host in the address and the PageServer's port, and in the origin that start is told to
// accept.
constexpr const char* kChromium = "/usr/bin/chromium";
// The name Chromium resolves to 127.0.0.1 for these tests: a page there is
// of an origin that is neither loopback nor, unless a test says so, the
// bridge service.
constexpr const char* kForeignHost = "evil.test";

// A fetch that the browser blocks rejects its promise, so the catch turns it into ok:false with
// the error's text, and the test gets an answer either way. The result goes to a relative address,
// the page's own origin, so reporting works even where the target is refused.
constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8">
<script>
async function run() {
  const query = new URLSearchParams(location.search);
  const target = query.get('target');
  let result;
  try {
    if (query.get('mode') === 'upload') {
      const res = await fetch(target, {method: 'POST', headers: {'Content-Type': 'video/webm'},
                                       body: new Blob(['WEBM-FROM-PAGE'])});
      result = {ok: true, status: res.status, text: await res.text()};
    } else {
      const whole = await fetch(target);
      const bytes = new Uint8Array(await whole.arrayBuffer());
      const part = await fetch(target, {headers: {'Range': 'bytes=2-5'}});
      result = {ok: true, status: whole.status, length: bytes.length,
                text: new TextDecoder().decode(bytes), type: whole.headers.get('Content-Type'),
                partStatus: part.status, partText: await part.text(),
                partRange: part.headers.get('Content-Range')};
    }
  } catch (e) {
    result = {ok: false, error: String(e)};
  }
  await fetch('/result', {method: 'POST', body: JSON.stringify(result)});
}
run();
</script>
)";

// Serves the page and collects the result its script posts back.
class PageServer {
 public:
  // The handlers are registered and the port is bound before the serving thread starts, so port()
  // is already right when a test builds an address from it.
  PageServer() {
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    // Runs on a thread of the server while the test waits in waitResult, hence the lock around
    // result_. The notification comes after the lock is released, so the woken thread can take it
    // at once.
    server_.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        result_ = req.body;
      }
      cv_.notify_all();
      res.set_content("thanks", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing::serveAfterBind(server_);
  }
  // stop() has to come before join(), as the thread serves until it is told to stop. Joining here
  // also keeps mu_ and result_ alive for as long as that thread runs.
  ~PageServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // The predicate covers a result that was posted before the wait began. A timeout gives nullopt
  // without a failure of its own, while a body that is not JSON also fails the test. The result is
  // kept, not taken out, so one PageServer serves one page run: a second wait would return the
  // first result at once.
  std::optional<Json> waitResult(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return std::nullopt;
    auto parsed = parseJSON(*result_);
    EXPECT_TRUE(parsed) << *result_;
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> result_;  // guarded by mu_
};

class BrowserTest : public OutputServerTest {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp and before view_ is made. gtest still calls TearDown
    // then, so TearDown has to work with an empty view_.
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed (Debian package chromium)";
    OutputServerTest::SetUp();
    // The 1000 bytes here are the length, the text and the "/1000" that the tests expect.
    view_ = std::make_unique<StreamingView>(StreamingView::Script{.total = 1000});
    profile_ = profileDir_.path();
  }
  void TearDown() override {
    view_.reset();
    OutputServerTest::TearDown();
  }

  // Opens `pageUrl` in a fresh headless Chromium and returns what the page
  // reported.
  Json runPage(PageServer& pages, const std::string& pageUrl) {
    // Numbered folders ("1", "2") give each run an empty profile, so no cache or profile lock of
    // an earlier run can affect it.
    std::filesystem::path profile = profile_ / std::to_string(++runs_);
    // Chromium also makes folders of its own in the temporary folder
    // (.org.chromium.Chromium.*), which a killed Chromium leaves behind: it
    // gets a temporary folder inside the profile, removed with it.
    std::filesystem::path tmp = profile / "tmp";
    std::filesystem::create_directories(tmp);
    // The resolver rule sends kForeignHost to this machine without DNS, and the proxy is turned
    // off so that requests go straight to the test's servers. Chromium does not start as root
    // without --no-sandbox.
    ChildProcess chromium(kChromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--disable-quic", "--no-proxy-server",
                                      "--user-data-dir=" + profile.string(),
                                      std::string("--host-resolver-rules=MAP ") + kForeignHost + " 127.0.0.1",
                                      pageUrl},
                          {{"TMPDIR", tmp.string()}});
    // The browser has to live until its script has posted, so the kill comes only after this wait.
    auto result = pages.waitResult(120s);
    // Chromium's helper processes share its process group.
    ::kill(-chromium.pid(), SIGKILL);
    EXPECT_TRUE(result) << "the page reported nothing; Chromium said:\n" << chromium.err();
    // With no result the caller gets an empty object, whose lookups fall back to defaults, so its
    // checks fail in the ordinary way.
    return result.value_or(Json::object());
  }

  // The target is an address itself; escaping keeps its reserved characters from being read as
  // part of the page's query. URLSearchParams decodes it again in the script.
  std::string pageUrl(const std::string& host, int pagePort, const std::string& mode, const std::string& target) {
    return "http://" + host + ":" + std::to_string(pagePort) + "/page?mode=" + mode +
           "&target=" + http::queryEscape(target);
  }

  std::unique_ptr<StreamingView> view_;
  TempDir profileDir_{"browser"};
  std::filesystem::path profile_;
  int runs_ = 0;
};

TEST_F(BrowserTest, PageOnAnotherLocalPortReadsAnOutputWholeAndByRange) {
  start(view_->url());
  std::string id = saveOutput("clip.mp4");
  PageServer pages;
  std::string target = "http://127.0.0.1:" + std::to_string(server_->port()) + "/outputs/" + id;

  Json result = runPage(pages, pageUrl("localhost", pages.port(), "get", target));
  ASSERT_TRUE(isTrue(result.value("ok", Json()))) << result.dump();
  EXPECT_EQ(numberValue(result, "status"), 200);
  EXPECT_EQ(numberValue(result, "length"), 1000);
  EXPECT_EQ(stringValue(result, "text"), patternBytes(0, 1000));
  EXPECT_EQ(stringValue(result, "type"), "video/mp4");
  EXPECT_EQ(numberValue(result, "partStatus"), 206);
  // bytes=2-5 includes both ends, so it is four bytes from offset 2.
  EXPECT_EQ(stringValue(result, "partText"), patternBytes(2, 4));
  // A script sees Content-Range of a cross-origin answer only if the server exposes that header,
  // so this checks the exposure as well as the value.
  EXPECT_EQ(stringValue(result, "partRange"), "bytes 2-5/1000");
}

TEST_F(BrowserTest, PageOfAForeignOriginCannotReadAnOutput) {
  start(view_->url());
  std::string id = saveOutput("clip.mp4");
  PageServer pages;
  std::string target = "http://127.0.0.1:" + std::to_string(server_->port()) + "/outputs/" + id;

  Json result = runPage(pages, pageUrl(kForeignHost, pages.port(), "get", target));
  EXPECT_FALSE(isTrue(result.value("ok", Json()))) << result.dump();
  // An empty object from a run that timed out would pass the check above too; the error text shows
  // that the script ran and its fetch was rejected.
  EXPECT_NE(stringValue(result, "error"), "") << result.dump();
  // Nothing was streamed from the view, so the server itself refused, and the browser did not
  // merely hide an answer that had been fetched.
  EXPECT_EQ(view_->started(), 0);
}

TEST_F(BrowserTest, TheBridgeServicesOwnPageMayRead) {
  // The page server comes first because its port is part of the origin that start is given as the
  // bridge.
  PageServer pages;
  const std::string bridge = std::string("http://") + kForeignHost + ":" + std::to_string(pages.port());
  start(view_->url(), bridge);
  std::string id = saveOutput("clip.mp4");
  std::string output = "http://127.0.0.1:" + std::to_string(server_->port()) + "/outputs/" + id;

  Json read = runPage(pages, pageUrl(kForeignHost, pages.port(), "get", output));
  ASSERT_TRUE(isTrue(read.value("ok", Json()))) << read.dump();
  EXPECT_EQ(stringValue(read, "text"), patternBytes(0, 1000));
}

TEST_F(BrowserTest, LocalPageUploadsAVideoThroughThePreflight) {
  UploadSink comfy(200, R"({"name":"from-browser.webm"})");
  start(comfy.url());
  PageServer pages;
  std::string target = "http://localhost:" + std::to_string(server_->port()) + "/upload";

  // video/webm is not a content type that a page may send across origins unasked, so the browser
  // sends an OPTIONS request before the POST.
  Json result = runPage(pages, pageUrl("127.0.0.1", pages.port(), "upload", target));
  ASSERT_TRUE(isTrue(result.value("ok", Json()))) << result.dump();
  EXPECT_EQ(numberValue(result, "status"), 200);
  EXPECT_EQ(stringValue(result, "text"), "comfy:from-browser.webm");
  auto uploads = comfy.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The blank line before the bytes and the line break after them show that the blob reached the
  // sink whole, as one part with its type kept.
  EXPECT_NE(uploads[0].find("Content-Type: video/webm\r\n\r\nWEBM-FROM-PAGE\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::testing

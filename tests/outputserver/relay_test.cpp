// GET and HEAD under /outputs/: the relay of ComfyUI's /view.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "output_server_fixture.h"
#include "outputserver/relay.h"
#include "store/store.h"

namespace vantrel::testing {
namespace {

using fakes::Reply;
using outputserver::Relay;

// An upstream body of endless `chunk`-sized pieces that counts the reads.
class CountingStream final : public http::Stream {
 public:
  explicit CountingStream(std::size_t chunk) : chunk_(chunk) {}
  int status() const override { return 200; }
  const http::Headers& headers() const override { return headers_; }
  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(mu_);
    ++reads_;
    changed_.notify_all();
    return std::optional<std::string>(std::string(chunk_, 'v'));
  }
  void cancel() override {}
  // Whether the reads reach `n` within `limit`.
  bool waitForReads(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return reads_ >= n; });
  }

 private:
  const std::size_t chunk_;
  http::Headers headers_;
  std::mutex mu_;
  std::condition_variable changed_;
  int reads_ = 0;
};

// The relay holds at most 64 KiB for a browser that does not take them: one
// chunk waits in the queue and the next in hand; a third is read only once
// the browser took one.
TEST(RelayQueue, HoldsNoMoreThan64KiBForABrowserThatDoesNotRead) {
  auto stream = std::make_unique<CountingStream>(40 * 1024);
  CountingStream& counted = *stream;
  Relay relay(std::move(stream), Context::background().withCancel());
  ASSERT_TRUE(counted.waitForReads(2, std::chrono::seconds(10)));
  EXPECT_FALSE(counted.waitForReads(3, std::chrono::milliseconds(200)));

  httplib::DataSink sink;
  std::size_t written = 0;
  sink.write = [&](const char*, std::size_t n) {
    written += n;
    return true;
  };
  sink.is_writable = [] { return true; };
  ASSERT_EQ(relay.next(sink, SIZE_MAX), Relay::Step::Wrote);
  EXPECT_EQ(written, 40u * 1024);
  EXPECT_TRUE(counted.waitForReads(3, std::chrono::seconds(10)));
}

Reply viewReply(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.contentType = "image/png";
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Content-Disposition", "filename=\"a b.png\""},
               {"ETag", "\"v1\""},
               {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
               {"X-Comfy-Private", "secret"},
               {"Set-Cookie", "s=1"}};
  return r;
}

TEST_F(OutputServerTest, GetRelaysViewStatusHeadersAndBody) {
  comfy_->reply("GET", "/view", viewReply("PNGDATA"));
  std::string id = saveOutput("a b&c.png", "", "");

  auto res = client().Get("/outputs/" + id);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "PNGDATA");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(res->get_header_value("Content-Length"), "7");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "filename=\"a b.png\"");
  EXPECT_EQ(res->get_header_value("ETag"), "\"v1\"");
  EXPECT_EQ(res->get_header_value("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_FALSE(res->has_header("X-Comfy-Private"));
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  EXPECT_FALSE(res->has_header("X-Vantrel-Answer"));
  // Without an Origin there are no CORS headers, but the answer would have
  // had them with one, so caches must keep the two apart.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");

  auto views = comfy_->requests("/view");
  ASSERT_EQ(views.size(), 1u);
  // Form-encoded in this order, an empty subfolder sent, an empty type as "output".
  EXPECT_EQ(views[0].query, "filename=a+b%26c.png&subfolder=&type=output");
  EXPECT_FALSE(views[0].hasHeader("Range"));
}

TEST_F(OutputServerTest, OutputIndexedUnderAnEarlierTokenIsStillServed) {
  comfy_->reply("GET", "/view", viewReply("OLD"));
  std::string id = saveOutput("old.png");
  options_.token = "tok-after-reset";
  auto reopened = RecoveryStore::openAt(base_, options_.storeKey());
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  auto started = startOutputServer(*endpoint_, options_.server, *store_, {"127.0.0.1", 0}, {}, nullptr);
  ASSERT_TRUE(started);
  server_ = std::move(*started);

  auto res = client().Get("/outputs/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "OLD");
  EXPECT_EQ(client().Get("/outputs/00000000000000000000000000000000")->status, 404);
}

TEST_F(OutputServerTest, SubfolderAndTypeComeFromTheRecord) {
  comfy_->reply("GET", "/view", viewReply("x"));
  std::string id = saveOutput("clip.mp4", "video/2024", "temp");
  ASSERT_EQ(client().Get("/outputs/" + id)->status, 200);
  auto views = comfy_->requests("/view");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].query, "filename=clip.mp4&subfolder=video%2F2024&type=temp");
}

TEST_F(OutputServerTest, RangeAndIfRangeReachComfyAndThePartialAnswerComesBack) {
  // The fake answers through a sized body, which its HTTP library cuts by
  // the Range header: a real 206 with Content-Range.
  Reply partial;
  partial.status = 206;
  partial.body = patternBytes(0, 1000);
  partial.chunkSize = 4096;
  partial.contentType = "video/mp4";
  partial.headers = {{"Accept-Ranges", "bytes"}};
  comfy_->reply("GET", "/view", partial);
  std::string id = saveOutput("clip.mp4");

  auto res = client().Get("/outputs/" + id, {{"Range", "bytes=100-199"}, {"If-Range", "\"v1\""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(res->get_header_value("Content-Length"), "100");
  EXPECT_EQ(res->body, patternBytes(100, 100));

  auto views = comfy_->requests("/view");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].header("Range"), "bytes=100-199");
  EXPECT_EQ(views[0].header("If-Range"), "\"v1\"");
}

TEST_F(OutputServerTest, RangeTheServerLibraryCannotParseIsStillLeftToComfy) {
  StreamingView view({.total = 1000});
  start(view.url());
  std::string id = saveOutput("clip.mp4");

  auto res = client().Get("/outputs/" + id, {{"Range", "bytes=9-1"}, {"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
  EXPECT_EQ(res->body, "bad range");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(view.ranges(), std::vector<std::string>{"bytes=9-1"});
}

TEST_F(OutputServerTest, HeadAsksComfyWithGetAndSendsNoBody) {
  comfy_->reply("GET", "/view", viewReply(patternBytes(0, 5000)));
  std::string id = saveOutput("a.png");

  auto res = client().Head("/outputs/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->get_header_value("Content-Length"), "5000");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(res->get_header_value("ETag"), "\"v1\"");
  auto views = comfy_->requests("/view");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].method, "GET");
}

TEST_F(OutputServerTest, HeadClaimsNoLengthComfyDidNotGive) {
  Reply chunked = viewReply("streamed");
  chunked.chunked = true;
  chunked.headers = {};
  comfy_->reply("GET", "/view", chunked);
  std::string id = saveOutput("a.png");

  auto res = client().Head("/outputs/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_FALSE(res->has_header("Accept-Ranges"));
}

TEST_F(OutputServerTest, BodyWithoutLengthEndsWithTheConnection) {
  Reply chunked = viewReply(patternBytes(0, 300000));
  chunked.chunked = true;
  chunked.chunkSize = 70000;
  comfy_->reply("GET", "/view", chunked);
  std::string id = saveOutput("a.png");

  auto res = client().Get("/outputs/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  EXPECT_EQ(res->body, patternBytes(0, 300000));
}

TEST_F(OutputServerTest, ComfyStatusIsPassedOnWhateverItIs) {
  for (int status : {404, 500, 403}) {
    comfy_->queue("GET", "/view", Reply::text("comfy says " + std::to_string(status), status));
  }
  std::string id = saveOutput("gone.png");
  for (int status : {404, 500, 403}) {
    auto res = client().Get("/outputs/" + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, "comfy says " + std::to_string(status));
    EXPECT_FALSE(res->has_header("X-Content-Type-Options"));
  }
}

TEST_F(OutputServerTest, MissingContentTypeFallsBackToTheFileName) {
  StreamingView view({.total = 100, .contentType = ""});
  start(view.url());
  struct Case {
    std::string filename;
    std::string contentType;
  };
  for (const Case& c : {Case{"clip.webm", "video/webm"}, Case{"dir.v2/Take.PNG", "image/png"},
                        Case{"noext", "application/octet-stream"}}) {
    SCOPED_TRACE(c.filename);
    std::string id = saveOutput(c.filename);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto res = std::string(method) == "GET" ? client().Get("/outputs/" + id) : client().Head("/outputs/" + id);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
      EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    }
  }
}

TEST_F(OutputServerTest, OnlyWellFormedIndexedIdsAreRelayed) {
  comfy_->reply("GET", "/view", viewReply("ok"));
  std::string lower = saveOutput("a.png");
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Ids of the edge lengths, and one written in capitals, when indexed as such.
  const std::string id16(16, 'a');
  const std::string id64(64, 'F');
  ASSERT_TRUE(store_->saveLocalOutput(id16, "a.png", "", "output"));
  ASSERT_TRUE(store_->saveLocalOutput(id64, "a.png", "", "output"));
  // A record that names another id, and one without a file name.
  const std::string other(32, 'b');
  ASSERT_TRUE(store_->saveLocalOutput(other, "a.png", "", "output"));
  std::filesystem::copy_file(recoveryFilename(store_->outputsDir(), other),
                             recoveryFilename(store_->outputsDir(), std::string(32, 'c')));
  ASSERT_TRUE(store_->saveLocalOutput(std::string(32, 'd'), "", "", "output"));

  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/outputs/" + lower, 200},
      {"/outputs/" + id16, 200},
      {"/outputs/" + id64, 200},
      {"/outputs/" + upper, 404},                      // the index is keyed by the exact text
      {"/outputs/" + lower.substr(0, 15), 404},        // 15 digits
      {"/outputs/" + std::string(65, 'a'), 404},       // 65 digits
      {"/outputs/" + lower.substr(0, 31) + "g", 404},  // not hex
      {"/outputs/" + lower + "/x", 404},
      {"/outputs/", 404},
      {"/outputs/" + std::string(32, 'e'), 404},  // never indexed
      {"/outputs/" + std::string(32, 'c'), 404},  // record of another id
      {"/outputs/" + std::string(32, 'd'), 404},  // record without file name
      {"/upload", 404},                           // GET on the upload route
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    comfy_->clearRequests();
    auto res = client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(comfy_->count("/view"), 0u);
    }
  }
}

TEST_F(OutputServerTest, UnreachableComfyGives502AndAnUnusableAddress500) {
  std::string id = saveOutput("a.png");
  int closedPort;
  {
    fakes::FakeServer gone;
    closedPort = gone.port();
  }
  start("http://127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(store_->saveLocalOutput(id, "a.png", "", "output"));
  auto res = client().Get("/outputs/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "无法读取 ComfyUI 本地结果\n");

  start("not an address");
  ASSERT_TRUE(store_->saveLocalOutput(id, "a.png", "", "output"));
  res = client().Get("/outputs/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "本地结果地址无效\n");
}

// The browser reads part of a long output and goes away: the transfer from
// ComfyUI must end too, whether ComfyUI is sending or has gone quiet.
TEST_F(OutputServerTest, BrowserHangingUpEndsTheComfyTransfer) {
  struct Case {
    const char* name;
    StreamingView::Script script;
    std::size_t hangUpAfter;
  };
  const Case cases[] = {
      {"sending", {.total = 512u << 20, .chunk = 16 * 1024, .pause = 5ms}, 100 * 1024},
      // Everything ComfyUI sent has reached the browser before it goes: only
      // a look at the browser's socket can tell the relay.
      {"quiet", {.total = 512u << 20, .chunk = 16 * 1024, .stallAfter = 64 * 1024}, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingView view(c.script);
    start(view.url());
    std::string id = saveOutput("long.mp4");

    std::size_t received = 0;
    httplib::Client browser = client();
    auto res = browser.Get("/outputs/" + id, [&](const char*, std::size_t n) {
      received += n;
      return received < c.hangUpAfter;
    });
    EXPECT_FALSE(res);
    EXPECT_GE(received, c.hangUpAfter);
    EXPECT_TRUE(view.waitHungUp(1, 10s)) << "ComfyUI's side of the relay stayed open";
    server_.reset();
  }
}

// Many long streams at once: each ComfyUI answer holds its first byte until
// all of them are running, so a server with a small fixed pool of
// connection threads would never get there.
TEST_F(OutputServerTest, ManySlowStreamsAreServedAtOnce) {
  constexpr int kStreams = 40;
  constexpr std::size_t kSize = 64 * 1024;
  StreamingView view({.total = kSize, .chunk = 8 * 1024, .pause = 20ms, .together = kStreams});
  start(view.url());
  std::string id = saveOutput("clip.mp4");

  std::vector<std::future<std::string>> bodies;
  for (int i = 0; i < kStreams; ++i) {
    bodies.push_back(std::async(std::launch::async, [&] {
      httplib::Client browser("127.0.0.1", server_->port());
      browser.set_read_timeout(60, 0);
      auto res = browser.Get("/outputs/" + id);
      return res && res->status == 200 ? res->body : std::string("failed");
    }));
  }
  const std::string expected = patternBytes(0, kSize);
  for (auto& body : bodies) EXPECT_TRUE(body.get() == expected);
  EXPECT_EQ(view.peak(), kStreams);
}

TEST_F(OutputServerTest, StopEndsRelaysInFlight) {
  StreamingView view({.total = 512u << 20, .stallAfter = 64 * 1024});
  start(view.url());
  std::string id = saveOutput("long.mp4");
  auto reading = std::async(std::launch::async, [&] {
    httplib::Client browser("127.0.0.1", server_->port());
    browser.set_read_timeout(60, 0);
    // Stopped before its answer began, the relay may still answer with an
    // error; what must never arrive is a whole 200 answer.
    auto res = browser.Get("/outputs/" + id);
    return res && res->status == 200;
  });
  while (view.started() < 1) std::this_thread::sleep_for(5ms);
  auto begun = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(view.waitHungUp(1, 10s));
}

}  // namespace
}  // namespace vantrel::testing

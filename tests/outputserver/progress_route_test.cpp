// GET /progress/<request id>: one request's progress for the bridge
// service's page, under the outputs' cross-origin rules.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "output_server_fixture.h"
#include "outputserver/progress_route.h"
#include "status/console_status.h"

namespace vantrel::testing {
namespace {

// These tests read a job board over HTTP: SetUp fills the board directly through status_, and the
// tests then compare what the server answers with what was put in. The board and the server share
// that one ConsoleStatus, so a change made on the board in mid-test shows in the next request. One
// job has run progress and a preview while the other has neither, which lets the tests cover full
// and bare answers and check that one job's data stays out of the other's.
class ProgressRouteTest : public OutputServerTest {
 protected:
  void SetUp() override {
    OutputServerTest::SetUp();
    // The base SetUp has already started a server without a status. This second start replaces it
    // and its store, and binds a new ephemeral port, so a port read earlier would be stale.
    start(comfy_->url(), kBridge, {}, &status_);
    JobBoard& board = status_.jobs();
    board.jobStarted("req-a", "secret-workflow.json", false);
    board.jobStarted("req-b", "other.json", false);
    // req-b gets no stage call and is expected to read "preparing". req-a is set to waiting here,
    // yet the test expects "running", which the run progress reported below brings about.
    board.jobStage("req-a", JobStage::waiting);
    RunProgress run;
    run.node = "3";
    run.nodeClass = "KSampler";
    run.nodeTitle = "采样";
    run.nodesTotal = 4;
    run.nodesDone = 1;
    run.step = 12;
    run.steps = 30;
    run.fraction = 0.35;
    run.timeLeft = std::chrono::milliseconds(5400);
    // 1,800,000,000 seconds after the Unix epoch is 2027-01-15T08:00:00Z, the text expected in
    // lastEventAt.
    run.lastEvent = Time::fromUnix(1'800'000'000, 0);
    board.jobRunProgress("req-a", run);
    board.jobPreview("req-a", "image/png", "PNG-bytes");
  }

  // The server holds a pointer to this. Derived members are destroyed before base ones, but
  // TearDown resets the server before any destructor runs.
  ConsoleStatus status_;
};

TEST_F(ProgressRouteTest, TheBridgePageReadsOneRequestsProgressAndPreview) {
  auto res = client().Get("/progress/req-a", {{"Origin", kBridge}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kBridge);
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const std::string previewURL =
      "http://127.0.0.1:" + std::to_string(server_->port()) + "/progress/req-a?preview=1";
  EXPECT_EQ(parseJSON(res->body).value(), Json::parse(R"({
    "requestId": "req-a", "stage": "running",
    "node": {"id": "3", "class": "KSampler", "title": "采样"},
    "nodesDone": 1, "nodesTotal": 4, "step": {"value": 12, "max": 30},
    "fraction": 0.35, "timeLeftMs": 5400, "lastEventAt": "2027-01-15T08:00:00Z",
    "preview": ")" + previewURL + R"("})"));
  // Nothing of the workflow, the machine or the other request.
  for (const char* absent : {"secret-workflow", "req-b", "tok", "dataFolder"}) {
    EXPECT_EQ(res->body.find(absent), std::string::npos) << absent;
  }

  // The client already holds host and port, so the absolute URL is cut down to its path and query.
  auto image = client().Get(previewURL.substr(previewURL.find("/progress/")), {{"Origin", kBridge}});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, "PNG-bytes");
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(image->get_header_value("X-Content-Type-Options"), "nosniff");

  // A request with neither progress nor preview yet: its stage alone.
  auto bare = client().Get("/progress/req-b");
  ASSERT_TRUE(bare);
  // Whole objects are compared, so an extra null or empty field would fail too.
  EXPECT_EQ(parseJSON(bare->body).value(), (Json{{"requestId", "req-b"}, {"stage", "preparing"}}));
  EXPECT_EQ(client().Get("/progress/req-b?preview=1")->status, 404);
}

TEST_F(ProgressRouteTest, OriginsPreflightsAndTheEndsOfARequest) {
  // The preflight a page of the bridge service sends from the public
  // internet to this machine (Private Network Access).
  auto preflight = client().Options("/progress/req-a", {{"Origin", kBridge},
                                                        {"Access-Control-Request-Method", "GET"},
                                                        {"Access-Control-Request-Private-Network", "true"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), kBridge);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Private-Network"), "true");

  struct Case {
    const char* origin;
    int status;
  };
  // The bridge's host without its port 8443 counts as another origin. Browsers send the literal
  // "null" for opaque origins such as sandboxed frames.
  for (const Case& c : {Case{"http://localhost:5173", 200}, Case{"https://evil.example", 403},
                        Case{"https://bridge.example", 403}, Case{"null", 403}}) {
    auto res = client().Get("/progress/req-a", {{"Origin", c.origin}});
    ASSERT_TRUE(res) << c.origin;
    EXPECT_EQ(res->status, c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.origin;
      EXPECT_EQ(res->body.find("req-a"), std::string::npos) << c.origin;
    }
  }

  // The origin is an accepted one, so the 405 comes from the method.
  EXPECT_EQ(client().Post("/progress/req-a", {{"Origin", kBridge}}, "", "text/plain")->status, 405);
  for (const char* path : {"/progress/", "/progress/unknown", "/progress/req-a/more"}) {
    EXPECT_EQ(client().Get(path)->status, 404) << path;
  }
  // Ended (its result stored): gone at once, preview and all.
  const JobOutcome done{.succeeded = true, .error = {}, .outputs = {}};
  status_.jobs().jobEnded("req-a", &done);
  EXPECT_EQ(client().Get("/progress/req-a")->status, 404);
  EXPECT_EQ(client().Get("/progress/req-a?preview=1")->status, 404);
}

}  // namespace
}  // namespace vantrel::testing

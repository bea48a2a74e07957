// POST /jobs/<id>/cancel: only this machine's status page may cancel, and
// every answer says in words what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "output_server_fixture.h"
#include "status/console_status.h"

namespace vantrel::testing {
namespace {

// The fixture registers a running job r1 whose stop callback counts in stops_, and gives the
// server the same ConsoleStatus, so a POST to the cancel route reaches that callback. The tests
// compare the HTTP answer with the count: a refused request must leave it unchanged, and an
// accepted one raises it by one. A job is entered, may be cancelled, and then leaves, and the
// answer depends on which of these has happened.
class CancelRouteTest : public OutputServerTest {
 protected:
  void SetUp() override {
    OutputServerTest::SetUp();
    start(comfy_->url(), kBridge, {}, &status_);
    status_.cancels().enter("r1", [this] { ++stops_; });
  }

  std::string page() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  httplib::Result post(const std::string& path, httplib::Headers headers, const std::string& type) {
    auto c = client();
    // Fills in the server's own address unless a case brings its own Host, as the one with another
    // site's name does.
    if (!headers.count("Host")) headers.emplace("Host", "127.0.0.1:" + std::to_string(server_->port()));
    return c.Post(path, headers, "{}", type);
  }

  ConsoleStatus status_;
  // Atomic because the callback is set off by a request that the server handles, while the test
  // thread reads the count.
  std::atomic<int> stops_ = 0;
};

TEST_F(CancelRouteTest, OnlyThePageItselfMayCancel) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string type;
    int status;
  };
  // Each case names r1, which is running, and changes one thing from a good request, so the status
  // comes from that one check and not from the state of the job.
  const Case refused[] = {
      {"no Origin (a program, not the page)", {}, "application/json", 403},
      {"a page of another site", {{"Origin", "https://evil.example"}}, "application/json", 403},
      {"a page on another port of this machine", {{"Origin", "http://127.0.0.1:3000"}}, "application/json", 403},
      {"an opaque origin", {{"Origin", "null"}}, "application/json", 403},
      {"a form's body", {{"Origin", page()}}, "application/x-www-form-urlencoded", 415},
      {"a plain-text form", {{"Origin", page()}}, "text/plain", 415},
      {"another site's name for this machine", {{"Origin", page()}, {"Host", "rebound.example:" + port}},
       "application/json", 421},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto res = post("/jobs/r1/cancel", c.headers, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Without these headers a browser keeps the answer from a script of another origin.
    for (const auto& [name, value] : res->headers) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
  }
  EXPECT_EQ(stops_, 0);

  // A cross-site fetch with this Content-Type asks first, and is told nothing.
  auto c = client();
  auto preflight = c.Options("/jobs/r1/cancel", {{"Host", "127.0.0.1:" + port},
                                                 {"Origin", "https://evil.example"},
                                                 {"Access-Control-Request-Method", "POST"},
                                                 {"Access-Control-Request-Headers", "content-type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 405);
  for (const auto& [name, value] : preflight->headers) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
  EXPECT_EQ(stops_, 0);

  for (const char* origin : {"http://127.0.0.1:", "http://localhost:"}) {
    // r2 is entered anew in each round, because a second cancel of the same entry would answer 200
    // and not call the callback. Two rounds with one stop each make the 2 checked below.
    status_.cancels().enter("r2", [this] { ++stops_; });
    auto res = post("/jobs/r2/cancel", {{"Origin", origin + port}}, "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << res->body;
    EXPECT_EQ(res->body, "正在取消任务 r2：ComfyUI 里的任务会被撤回，结果会作为失败交回网页\n");
    status_.cancels().leave("r2");
  }
  EXPECT_EQ(stops_, 2);
}

TEST_F(CancelRouteTest, AnswersInWords) {
  const httplib::Headers fromPage{{"Origin", page()}};
  auto first = post("/jobs/r1/cancel", fromPage, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 202);
  // The same request meets r1 in each state in turn: running gives 202, already cancelling 200,
  // ended 409, and an id that was never entered 404.
  auto again = post("/jobs/r1/cancel", fromPage, "application/json");
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "任务 r1 已经在取消\n");
  // The repeated cancel was answered without calling the callback a second time.
  EXPECT_EQ(stops_, 1);
  status_.cancels().leave("r1");
  auto ended = post("/jobs/r1/cancel", fromPage, "application/json");
  EXPECT_EQ(ended->status, 409);
  EXPECT_EQ(ended->body, "任务 r1 已经结束，不能再取消\n");
  auto unknown = post("/jobs/nobody/cancel", fromPage, "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "没有正在进行的任务 nobody\n");
  auto get = client().Get("/jobs/r1/cancel", {{"Host", "127.0.0.1:" + std::to_string(server_->port())}});
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  // Only /jobs/<id>/cancel is the route.
  EXPECT_EQ(post("/jobs/a/b/cancel", fromPage, "application/json")->status, 404);
}

}  // namespace
}  // namespace vantrel::testing

// The status page and /status.json on the output server: what they answer,
// the headers that keep other origins out, and the Host check against DNS
// rebinding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "output_server_fixture.h"
#include "outputserver/status_routes.h"
#include "status/console_status.h"

namespace vantrel::testing {
namespace {

// Asks the output server for its status routes over real HTTP and checks status codes, headers and
// bodies without a browser. SetUp configures a ConsoleStatus and starts the server with a pointer
// to it, so a test can change jobs or settings and see them in the next answer. The fake ComfyUI
// behind the server supplies the pictures and records what it was asked, which shows when a
// refusal was decided without it. Requests must carry a Host header the server accepts, and get()
// adds one unless the test brings its own.
class StatusRouteTest : public OutputServerTest {
 protected:
  void SetUp() override {
    OutputServerTest::SetUp();
    // The version is an arbitrary mark that the test of /status.json looks for. The data folder is
    // replaced later by the log test.
    status_.configure({.server = kBridge, .comfy = comfy_->url(), .version = "9.9.9", .dataFolder = "/data"});
    start(comfy_->url(), kBridge, {}, &status_);
  }

  // The port belongs to the name, since the server refuses a Host without it. It is read at each
  // call because a test may start the server anew.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Takes the headers by value so that it can add to them. httplib::Headers is a multimap, so
  // without the check a test's own Host would be sent next to a second one.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    auto c = client();
    if (!headers.count("Host")) headers.emplace("Host", host());
    return c.Get(path, headers);
  }

  // Shared with the running server by address, so changes made through jobs() or configure() need
  // no restart.
  ConsoleStatus status_;
};

// Checks the headers common to the page, the state and the log first, then what is particular to
// the page and to the JSON.
TEST_F(StatusRouteTest, PageAndStateCarryTheSameOriginHeaders) {
  for (const char* path : {"/", "/status.json", "/log"}) {
    // A page of any origin asking gets no CORS header: only the same origin
    // may read the answer.
    auto res = get(path, {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
    for (const auto& [name, value] : res->headers) {
      EXPECT_FALSE(name.starts_with("Access-Control-")) << path << ": " << name;
    }
    const std::string policy = res->get_header_value("Content-Security-Policy");
    // frame-ancestors does not fall back to default-src, so the policy has to name it for framing
    // to be forbidden.
    EXPECT_TRUE(policy.starts_with("default-src 'none'")) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  }

  auto page = get("/");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Vantrel 状态</title>"), std::string::npos);
  const std::string policy = page->get_header_value("Content-Security-Policy");
  // Script and style are allowed by the hash of their text. Only the prefix is compared, so an
  // edit of the page does not break this test. The two 'self' entries let the page load its
  // pictures and ask for the state.
  for (const char* part : {"script-src 'sha256-", "style-src 'sha256-", "img-src 'self'", "connect-src 'self'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  // Nothing from elsewhere: no address outside the page at all.
  EXPECT_EQ(page->body.find("http://"), std::string::npos);
  // Together with the line before and the one after, this keeps the HTML self-contained: script
  // and style stand inside it, and the addresses of pictures are set by the script later.
  EXPECT_EQ(page->body.find("https://"), std::string::npos);
  EXPECT_EQ(page->body.find(" src="), std::string::npos);

  auto state = get("/status.json");
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Parsing comes first, so a broken body fails with its text instead of through missing fields.
  auto parsed = parseJSON(state->body);
  ASSERT_TRUE(parsed) << state->body;
  EXPECT_EQ(stringValue(*parsed, "version"), "9.9.9");
  EXPECT_EQ(stringValue((*parsed)["comfy"], "address"), comfy_->url());
  // The token of the options the server runs with is not there.
  EXPECT_EQ(state->body.find(options_.token), std::string::npos);
}

// The id holds a slash and a space on purpose: it has to survive the way into the JSON, into a
// path and back to the job.
TEST_F(StatusRouteTest, ARunningJobsNewestPreviewUnderTheSameRules) {
  JobBoard& board = status_.jobs();
  board.jobStarted("req/odd id", "a.json", false);
  board.jobPreview("req/odd id", "image/png", "PNG-1");
  board.jobPreview("req/odd id", "image/jpeg", "JPEG-2");
  // The path is taken from the state, as the page does it. The slash becomes %2F and the space
  // %20, so the id stays one path segment, and n=2 counts the two previews reported. A parse
  // failure throws in value() and fails the test.
  const std::string path = stringValue(parseJSON(get("/status.json")->body).value()["job"], "preview");
  EXPECT_EQ(path, "/status/preview/req%2Fodd%20id?n=2");
  auto res = get(path, {{"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The second preview replaces the first, and its content type goes with it.
  EXPECT_EQ(res->body, "JPEG-2");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  for (const auto& [name, value] : res->headers) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
  EXPECT_EQ(get(path, {{"Host", "rebound.example:" + std::to_string(server_->port())}})->status, 421);

  // Another request, an empty id, and the job once ended: nothing.
  for (const char* other : {"/status/preview/req", "/status/preview/", "/status/preview/req%2Fodd"}) {
    // "req" and "req%2Fodd" are both beginnings of the running job's id, so these must fail on a
    // comparison of the whole id.
    EXPECT_EQ(get(other)->status, 404) << other;
  }
  // Ending the job without an outcome is enough to drop its preview; the very address that worked
  // above now gives 404.
  board.jobEnded("req/odd id", nullptr);
  EXPECT_EQ(get(path)->status, 404);
}

// Sends the same three paths under different Host headers. 421 is HTTP's status for a request
// directed at a server that does not answer for that name.
TEST_F(StatusRouteTest, OnlyThisServersOwnNamesMayAsk) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    int status;
  };
  // The name must match with the port, letter case aside. The port with a 0 appended catches a
  // comparison that stops at the expected length: with port 4000 the header says 40000. The other
  // loopback address, IPv6 and the name with a trailing dot are refused too.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"rebound.example:" + port, 421},  // another site's name resolved to this machine
      {"127.0.0.1", 421},                 // port 80 is another origin
      {"localhost", 421},
      {"127.0.0.1:" + port + "0", 421},
      {"[::1]:" + port, 421},
      {"127.0.0.2:" + port, 421},
      {"localhost.:" + port, 421},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/status.json", "/log"}) {
      auto res = get(path, {{"Host", c.host}});
      ASSERT_TRUE(res) << c.host;
      EXPECT_EQ(res->status, c.status) << c.host << " " << path;
      // A refusal is plain text, and the missing brace shows that no JSON of the state slipped
      // into it.
      if (c.status == 421) {
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res->body.find("{"), std::string::npos) << "no state in a refusal";
      }
    }
  }
}

// Uses the client directly because get() can only send GET, so the Host header is added by hand.
TEST_F(StatusRouteTest, ReadOnlyAndOtherRoutesAsBefore) {
  auto c = client();
  httplib::Headers headers{{"Host", host()}};
  // The method is refused even with a valid Host and a JSON body; HTTP requires a 405 to list the
  // allowed methods in Allow.
  auto post = c.Post("/status.json", headers, "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  auto options = c.Options("/", headers);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 405);
  // Browsers ask for this icon unprompted; 204 answers them without a body and without an error.
  auto icon = c.Get("/favicon.ico", headers);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);
  EXPECT_EQ(icon->body, "");
  auto head = c.Head("/status.json", headers);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // Other paths stay not found, and a server without the status has no page.
  EXPECT_EQ(get("/status")->status, 404);
  EXPECT_EQ(get("/index.html")->status, 404);
  // Starts the server again without a status. get() picks up the new port through host(), so the
  // 404 that follows is the new server's.
  start(comfy_->url());
  EXPECT_EQ(get("/")->status, 404);
  EXPECT_EQ(get("/")->body, "404 page not found\n");
}

// A job's reference images come from ComfyUI's input folder by the job and
// the index alone; only pictures, and not too large ones, pass.
TEST_F(StatusRouteTest, ReferenceImagesAreRelayedByJobAndIndex) {
  // Answers by the file name in the query, so one route gives a good picture, a forbidden type, an
  // oversized file and, for other names, a 404.
  comfy_->route("GET", "/view", [](const RecordedRequest& r) {
    const std::string name = r.params.count("filename") ? r.params.find("filename")->second : "";
    Reply reply;
    if (name == "ref-a.png") {
      reply.body = "PNGDATA";
      reply.contentType = "image/png";
    } else if (name == "ref-b.svg") {
      reply.body = "<svg onload=\"alert(1)\"/>";
      reply.contentType = "image/svg+xml";
    } else if (name == "big.png") {
      reply.contentType = "image/png";
      // One byte above 16 MiB, 16,777,217 in all, to test the limit right at its edge.
      reply.generatedSize = 16 * 1024 * 1024 + 1;
    } else {
      reply.status = 404;
      reply.contentType = "text/plain";
    }
    return reply;
  });
  // req-1 is left running with four references, indexes 0 to 3, and req-2 is finished with one, so
  // both kinds of job are asked for theirs.
  JobBoard& jobs = status_.jobs();
  jobs.jobStarted("req-1", "txt2img", false);
  jobs.jobIdentified("req-1", {.references = {"ref-a.png", "ref-b.svg", "gone.png", "big.png"}});
  jobs.jobStarted("req-2", "txt2img", false);
  jobs.jobIdentified("req-2", {.references = {"ref-a.png"}});
  const JobOutcome failed{.succeeded = false, .error = "x", .outputs = {}};
  jobs.jobEnded("req-2", &failed);  // finished jobs keep theirs

  struct Case {
    std::string method;
    std::string path;
    std::string host;  // "" for this server's own
    int status;
    std::string body;  // expected when the answer is 200
  };
  // Index 4 of req-1 and index 1 of req-2 are the first ones past the end. 502 stands for a file
  // ComfyUI did deliver but the server will not pass on, 404 for one that is not there. A file
  // name in the place of the job's id finds nothing.
  const Case cases[] = {
      {"GET", "/status/reference/req-1/0", "", 200, "PNGDATA"},
      {"HEAD", "/status/reference/req-1/0", "", 200, ""},
      {"GET", "/status/reference/req-2/0", "", 200, "PNGDATA"},
      {"GET", "/status/reference/req-1/1", "", 502, ""},  // not a picture a page may show
      {"GET", "/status/reference/req-1/2", "", 404, ""},  // ComfyUI no longer has it
      {"GET", "/status/reference/req-1/3", "", 502, ""},  // over 16 MiB
      {"GET", "/status/reference/req-1/4", "", 404, ""},
      {"GET", "/status/reference/req-2/1", "", 404, ""},
      {"GET", "/status/reference/unknown/0", "", 404, ""},
      {"GET", "/status/reference/req-1/x", "", 404, ""},
      {"GET", "/status/reference/req-1/", "", 404, ""},
      {"GET", "/status/reference/req-1", "", 404, ""},
      {"GET", "/status/reference/ref-a.png/0", "", 404, ""},
      {"GET", "/status/reference/req-1/0", "rebound.example:" + std::to_string(server_->port()), 421, ""},
      {"POST", "/status/reference/req-1/0", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
    // Cleared for each row so that the counts below belong to this request alone.
    comfy_->clearRequests();
    auto client = this->client();
    httplib::Headers headers{{"Host", c.host.empty() ? host() : c.host}, {"Origin", "http://localhost:3000"}};
    auto res = c.method == "GET"    ? client.Get(c.path, headers)
               : c.method == "HEAD" ? client.Head(c.path, headers)
                                    : client.Post(c.path, headers, "", "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    for (const auto& [name, value] : res->headers) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
      EXPECT_EQ(res->body, c.body);
      EXPECT_TRUE(res->get_header_value("Content-Security-Policy").starts_with("default-src 'none'"));
      auto asked = comfy_->requests("/view");
      // Holds for HEAD as well: one request to ComfyUI, for the input folder and for the name
      // stored with the job. Nothing but the job and the index came from the caller.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].params.find("type")->second, "input");
      EXPECT_EQ(asked[0].params.find("filename")->second, "ref-a.png");
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->body.find("PNGDATA"), std::string::npos);
      // Paths with "req-1/" are left out since its indexes 1 to 3 do reach ComfyUI before they are
      // turned down. The other refusals, and a wrong host or method, must be decided before
      // ComfyUI is asked.
      if (c.status == 421 || c.status == 405 || c.path.find("req-1/") == std::string::npos) {
        EXPECT_EQ(comfy_->count("/view"), 0u) << "nothing asked of ComfyUI";
      }
    }
  }
}

// The page's log link: the last 200 lines, the older file's end first when
// the current one is shorter.
TEST_F(StatusRouteTest, TheLogShowsItsLast200Lines) {
  const std::filesystem::path folder = base_ / "Quillmere";
  std::filesystem::create_directories(folder);
  // Opening the file truncates it, so a second call with the same name replaces the log. Binary
  // mode keeps "\n" a single byte on Windows, where the comparison would otherwise differ.
  auto write = [&](const char* name, const std::string& prefix, int n) {
    std::ofstream out(folder / name, std::ios::binary);
    for (int i = 1; i <= n; ++i) out << prefix << i << "\n";
  };
  // Configured again while the server runs; the log route has to use the new folder without a
  // restart.
  status_.configure({.server = kBridge, .comfy = comfy_->url(), .version = "9.9.9", .dataFolder = folder.string()});
  // With neither file there the answer is still 200 and consists of the heading alone, which is
  // reused below as the start of the expected texts.
  auto none = get("/log");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "Vantrel 日志 " + (folder / "vantrel.log").string() +
                            " 的最后 200 行（较早的内容在同一文件夹的 vantrel.1.log 里）：\n\n");

  write("vantrel.1.log", "older ", 150);
  write("vantrel.log", "line ", 100);
  auto res = get("/log");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  std::string expected = none->body;
  // The current log has 100 lines, so 100 more come from the end of the older one: 51 to 150 of
  // its 150.
  for (int i = 51; i <= 150; ++i) expected += "older " + std::to_string(i) + "\n";
  for (int i = 1; i <= 100; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(res->body, expected);

  // With 300 lines the current file fills the 200 by itself, from 101 to 300, and nothing of the
  // older file may appear although it still exists.
  write("vantrel.log", "line ", 300);
  std::string current = none->body;
  for (int i = 101; i <= 300; ++i) current += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(get("/log")->body, current);
}

// A Range header with thousands of ranges asks the server's library for one
// copy of the body per range (and, parsing it, overflowed a thread's stack
// on Windows). Every answer of this server comes whole and once, as without
// the header; the relay asks ComfyUI for the whole file too.
TEST_F(StatusRouteTest, ManyRangesGetTheWholeAnswerOnce) {
  // Ends up with 2,501 ranges in 7,508 characters, and each of them means the whole body.
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2500; ++i) ranges += ",0-";
  Reply view;
  view.body = "PNGDATA";
  view.contentType = "image/png";
  comfy_->reply("GET", "/view", view);
  const std::string output = "/outputs/" + saveOutput("a.png");
  struct Case {
    std::string method;
    std::string path;
    std::string host;  // "" for this server's own
    int status;
  };
  // Covers the page, the state, refusals, an empty answer, a redirect and a relayed file, so that
  // no kind of answer is left to the library's range handling.
  const Case cases[] = {
      {"GET", "/", "", 200},
      {"GET", "/status.json", "", 200},
      {"HEAD", "/", "", 200},
      {"GET", "/", "attacker.example", 421},
      {"POST", "/status.json", "", 405},
      {"GET", "/favicon.ico", "", 204},
      {"GET", "/index.html", "", 404},
      {"GET", "/outputs", "", 301},
      {"GET", "/outputs/0123", "", 404},
      {"GET", output, "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
    // Builds the request by hand so that the Range text goes out exactly as written. The two sends
    // differ in that header alone.
    auto send = [&](bool withRanges) {
      httplib::Request r;
      r.method = c.method;
      r.path = c.path;
      r.headers = {{"Host", c.host.empty() ? host() : c.host}};
      if (withRanges) r.headers.emplace("Range", ranges);
      return client().send(r);
    };
    // The plain request goes first. It is the measure for the ranged one, and the order matters
    // for the recorded /view requests at the end.
    auto plain = send(false);
    auto ranged = send(true);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, c.status);
    EXPECT_EQ(ranged->status, plain->status);
    EXPECT_EQ(ranged->get_header_value("Content-Type"), plain->get_header_value("Content-Type"));
    EXPECT_FALSE(ranged->has_header("Content-Range"));
    // The state may have moved on between the two; the page and the error
    // answers are the same bytes.
    if (c.path == "/status.json") {
      // Leaves room for a state that has grown a little, while thousands of copies would be far
      // beyond twice the size.
      EXPECT_LT(ranged->body.size(), 2 * plain->body.size() + 1024);
    } else {
      // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two whole
      // bodies.
      EXPECT_TRUE(ranged->body == plain->body) << ranged->body.size() << " bytes against " << plain->body.size();
    }
  }
  // Only the row with the saved output reaches ComfyUI, once plain and once with ranges. The
  // second request is therefore the one whose Range header must not have been passed on.
  auto views = comfy_->requests("/view");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[1].hasHeader("Range"));
}

}  // namespace
}  // namespace vantrel::testing

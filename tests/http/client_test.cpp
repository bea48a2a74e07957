#include "http/client.h"
#include "http/redirect.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "http/transport_error.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"

namespace vantrel::http {
namespace {

using std::chrono::milliseconds;
using testing::FakeServer;
using testing::Reply;
using testing::ScopedEnv;

// Built on the first call and shared by the tests that need no special configuration, so its
// connections can outlast a single test. A test that depends on connection state or limits builds
// its own Client.
Client& plainClient() {
  static Client client{ClientConfig{}};
  return client;
}

// Leaves the method at the default of Request, which the routes below rely on being GET; other
// methods are set by the caller afterwards.
Request get(std::string url, Headers headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Adds no Content-Type by itself, so a test sees just the headers it passed in.
Request post(std::string url, std::string body, Headers headers = {}) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A guarded client that sends every host to the fake server, as a test
// stand-in for a resolver. Records what it was asked.
struct MappingGuard {
  // Protects calls while requests are running. The tests read calls without the lock, which works
  // because send() has returned by then.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> calls;
  // The returned function keeps a pointer to this object, so the MappingGuard must outlive any
  // client configured with it. The port is recorded but not changed, which is why test URLs have
  // to carry the fake server's real port.
  ConnectGuard guard() {
    return [this](const std::string& host, int port) -> Result<std::string> {
      std::lock_guard lock(mu);
      calls.emplace_back(host, port);
      return std::string("127.0.0.1");
    };
  }
};

// Names a host of the test's choice with the server's own port. Unless the name resolves to
// loopback by itself, as localhost does, the client needs a MappingGuard to get there.
std::string hostURL(const FakeServer& server, const std::string& host, const std::string& path) {
  return "http://" + host + ":" + std::to_string(server.port()) + path;
}

TEST(ClientTest, SendsOnlyTheCallersHeadersAndReadsTheAnswer) {
  FakeServer server;
  Reply reply = Reply::json(R"({"ok":true})", 201);
  reply.headers.push_back({"X-Answer", "yes"});
  server.reply("POST", "/echo", reply);

  std::string big(2 * 1024 * 1024, 'b');  // large enough for curl to want "Expect: 100-continue"
  // The limit of 1024 concerns the answer alone; the 2 MiB request body has to go out whole.
  auto response = plainClient().send(Context::background(), post(server.url("/echo"), big, {{"X-Mine", "1"}}), 1024);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("x-answer"), "yes");

  auto seen = server.requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), big.size());
  EXPECT_EQ(seen[0].header("X-Mine"), "1");
  // libcurl adds Accept to requests by itself, and Content-Type and Expect to certain POSTs, so
  // the client has to suppress them for this to hold.
  for (const char* name : {"Accept", "Content-Type", "Expect", "Authorization", "User-Agent"}) {
    EXPECT_FALSE(seen[0].hasHeader(name)) << name;
  }
}

TEST(ClientTest, MethodsWithAndWithoutBodies) {
  FakeServer server;
  server.route("PUT", "/m", [](const auto& r) { return Reply::text(r.method + ":" + r.body); });
  server.route("DELETE", "/m", [](const auto& r) { return Reply::text(r.method + ":" + r.body); });
  server.reply("GET", "/m", Reply::text("body of get"));

  // post() is used for its body, and the method is then replaced.
  Request put = post(server.url("/m"), "x=1");
  put.method = "PUT";
  auto r1 = plainClient().send(Context::background(), put, 100);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->body, "PUT:x=1");

  Request del = get(server.url("/m"));
  del.method = "DELETE";
  auto r2 = plainClient().send(Context::background(), del, 100);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->body, "DELETE:");

  // A HEAD answer announces a length but carries no body, so the client must not wait for one. The
  // length is that of the GET text: "body of get" has 11 characters.
  Request head = get(server.url("/m"));
  head.method = "HEAD";
  auto r3 = plainClient().send(Context::background(), head, 100);
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r3->body, "");
  EXPECT_EQ(r3->header("Content-Length"), "11");
}

TEST(ClientTest, OversizedBodyIsCutAtLimitPlusOneWithoutReadingItAll) {
  FakeServer server;
  Reply huge;
  huge.generatedSize = std::size_t(8) << 30;  // 8 GiB: reading it all would never finish in time
  server.reply("GET", "/huge", huge);

  // If the client did try to read everything, this deadline would end the test with an error.
  auto ctx = Context::background().withTimeout(std::chrono::seconds(30));
  auto response = plainClient().send(ctx, get(server.url("/huge")), 100000);
  ASSERT_TRUE(response) << response.error().message();
  // The one byte past the limit is how a caller tells "too large" from "exactly full": 100001
  // bytes against a limit of 100000 means cut off, while the 1000-byte answer below with a limit
  // of 1000 is complete.
  EXPECT_EQ(response->body.size(), 100001u);

  Reply exact = Reply::text(std::string(1000, 'e'));
  server.reply("GET", "/exact", exact);
  auto fits = plainClient().send(Context::background(), get(server.url("/exact")), 1000);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST(ClientTest, TransportErrorsReadAsSentences) {
  FakeServer server;
  std::string url = server.url("/gone");
  int deadPort = server.port();
  {
    FakeServer other;  // keeps a port we know is closed once it is gone
    // The port is noted while the server still holds it; after the closing brace nothing listens
    // there and a connection is refused.
    deadPort = other.port();
  }
  auto response = plainClient().send(Context::background(), get("http://127.0.0.1:" + std::to_string(deadPort) + "/"), 10);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("Get \"http://127.0.0.1:"), std::string::npos) << response.error().message();
  EXPECT_TRUE(response.error().message().ends_with("/\"：连接被拒绝，这个地址和端口上没有程序在接收连接"))
      << response.error().message();
  // The message starts with the method and URL, yet the typed failure is still found beneath that
  // prefix. Callers can thus branch on kind without parsing the text.
  ASSERT_NE(as<TransportFailure>(response.error()), nullptr);
  EXPECT_EQ(as<TransportFailure>(response.error())->kind, TransportFailureKind::refused);

  // TLS spoken to a plain HTTP server.
  auto tls = plainClient().send(Context::background(), get("https://127.0.0.1:" + std::to_string(server.port()) + "/"), 10);
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().message().ends_with("：无法建立安全连接（HTTPS 握手失败）")) << tls.error().message();

  // ".invalid" never resolves (RFC 6761).
  auto unknown = plainClient().send(Context::background(), get("http://vantrel-test.invalid/"), 10);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().ends_with("：找不到这个主机名，请检查地址的拼写和网络连接"))
      << unknown.error().message();

  // Text that is no URL and a scheme other than HTTP or HTTPS both come back as errors, not as an
  // answer.
  auto bad = plainClient().send(Context::background(), get("not a url"), 10);
  ASSERT_FALSE(bad);
  auto ftp = plainClient().send(Context::background(), get("ftp://127.0.0.1/"), 10);
  ASSERT_FALSE(ftp);
}

TEST(TransportFailureTest, SentencesForFailuresWithoutAServerToShowThem) {
  // Input is the curl code plus the system's errno. CURLE_COULDNT_CONNECT appears twice because
  // errno alone separates a refused connection from an unreachable address.
  struct Case {
    CURLcode code;
    long osErrno;
    TransportFailureKind kind;
    std::string message;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, TransportFailureKind::refused,
       "连接被拒绝，这个地址和端口上没有程序在接收连接"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, TransportFailureKind::unreachable, "无法建立连接，对方地址不可达"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, TransportFailureKind::certificate,
       "服务器证书未通过验证（证书无效、已过期或与地址不符）"},
      {CURLE_GOT_NOTHING, 0, TransportFailureKind::connectionLost, "对方没有回应任何内容就关闭了连接"},
      {CURLE_TOO_MANY_REDIRECTS, 0, TransportFailureKind::other, "对方的重定向次数太多，可能转成了一个圈"},
      // Without a sentence of its own the code is named, not the library's English.
      {CURLE_WRITE_ERROR, 0, TransportFailureKind::other, "网络传输失败（libcurl 错误代码 23）"},
  };
  for (const Case& c : cases) {
    Error err = transportFailure(c.code, c.osErrno, "curl detail");
    // An exact match, so the "curl detail" passed in above must not show up in the message for
    // these codes.
    EXPECT_EQ(err.message(), c.message);
    ASSERT_NE(as<TransportFailure>(err), nullptr);
    EXPECT_EQ(as<TransportFailure>(err)->kind, c.kind);
  }
}

TEST(ClientTest, FollowsNineRedirectsAndRefusesTheTenth) {
  FakeServer server;
  server.route("GET", "/hop/*", [&](const testing::RecordedRequest& r) {
    // Cuts off the five characters of "/hop/", so "/hop/3" gives 3. The target hop travels in the
    // query and is copied into each redirect.
    int n = std::stoi(r.path.substr(5));
    int last = std::stoi(r.param("last"));
    if (n >= last) return Reply::text("arrived at " + std::to_string(n));
    // Odd hops answer 301 and even hops 307, so both kinds count towards the same limit.
    return Reply::redirect("/hop/" + std::to_string(n + 1) + "?last=" + std::to_string(last),
                           n % 2 ? 301 : 307);
  });

  auto nine = plainClient().send(Context::background(), get(server.url("/hop/0?last=9")), 100);
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->body, "arrived at 9");
  // Nine redirects mean ten requests, hops 0 to 9, and hop 9 answers with text.
  EXPECT_EQ(server.requests().size(), 10u);

  server.clearRequests();
  auto ten = plainClient().send(Context::background(), get(server.url("/hop/0?last=10")), 100);
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().message().find("stopped after 10 redirects"), std::string::npos) << ten.error().message();
  // Again ten requests: hop 9 now answers with the tenth redirect, which is refused, so hop 10 is
  // never asked for.
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(ClientTest, RedirectKeepsOrDropsTheBodyByStatus) {
  FakeServer server;
  server.route("POST", "/303", [](const auto&) { return Reply::redirect("/target", 303); });
  server.route("POST", "/307", [](const auto&) { return Reply::redirect("/target", 307); });
  server.route("GET", "/target", [](const auto& r) { return Reply::text("GET:" + r.body); });
  server.route("POST", "/target", [](const auto& r) { return Reply::text("POST:" + r.body); });

  Headers json = {{"Content-Type", "application/json"}};
  auto seeOther = plainClient().send(Context::background(), post(server.url("/303"), "{}", json), 100);
  ASSERT_TRUE(seeOther) << seeOther.error().message();
  EXPECT_EQ(seeOther->body, "GET:");
  // Once the body is gone, the header describing it has to go as well. The last recorded request
  // is the redirected one.
  EXPECT_FALSE(server.requests("/target").back().hasHeader("Content-Type"));

  auto temporary = plainClient().send(Context::background(), post(server.url("/307"), "{}", json), 100);
  ASSERT_TRUE(temporary) << temporary.error().message();
  EXPECT_EQ(temporary->body, "POST:{}");
  // A 307 repeats the request as it was, so method, body and Content-Type arrive unchanged.
  EXPECT_EQ(server.requests("/target").back().header("Content-Type"), "application/json");
}

// Credentials follow a redirect only to the same scheme, host and port, and
// once dropped they stay dropped.
TEST(ClientTest, AuthorizationFollowsRedirectsOnlyWithinTheOrigin) {
  FakeServer server;
  MappingGuard mapping;
  ClientConfig config;
  config.connectGuard = mapping.guard();
  Client client(config);

  // The host must match as a whole, ignoring case. Neither a subdomain, nor a parent domain, nor a
  // name that merely ends in the same letters counts as the same host.
  struct Case {
    std::string from;
    std::string to;
    bool kept;
  } cases[] = {
      {"api.test", "api.test", true},
      {"api.test", "sub.api.test", false},
      {"api.test", "API.test", true},
      {"api.test", "other.test", false},
      {"api.test", "xapi.test", false},
      {"sub.api.test", "api.test", false},
  };
  for (const Case& c : cases) {
    // Clearing between cases keeps the count for "/end" at one and makes the index 0 below refer
    // to this case's request.
    server.clearRequests();
    server.reply("GET", "/start", Reply::redirect(hostURL(server, c.to, "/end")));
    server.reply("GET", "/end", Reply::text("end"));
    auto response = client.send(Context::background(), get(hostURL(server, c.from, "/start"), {{"Authorization", "Bearer t"}}), 100);
    ASSERT_TRUE(response) << response.error().message();
    auto end = server.requests("/end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].hasHeader("Authorization"), c.kept) << c.from << " -> " << c.to;
    EXPECT_EQ(server.requests("/start")[0].header("Authorization"), "Bearer t");
  }

  // Away and back again: the credentials do not come back.
  server.clearRequests();
  server.reply("GET", "/away", Reply::redirect(hostURL(server, "other.test", "/back")));
  server.reply("GET", "/back", Reply::redirect(hostURL(server, "api.test", "/end")));
  // The path is api.test, other.test, api.test. The last hop equals the first host, so comparing
  // just the final URL with the original would wrongly bring the token back.
  ASSERT_TRUE(client.send(Context::background(), get(hostURL(server, "api.test", "/away"), {{"Authorization", "Bearer t"}}), 100));
  EXPECT_FALSE(server.requests("/end").at(0).hasHeader("Authorization"));

  // Without a guard: localhost and 127.0.0.1 are different hosts.
  server.clearRequests();
  server.reply("GET", "/start", Reply::redirect(server.url("/end")));
  ASSERT_TRUE(plainClient().send(Context::background(), get(hostURL(server, "localhost", "/start"), {{"Authorization", "Bearer t"}}), 100));
  EXPECT_FALSE(server.requests("/end").at(0).hasHeader("Authorization"));
}

// The same over real sockets for the port, and for a body that a 307/308
// would carry: to another port it is not sent, and the exchange stops.
TEST(ClientTest, RedirectToAnotherPortDropsTheTokenAndKeepsTheBody) {
  FakeServer server;
  FakeServer other;
  other.route("GET", "/end", [](const auto&) { return Reply::text("end"); });
  // This route would answer a forwarded body with success, so a body that did cross over would
  // turn the expected failure below into a passing answer and be noticed.
  other.route("POST", "/end", [](const auto& r) { return Reply::text("POST:" + r.body); });
  server.reply("GET", "/start", Reply::redirect(other.url("/end")));
  for (int status : {307, 308}) server.reply("POST", "/" + std::to_string(status), Reply::redirect(other.url("/end"), status));
  server.reply("POST", "/303", Reply::redirect(other.url("/end"), 303));
  Headers token = {{"Authorization", "Bearer t"}};

  ASSERT_TRUE(plainClient().send(Context::background(), get(server.url("/start"), token), 100));
  ASSERT_EQ(other.requests("/end").size(), 1u);
  EXPECT_FALSE(other.requests("/end")[0].hasHeader("Authorization"));

  for (int status : {307, 308}) {
    auto moved = plainClient().send(Context::background(), post(server.url("/" + std::to_string(status)), "{\"secret\":1}", token), 100);
    // The client reports an error instead of repeating the POST without its body, which the other
    // side could take for a complete request.
    ASSERT_FALSE(moved) << status;
    EXPECT_NE(moved.error().message().find("another origin"), std::string::npos) << moved.error().message();
  }
  // The one request counted is the GET from above.
  EXPECT_EQ(other.requests("/end").size(), 1u);  // nothing reached the other port
  // 303 turns the POST into a GET without body, which may go anywhere.
  auto seeOther = plainClient().send(Context::background(), post(server.url("/303"), "{}", token), 100);
  ASSERT_TRUE(seeOther) << seeOther.error().message();
  EXPECT_EQ(seeOther->body, "end");
}

// The whole matrix of the rule, scheme x host x port x method x status.
TEST(RedirectPolicyTest, TokenAndBodyStayWithTheOrigin) {
  // The port is not the default one, so a target without a port means 443 and counts as another
  // origin.
  const std::string first = "https://api.test:9443/api";
  // When ok is false the hop is refused and the remaining columns are not compared. The body
  // column is a permission: it stays true for a GET after 307 or 308, although a GET here has no
  // body to send.
  struct Case {
    std::string to;
    std::string method;
    int status;
    bool ok;
    bool credentials;
    bool body;
    std::string nextMethod;
  } cases[] = {
      {"https://api.test:9443/x", "GET", 302, true, true, false, "GET"},
      {"https://API.test:9443/x", "GET", 307, true, true, true, "GET"},
      {"http://api.test:9443/x", "GET", 302, true, false, false, "GET"},    // downgrade
      {"http://api.test:9002/x", "GET", 307, true, false, true, "GET"},     // downgrade and port
      {"https://api.test/x", "GET", 301, true, false, false, "GET"},        // port 443
      {"https://sub.api.test:9443/x", "GET", 302, true, false, false, "GET"},
      {"https://other.test:9443/x", "GET", 308, true, false, true, "GET"},
      {"https://api.test:9443/x", "POST", 307, true, true, true, "POST"},
      {"https://api.test:9443/x", "POST", 308, true, true, true, "POST"},
      {"https://api.test:9443/x", "POST", 302, true, true, false, "GET"},
      {"http://api.test:9443/x", "POST", 307, false, false, false, ""},
      {"https://api.test:9444/x", "POST", 308, false, false, false, ""},
      {"https://other.test:9443/x", "POST", 307, false, false, false, ""},
      {"https://other.test:9443/x", "POST", 303, true, false, false, "GET"},
      {"http://api.test:9002/x", "PUT", 301, true, false, false, "GET"},
      {"https://api.test:9443/x", "HEAD", 307, true, true, true, "HEAD"},
  };
  auto from = parseUrl(first);
  ASSERT_TRUE(from);
  for (const Case& c : cases) {
    auto to = parseUrl(c.to);
    ASSERT_TRUE(to) << c.to;
    // Both flags start out true for each method, so a false in the result comes from this hop
    // alone. A POST to another origin shows the difference by status: 307 yields no next hop,
    // while 303 yields a GET with both flags off.
    auto next = nextHop(HopState{c.method, true, true}, c.status, *from, *to);
    ASSERT_EQ(next.has_value(), c.ok) << c.method << " " << c.status << " " << c.to;
    if (!next) continue;
    EXPECT_EQ(next->withCredentials, c.credentials) << c.method << " " << c.status << " " << c.to;
    EXPECT_EQ(next->withBody, c.body) << c.method << " " << c.status << " " << c.to;
    EXPECT_EQ(next->method, c.nextMethod) << c.method << " " << c.status << " " << c.to;
  }
  // Dropped once, never back.
  auto away = nextHop(HopState{"GET", true, false}, 302, *from, *parseUrl(first));
  ASSERT_TRUE(away);
  EXPECT_FALSE(away->withCredentials);
}

TEST(RedirectPolicyTest, TokensInQueriesAreRedacted) {
  // The parameter's value is replaced while its name, its neighbours and their order are kept, so
  // the URL remains useful in a message.
  EXPECT_EQ(redactUrl("https://b.test/api/bridge/comfy/poll?cleanupLeaseToken=abc&cleanupRequestId=r1&queue=execute"),
            "https://b.test/api/bridge/comfy/poll?cleanupLeaseToken=REDACTED&cleanupRequestId=r1&queue=execute");
  EXPECT_EQ(redactUrl("http://h/p?token=x#frag"), "http://h/p?token=REDACTED#frag");
  // "tokens" is a different name from "token" and keeps its value, and a parameter without "="
  // passes through unchanged.
  EXPECT_EQ(redactUrl("http://h/p?tokens=x&a"), "http://h/p?tokens=x&a");
  EXPECT_EQ(redactUrl("http://h/p"), "http://h/p");
}

TEST(ClientTest, TransportErrorsDoNotPrintLeaseTokens) {
  auto refused = plainClient().send(Context::background(),
                                    get("http://127.0.0.1:1/api/bridge/comfy/poll?cleanupLeaseToken=secret-lease&queue=execute"), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("secret-lease"), std::string::npos) << refused.error().message();
  // Checks that the URL is in the message at all; without this, the check above would also pass on
  // an error that left the URL out.
  EXPECT_NE(refused.error().message().find("cleanupLeaseToken=REDACTED"), std::string::npos) << refused.error().message();
}

TEST(ClientTest, CancellationEndsASlowAnswerPromptly) {
  FakeServer server;
  // The gate is not opened in this test, so the answer cannot arrive and end the request before
  // the cancellation does.
  auto gate = server.gate();
  Reply slow = Reply::text("late");
  slow.gate = gate;
  server.reply("GET", "/slow", slow);

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Counted as it arrives: the answer is still held back.
    server.waitFor("/slow", 1);
    ctx.cancel();
  });
  auto started = Clock::now();
  auto response = plainClient().send(ctx, get(server.url("/slow")), 100);
  auto took = Clock::now() - started;
  // The join comes before the first ASSERT, because leaving the function with a joinable thread
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(is(response.error(), errCanceled())) << response.error().message();
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(ClientTest, DeadlinesBoundTheExchange) {
  FakeServer server;
  Reply slow = Reply::text("late");
  slow.gate = server.gate();
  server.reply("GET", "/slow", slow);

  // A context deadline is reported as errDeadlineExceeded, whereas the client's own timeout
  // further down is recognised by its sentence.
  auto byContext = plainClient().send(Context::background().withTimeout(milliseconds(200)), get(server.url("/slow")), 100);
  ASSERT_FALSE(byContext);
  EXPECT_TRUE(is(byContext.error(), errDeadlineExceeded())) << byContext.error().message();

  ClientConfig config;
  config.timeout = milliseconds(200);
  Client limited(config);
  auto started = Clock::now();
  auto byClient = limited.send(Context::background(), get(server.url("/slow")), 100);
  ASSERT_FALSE(byClient);
  EXPECT_TRUE(byClient.error().message().ends_with("：等待超时，对方没有在限定时间内完成回应")) << byClient.error().message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  // The limit covers the body of a stream as well.
  Reply stalling;
  stalling.generatedSize = 1 << 20;
  stalling.stallGate = server.gate();
  // The headers and the first 1000 bytes get through and then the body stops, so open() succeeds
  // and the timeout has to strike during a read.
  stalling.stallAfter = 1000;
  server.reply("GET", "/stall", stalling);
  config.timeout = std::chrono::seconds(2);  // room for the headers on a slow machine
  Client streaming(config);
  auto stream = streaming.open(Context::background(), get(server.url("/stall")));
  ASSERT_TRUE(stream) << stream.error().message();
  Result<std::optional<std::string>> chunk;
  // The loop stops on an error or on the empty optional that marks the end of the body. The ASSERT
  // after it accepts just the error, so a stalled body cannot pass for a complete one.
  do {
    chunk = (*stream)->read();
  } while (chunk && *chunk);
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().message().ends_with("：等待超时，对方没有在限定时间内完成回应")) << chunk.error().message();
}

TEST(ClientTest, StreamHandsOutBoundedChunks) {
  FakeServer server;
  Reply big;
  big.body = "head:";
  // generatedSize is the size of the whole body, the five bytes of "head:" included, as the
  // Content-Length check below shows. The odd 7 bytes keep the total from being a multiple of the
  // chunk size.
  big.generatedSize = 10 * 1024 * 1024 + 7;
  big.fillByte = 'z';
  big.headers.push_back({"X-Kind", "video"});
  server.reply("GET", "/video", big);

  auto stream = plainClient().open(Context::background(), get(server.url("/video")));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->header("x-kind"), "video");
  EXPECT_EQ((*stream)->header("Content-Length"), std::to_string(big.generatedSize));

  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t chunks = 0;
  bool contentOK = true;
  for (;;) {
    auto chunk = (*stream)->read();
    ASSERT_TRUE(chunk) << chunk.error().message();
    // A successful result holding no string marks the end of the body; a failed result would be an
    // error.
    if (!*chunk) break;
    const std::string& c = **chunk;
    for (std::size_t i = 0; i < c.size(); ++i) {
      // Position in the whole body, carried across chunks: the first five bytes must spell "head:"
      // and the rest must be 'z'. Lost, repeated or reordered bytes around the head would show up
      // here, other losses in the total.
      std::size_t at = total + i;
      if (c[i] != (at < big.body.size() ? big.body[at] : 'z')) contentOK = false;
    }
    total += c.size();
    largest = std::max(largest, c.size());
    ++chunks;
  }
  EXPECT_TRUE(contentOK);
  EXPECT_EQ(total, big.generatedSize);
  EXPECT_LE(largest, 512u * 1024);  // a chunk plus one socket read
  // 10485767 bytes divided by 524288 gives 20 in whole numbers, so at least 20 chunks must come
  // out; a client that collected the body first would hand out fewer.
  EXPECT_GE(chunks, big.generatedSize / (512u * 1024));
  // Reading again after the end reports the end once more instead of an error.
  auto after = (*stream)->read();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(ClientTest, StreamCancelledMidBody) {
  FakeServer server;
  Reply stalling;
  stalling.generatedSize = 1 << 20;
  stalling.stallGate = server.gate();
  stalling.stallAfter = 100000;
  server.reply("GET", "/stall", stalling);

  auto stream = plainClient().open(Context::background(), get(server.url("/stall")));
  ASSERT_TRUE(stream) << stream.error().message();
  std::size_t got = 0;
  // Takes in exactly the bytes the server sends before it stalls, so the next read has nothing
  // left to return and must wait.
  while (got < stalling.stallAfter) {
    auto chunk = (*stream)->read();
    ASSERT_TRUE(chunk && *chunk);
    got += (*chunk)->size();
  }
  EXPECT_EQ(got, stalling.stallAfter);

  std::thread canceller([&] {
    // The pause gives the main thread time to block in read(), so that the cancel arrives from
    // another thread during the wait.
    std::this_thread::sleep_for(milliseconds(100));
    (*stream)->cancel();
  });
  auto started = Clock::now();
  auto chunk = (*stream)->read();
  // Joined before the ASSERT, which could otherwise return while the thread is still joinable.
  canceller.join();
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(is(chunk.error(), errCanceled())) << chunk.error().message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));

  // The context of the open() call ends a stream as well, and a stream may
  // be dropped unread at any point.
  Context ctx = Context::background().withCancel();
  auto second = plainClient().open(ctx, get(server.url("/stall")));
  ASSERT_TRUE(second);
  ctx.cancel();
  for (;;) {
    // Chunks received before the cancellation may still be handed out, so the loop accepts them.
    // What it does not accept is a normal end, which would make a cut-off body look complete.
    auto c = (*second)->read();
    if (!c) {
      EXPECT_TRUE(is(c.error(), errCanceled()));
      break;
    }
    ASSERT_TRUE(*c) << "ended without error";
  }
  auto third = plainClient().open(Context::background(), get(server.url("/stall")));
  ASSERT_TRUE(third);
  // Destroys the stream while its body is still stalled. The gate stays shut, so a destructor that
  // waited for the rest would hang here.
  third->reset();
}

TEST(ClientTest, EnvironmentProxyIsNeverUsedForLoopback) {
  FakeServer server;
  server.reply("GET", "/direct", Reply::text("direct"));
  // Both variables name a port where no proxy is expected to listen, so a request that did go
  // through the proxy would fail.
  ScopedEnv http("http_proxy", "http://127.0.0.1:9");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");

  for (std::string host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
    auto response = plainClient().send(Context::background(), get(hostURL(server, host, "/direct")), 100);
    ASSERT_TRUE(response) << host << ": " << response.error().message();
    EXPECT_EQ(response->body, "direct");
  }

  // Other hosts do go through it (and fail on the dead port); a client
  // without proxy reaches them directly.
  MappingGuard mapping;
  ClientConfig viaProxy;
  viaProxy.connectGuard = mapping.guard();
  // The guard would lead media.test to the fake server, so the failure must come from the proxy.
  // The second client differs in useProxy alone and gets through.
  auto proxied = Client(viaProxy).send(Context::background(), get(hostURL(server, "media.test", "/direct")), 100);
  EXPECT_FALSE(proxied);
  ClientConfig direct = viaProxy;
  direct.useProxy = false;
  auto unproxied = Client(direct).send(Context::background(), get(hostURL(server, "media.test", "/direct")), 100);
  ASSERT_TRUE(unproxied) << unproxied.error().message();
}

TEST(ClientTest, ConnectGuardPinsEveryHopAndCanRefuse) {
  FakeServer server;
  server.reply("GET", "/first", Reply::redirect(hostURL(server, "cdn.media.test", "/file")));
  server.reply("GET", "/file", Reply::text("bytes"));
  MappingGuard mapping;
  ClientConfig config;
  config.useProxy = false;
  config.connectGuard = mapping.guard();
  Client client(config);

  auto response = client.send(Context::background(), get(hostURL(server, "media.test", "/first")), 100);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "bytes");
  // One call per hop, each with the host name and port from that hop's URL. A guard asked only
  // about the first host could be led elsewhere by a redirect.
  ASSERT_EQ(mapping.calls.size(), 2u);
  EXPECT_EQ(mapping.calls[0], std::make_pair(std::string("media.test"), server.port()));
  EXPECT_EQ(mapping.calls[1], std::make_pair(std::string("cdn.media.test"), server.port()));
  // The connection goes to the address the guard returned, but the Host header still carries the
  // name from the URL, which a server hosting several names depends on.
  EXPECT_EQ(server.requests("/first").at(0).header("Host"), "media.test:" + std::to_string(server.port()));
  EXPECT_EQ(server.requests("/file").at(0).header("Host"), "cdn.media.test:" + std::to_string(server.port()));

  // Static storage lets the lambda below, which captures nothing, use this error. is() then has to
  // find the same error in what the client returns.
  static const Error refused("拒绝访问解析到本机或私网的远程参考素材地址");
  ClientConfig refusing = config;
  refusing.connectGuard = [](const std::string& host, int) -> Result<std::string> {
    if (host == "cdn.media.test") return fail(refused);
    return std::string("127.0.0.1");
  };
  server.clearRequests();
  auto blocked = Client(refusing).send(Context::background(), get(hostURL(server, "media.test", "/first")), 100);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), refused));
  EXPECT_NE(blocked.error().message().find(refused.message()), std::string::npos);
  // The first hop was allowed and answered; the second was refused before any request for "/file"
  // went out.
  EXPECT_EQ(server.count("/file"), 0u);
}

TEST(ClientTest, RedirectGuardSeesEachHopAndCanStopIt) {
  FakeServer server;
  server.route("GET", "/hop/*", [&](const testing::RecordedRequest& r) {
    int n = std::stoi(r.path.substr(5));
    return Reply::redirect("/hop/" + std::to_string(n + 1));
  });
  static const Error tooMany("远程参考素材重定向次数过多");
  std::vector<std::pair<std::string, int>> seen;
  ClientConfig config;
  // The number passed in includes the redirect being decided on: the first call gets "/hop/1" with
  // 1. At 5 the guard refuses, well before the client's own limit of ten redirects comes into
  // play.
  config.redirectGuard = [&](const std::string& url, int made) -> Status {
    seen.emplace_back(url, made);
    if (made >= 5) return fail(tooMany);
    return {};
  };
  Client client(config);
  auto response = client.send(Context::background(), get(server.url("/hop/0")), 100);
  ASSERT_FALSE(response);
  EXPECT_TRUE(is(response.error(), tooMany));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], std::make_pair(server.url("/hop/1"), 1));
  EXPECT_EQ(seen[4], std::make_pair(server.url("/hop/5"), 5));
  // Hops 0 to 4 were requested. The guard saw "/hop/5" as its fifth call and stopped it, so that
  // URL was not fetched.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(ClientTest, ReusesConnections) {
  FakeServer server(/*keepAlive=*/true);
  server.reply("GET", "/r", Reply::text("r"));
  Client client{ClientConfig{}};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(Context::background(), get(server.url("/r")), 10));
  auto seen = server.requests("/r");
  // remotePort is the client's end of the connection. A new connection would normally come from a
  // different port, so equal ports mean that the five requests shared one.
  for (const auto& r : seen) EXPECT_EQ(r.remotePort, seen[0].remotePort);
}

TEST(ClientTest, OneClientServesManyThreads) {
  FakeServer server;
  server.route("GET", "/n", [](const testing::RecordedRequest& r) { return Reply::text(r.param("i")); });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // With i below 25, t * 100 + i is unique across the threads: thread 3 uses 300 to 324. The
        // server echoes the number, so an answer handed to the wrong thread is counted as an
        // error.
        std::string id = std::to_string(t * 100 + i);
        auto r = plainClient().send(Context::background(), get(server.url("/n?i=" + id)), 100);
        if (!r || r->body != id) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MultipartTest, OneFilePartWithMinimalQuoting) {
  auto plain = buildMultipartFile("image", "ref1.png", "image/png", "PNGDATA");
  ASSERT_TRUE(plain.contentType.starts_with("multipart/form-data; boundary="));
  // The boundary is generated, so it is taken from the content type and used to build the expected
  // body.
  std::string boundary = plain.contentType.substr(plain.contentType.find('=') + 1);
  EXPECT_GE(boundary.size(), 30u);
  // Names made of plain characters stand without quotes, and filename comes before name. The body
  // is compared byte for byte, with its CRLF line ends and the closing "--".
  EXPECT_EQ(plain.body, "--" + boundary + "\r\n" +
                            "Content-Disposition: form-data; filename=ref1.png; name=image\r\n"
                            "Content-Type: image/png\r\n\r\n"
                            "PNGDATA\r\n--" +
                            boundary + "--\r\n");

  // A space forces quotes, a quote inside them is escaped with a backslash, and a name outside
  // ASCII moves to filename* with its UTF-8 bytes percent-encoded: 图 becomes %E5%9B%BE.
  struct Case {
    std::string filename;
    std::string disposition;
  } cases[] = {
      {"a b.png", R"(form-data; filename="a b.png"; name=image)"},
      {"q\"x.png", R"(form-data; filename="q\"x.png"; name=image)"},
      {"图.png", "form-data; filename*=utf-8''%E5%9B%BE.png; name=image"},
  };
  for (const Case& c : cases) {
    auto body = buildMultipartFile("image", c.filename, "", "x");
    // An empty content type still produces its header line, with nothing after the colon and
    // space.
    EXPECT_NE(body.body.find("Content-Disposition: " + c.disposition + "\r\nContent-Type: \r\n\r\nx\r\n"),
              std::string::npos)
        << body.body;
  }
  // Two forms must not share a boundary.
  EXPECT_NE(buildMultipartFile("f", "n", "t", "").contentType, plain.contentType);
}

// Built around the bytes' own buffer: the same form, and with room reserved
// for the framing the file is not moved to a new allocation.
TEST(MultipartTest, InPlaceFormMatchesTheCopiedOne) {
  std::string bytes(1 << 20, 'v');
  bytes.reserve(bytes.size() + kMultipartFraming);
  // The pointer is taken after reserve(), which may itself move the bytes. If the framing outgrew
  // the reserved room, the string would move again and the pointer check below would fail.
  const char* buffer = bytes.data();
  // The copied form has to be built first, because the next line moves bytes away.
  auto copied = buildMultipartFile("image", "clip 1.mp4", "video/mp4", bytes);
  auto inPlace = frameMultipartFile("image", "clip 1.mp4", "video/mp4", std::move(bytes));
  EXPECT_EQ(inPlace.body.data(), buffer);
  std::string copiedBoundary = copied.contentType.substr(copied.contentType.find('=') + 1);
  std::string inPlaceBoundary = inPlace.contentType.substr(inPlace.contentType.find('=') + 1);
  std::string expected = copied.body;
  // The two forms differ in their generated boundaries, so each one in the copied body is swapped
  // for the other form's before comparing. Stepping past the inserted text keeps the search from
  // looking at it again.
  for (std::size_t at = 0; (at = expected.find(copiedBoundary, at)) != std::string::npos;) {
    expected.replace(at, copiedBoundary.size(), inPlaceBoundary);
    at += inPlaceBoundary.size();
  }
  // Compared as a plain bool, so a failure does not print two bodies of more than 1 MiB.
  EXPECT_TRUE(inPlace.body == expected);
}

TEST(HeadersTest, LookupIgnoresCase) {
  Headers headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", ""}};
  // With duplicate names the first entry wins.
  EXPECT_EQ(headerValue(headers, "CONTENT-TYPE"), "a");
  EXPECT_EQ(headerValue(headers, "x"), "");
  // A header that is absent and one that is present but empty both give "", so a caller that must
  // tell them apart cannot use this lookup alone.
  EXPECT_EQ(headerValue(headers, "missing"), "");
}

}  // namespace
}  // namespace vantrel::http

// Downloads of remote reference media through the public-address guard.
// A resolver hook makes test names look public (or private) to every check,
// and a dial hook sends the checked connection to the fake server on
// 127.0.0.1, so the guard's decisions are exercised exactly as in
// production.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comfy/public_media.h"
#include "raw_http_server.h"
#include "support/fake_server.h"

namespace vantrel {
namespace {

using platform::IpAddress;

// What the resolver hook answers for ordinary .test names. The dial hook replaces it before
// connecting, so no test contacts this address.
constexpr const char* kPublicIP = "93.184.216.34";

// Routes each fetch through two hooks: the resolver decides what address the guard sees, and the
// dial override records that address and then leads to the local server. A test can therefore
// assert both what was checked and what was requested.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    setResolverForTesting([this](const std::string& host) -> Result<std::vector<IpAddress>> {
      std::lock_guard lock(mu_);
      // The count per host lets a name change its answer: the rebind names are public on the first
      // lookup only, which is the one made for the URL check.
      int call = ++lookups_[host];
      if (host == "rebind.test") return addresses(call == 1 ? std::vector<const char*>{kPublicIP} : std::vector<const char*>{"127.0.0.1"});
      if (host == "rebind-mixed.test") {
        return addresses(call == 1 ? std::vector<const char*>{kPublicIP} : std::vector<const char*>{kPublicIP, "10.0.0.1"});
      }
      if (host == "private.test") return addresses({"192.168.1.20"});
      if (host.ends_with(".test")) return addresses({kPublicIP});
      // Names outside .test, such as localhost, get the platform's real answer.
      return platform::resolveHost(host);
    });
    setDialOverrideForTesting([this](const std::string& host, const IpAddress& checked) {
      std::lock_guard lock(mu_);
      // Recorded as host=address, with the address that passed the check and not the loopback one
      // actually dialed.
      dialed_.push_back(host + "=" + checked.toString());
      return std::string("127.0.0.1");
    });
  }
  void TearDown() override {
    // Both hooks capture this fixture, so they must be removed before it is destroyed.
    setResolverForTesting({});
    setDialOverrideForTesting({});
  }

  // The parse result is dereferenced unchecked, so the texts must be valid addresses.
  static Result<std::vector<IpAddress>> addresses(const std::vector<const char*>& texts) {
    std::vector<IpAddress> out;
    for (const char* t : texts) out.push_back(*IpAddress::parse(t));
    return out;
  }

  // The fake server under a test name.
  std::string at(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }

  // Returns a copy made under the lock, so callers can loop over it without holding mu_.
  std::vector<std::string> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

  // An empty mimeType leaves the key out of the item, so that the type has to come from the
  // response.
  Result<MediaBytes> fetch(const std::string& url, const std::string& mimeType = "", const Context& ctx = Context::background()) {
    Json item = {{"url", url}};
    if (!mimeType.empty()) item["mimeType"] = mimeType;
    return mediaBytes(ctx, item);
  }

  fakes::FakeServer server_;
  // Guards lookups_ and dialed_, which the hooks change while a fetch runs.
  std::mutex mu_;
  std::map<std::string, int> lookups_;
  std::vector<std::string> dialed_;
};

TEST_F(Download, BytesAndMimeType) {
  fakes::Reply png = fakes::Reply::text("PNGBYTES");
  // The spaces and the charset parameter must be stripped, leaving image/png.
  png.contentType = " image/png ; charset=binary";
  server_.reply("GET", "/a.png", png);
  server_.reply("GET", "/empty", fakes::Reply::text(""));

  auto got = fetch(at("cdn.test", "/a.png"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, "PNGBYTES");
  EXPECT_EQ(got->mimeType, "image/png");

  // A type stated in the item wins over the Content-Type header.
  got = fetch(at("cdn.test", "/a.png"), "image/webp");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mimeType, "image/webp");

  // The fake server's library always sends a type; this one sends none.
  comfytest::RawHttpServer bare([](const comfytest::RawRequest&) { return comfytest::RawReply{200, "RAW", ""}; });
  // Only the port of the bare server's URL is kept, because its own loopback host would be refused
  // by the guard.
  got = fetch("http://cdn.test:" + bare.url().substr(bare.url().rfind(':') + 1) + "/raw");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, "RAW");
  EXPECT_EQ(got->mimeType, "application/octet-stream");

  got = fetch(at("cdn.test", "/empty"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->bytes.empty());

  // Every connection went to the address the guard had checked.
  for (const std::string& d : dialed()) EXPECT_EQ(d, std::string("cdn.test=") + kPublicIP);
  // One connection for each of the four fetches: /a.png twice, /raw and /empty.
  EXPECT_EQ(dialed().size(), 4u);
}

TEST_F(Download, FailedStatusAndProxyIgnored) {
  server_.reply("GET", "/missing", fakes::Reply::text("nope", 404));
  server_.reply("GET", "/ok", fakes::Reply::text("OK"));
  auto got = fetch(at("cdn.test", "/missing"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "下载远程参考素材失败 HTTP 404");

  // A proxy in the environment must not be used: this one does not exist.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  got = fetch(at("cdn.test", "/ok"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, "OK");
}

TEST_F(Download, RedirectsAreCheckedAndCounted) {
  // /hop/N redirects to /hop/N-1 on another public name; /hop/0 answers.
  for (int n = 1; n <= 5; ++n) {
    server_.reply("GET", "/hop/" + std::to_string(n),
                  fakes::Reply::redirect(at("h" + std::to_string(n) + ".test", "/hop/" + std::to_string(n - 1))));
  }
  server_.reply("GET", "/hop/0", fakes::Reply::text("ARRIVED"));

  // Four redirects are the most allowed: hops 4, 3, 2 and 1 redirect, and /hop/0 answers as the
  // fifth request.
  auto got = fetch(at("cdn.test", "/hop/4"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, "ARRIVED");

  server_.clearRequests();
  got = fetch(at("cdn.test", "/hop/5"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("下载远程参考素材失败："));
  EXPECT_TRUE(got.error().message().ends_with("远程参考素材重定向次数过多")) << got.error().message();
  EXPECT_EQ(server_.count("/hop/0"), 0u);
  // The requests are hops 5 to 1. The fifth redirect is refused before it is followed, so /hop/0
  // is never asked for.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(Download, RedirectToForbiddenTargetsFails) {
  struct Case {
    std::string target;
    std::string error;
  };
  const std::string port = std::to_string(server_.port());
  // Each target breaks one rule: a name resolving to a private address, loopback literals in both
  // address families, localhost refused by its name with its own message, credentials in the URL,
  // and a scheme other than HTTP or HTTPS.
  const Case cases[] = {
      {at("private.test", "/x"), "拒绝访问解析到本机或私网的远程参考素材地址"},
      {"http://127.0.0.1:" + port + "/x", "拒绝访问解析到本机或私网的远程参考素材地址"},
      {"http://[::1]:" + port + "/x", "拒绝访问解析到本机或私网的远程参考素材地址"},
      {"http://localhost:" + port + "/x", "拒绝访问本机或私网远程参考素材地址"},
      {"http://user@cdn.test:" + port + "/x", "远程参考素材只允许无凭证的 HTTP/HTTPS 公网地址"},
      {"ftp://cdn.test/x", "远程参考素材只允许无凭证的 HTTP/HTTPS 公网地址"},
  };
  server_.reply("GET", "/x", fakes::Reply::text("SECRET"));
  for (const Case& c : cases) {
    // Each round queues its own redirect for the same path, so /start leads to a different target
    // every time.
    server_.queue("GET", "/start", fakes::Reply::redirect(c.target));
    auto got = fetch(at("cdn.test", "/start"));
    ASSERT_FALSE(got.has_value()) << c.target;
    EXPECT_TRUE(got.error().message().starts_with("下载远程参考素材失败：")) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(c.error)) << c.target << ": " << got.error().message();
  }
  EXPECT_EQ(server_.count("/x"), 0u);
}

TEST_F(Download, ConnectGuardResolvesAgain) {
  // Public when checked, loopback when connecting: refused at the connect
  // step, before anything is sent.
  server_.reply("GET", "/secret", fakes::Reply::text("SECRET"));
  // The second name still resolves to a public address at connect time, but next to a private one.
  // A single forbidden address in the answer is enough to refuse the host.
  for (const char* host : {"rebind.test", "rebind-mixed.test"}) {
    auto got = fetch(at(host, "/secret"));
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_TRUE(got.error().message().starts_with("下载远程参考素材失败：")) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with("拒绝访问解析到本机或私网的远程参考素材地址")) << got.error().message();
  }
  EXPECT_EQ(server_.count("/secret"), 0u);
  // The refusal comes before the dial hook is consulted, so no connection is opened.
  EXPECT_TRUE(dialed().empty());
  // Taken only after dialed() has released the same mutex, which is not recursive.
  std::lock_guard lock(mu_);
  EXPECT_EQ(lookups_["rebind.test"], 2);
}

TEST_F(Download, AddressIsCheckedBeforeAnyRequest) {
  server_.reply("GET", "/x", fakes::Reply::text("SECRET"));
  auto got = fetch(at("private.test", "/x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "拒绝访问解析到本机或私网的远程参考素材地址");  // not wrapped
  got = fetch("http://127.0.0.1:" + std::to_string(server_.port()) + "/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "拒绝访问解析到本机或私网的远程参考素材地址");
  EXPECT_EQ(server_.count("/x"), 0u);
}

TEST_F(Download, SizeLimitIs64MiB) {
  // Declared too large: refused without reading; the body never comes, so
  // reading it would hang until the server stops.
  fakes::Reply declared;
  declared.generatedSize = kMaxReferenceMedia + 1;
  declared.stallGate = server_.gate();
  declared.stallAfter = 0;
  server_.reply("GET", "/declared", declared);

  fakes::Reply exact;
  exact.generatedSize = kMaxReferenceMedia;
  // Chunked encoding declares no total length, so the limit has to be enforced on the bytes as
  // they arrive. Exactly the limit passes and one byte more fails.
  exact.chunked = true;
  exact.fillByte = 'e';
  server_.reply("GET", "/exact", exact);

  fakes::Reply over = exact;
  over.generatedSize = kMaxReferenceMedia + 1;
  server_.reply("GET", "/over", over);

  auto start = std::chrono::steady_clock::now();
  auto got = fetch(at("cdn.test", "/declared"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "远程参考素材超过 64MB");
  // A generous bound: it only has to tell an immediate refusal from waiting on a body that never
  // comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  got = fetch(at("cdn.test", "/exact"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes.size(), kMaxReferenceMedia);

  got = fetch(at("cdn.test", "/over"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "远程参考素材超过 64MB");
}

// A lost lease cancels the execution's context: a download in flight stops
// then, instead of running on to its own 120 s limit.
TEST_F(Download, CancellingTheContextStopsADownloadInFlight) {
  fakes::Reply slow;
  // The body is 1,048,576 bytes but stalls after 1000, so the cancellation arrives in the middle
  // of the transfer.
  slow.generatedSize = 1 << 20;
  slow.stallGate = server_.gate();
  slow.stallAfter = 1000;
  server_.reply("GET", "/slow", slow);
  fakes::Reply held;
  held.gate = server_.gate();
  server_.reply("GET", "/held", held);

  for (const char* path : {"/slow", "/held"}) {
    SCOPED_TRACE(path);
    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
      // Waits until the server has seen the request, so that the cancellation hits a running
      // download and not one yet to start.
      server_.waitFor(path, 1);
      ctx.cancel();
    });
    auto got = fetch(at("cdn.test", path), "", ctx);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(is(got.error(), errCanceled())) << got.error().message();
  }
}

}  // namespace
}  // namespace vantrel

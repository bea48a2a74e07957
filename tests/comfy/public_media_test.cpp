/*
 * Checks the guard that keeps remote reference media away from local and private addresses, and
 * the decoding of media given as data URLs. The address tests go through tables of addresses on
 * both sides of the range borders. The URL tests replace the resolver with a fixture that gives
 * fixed answers, so a host name can be made to resolve to a private address or to nothing. The
 * data URL tests pass JSON items to mediaBytes and compare the bytes, the MIME type or the exact
 * refusal, up to the size limit.
 */
#include "comfy/public_media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

namespace vantrel {
namespace {

using platform::IpAddress;

// The parse result is dereferenced unchecked, so the text has to be a valid address literal.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(IsPrivateIP, RangeTableInBothDirections) {
  const char* privateAddresses[] = {
      "0.0.0.0",       "0.255.255.255",   "10.0.0.0",        "10.1.2.3",       "100.64.0.1",
      "100.127.255.255", "127.0.0.1",     "127.0.0.2",       "169.254.0.1",    "172.16.0.1",
      "172.31.255.255", "192.0.0.1",      "192.0.2.10",      "192.168.1.1",
      "198.18.0.1",    "198.19.0.1",      "198.19.255.255",  "224.0.0.1",      "239.255.255.255",
      "240.0.0.1",     "255.255.255.255", "::",              "::1",            "fc00::1",
      "fdff:ffff::1",  "fe80::1",         "febf::1",         "ff02::1",        "::ffff:192.168.1.1",
      "::ffff:127.0.0.1", "::ffff:0.0.0.0",
      // IPv6 forms that carry a private IPv4 address, and the site-local range.
      "64:ff9b::10.0.0.1", "64:ff9b::127.0.0.1", "64:ff9b::c0a8:101", "64:ff9b:1::8.8.8.8",
      "64:ff9b:1:ffff::1", "2002:a00:1::1", "2002:7f00:1::", "2002:c0a8:101:5::1", "::10.0.0.1",
      "::127.0.0.1", "::192.168.1.1", "::2", "::ffff:0:10.0.0.1", "::ffff:0:127.0.0.1", "fec0::1",
      "feff::1", "192.0.0.1", "192.0.0.255", "192.0.2.10", "192.88.99.1", "2002:c058:6301::1",
      // Teredo (a relay picks the IPv4 host), documentation, benchmarking, discard-only.
      "2001::1", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001:0:ffff:ffff:ffff:ffff:ffff:ffff",
      "2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:2::1", "2001:2:0:ffff::1",
      "100::", "100::ffff:ffff:ffff:ffff",
  };
  for (const char* text : privateAddresses) {
    EXPECT_TRUE(isPrivateIP(ip(text))) << text;
    // The text overload has to agree with the one for parsed addresses, so both are run on the
    // same entry.
    EXPECT_TRUE(isPrivateIP(std::string_view(text))) << text;
  }
  const char* publicAddresses[] = {
      "1.1.1.1",       "8.8.8.8",        "9.255.255.255",   "11.0.0.0",     "100.63.255.255",
      "100.128.0.1",   "126.255.255.255", "128.0.0.1",      "169.253.255.255", "169.255.0.1",
      "172.15.255.255", "172.32.0.1",    "191.255.255.255", "192.1.0.1",    "192.167.255.255",
      "192.169.0.1",   "198.17.255.255", "198.20.0.1",      "223.255.255.255", "2001:4860:4860::8888",
      "fbff::1",       "fe7f::1",        "::ffff:8.8.8.8",
      // Just outside those four ranges.
      "2001:1::1", "2001:2:1::1", "2001:db7:ffff::1", "2001:db9::1", "100:0:0:1::", "ff::1",
      // The same forms around a public IPv4 address, and the allocated
      // space of 192.0.0.0/16 outside its special blocks.
      "64:ff9b::8.8.8.8", "2002:808:808::1", "::8.8.8.8", "::ffff:0:8.8.8.8", "64:ff9b::1:0:0:1",
      "192.0.1.1", "192.0.3.1", "192.0.128.1", "192.0.255.255", "192.88.98.1", "192.88.100.1",
  };
  for (const char* text : publicAddresses) {
    EXPECT_FALSE(isPrivateIP(ip(text))) << text;
    EXPECT_FALSE(isPrivateIP(std::string_view(text))) << text;
  }
}

TEST(IsPrivateIP, EmptyOrUnreadableAddressIsPrivate) {
  // What cannot be read as an address counts as private, so a failed parse leads to a refusal and
  // not to a request.
  EXPECT_TRUE(isPrivateIP(std::string_view("")));
  EXPECT_TRUE(isPrivateIP(std::string_view("not-an-ip")));
  EXPECT_TRUE(isPrivateIP(IpAddress{}));
}

// Maps test names to fixed answers and counts every lookup; other hosts
// (address literals) go to the platform resolver.
class FakeResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function captures this fixture, so it must not stay installed after the fixture is gone;
    // TearDown takes it out.
    setResolverForTesting([this](const std::string& host) -> Result<std::vector<IpAddress>> {
      // Counted before any branch, so failed lookups and those handed on to the platform are
      // included.
      ++lookups;
      if (host == "nowhere.test") return fail("lookup nowhere.test: no such host");
      auto it = names.find(host);
      // A host missing from names goes to the real resolver. That suits the address literals in
      // the tables, but a new test name has to be entered in names, or the result would depend on
      // the machine's DNS.
      if (it == names.end()) return platform::resolveHost(host);
      std::vector<IpAddress> out;
      for (const char* text : it->second) out.push_back(ip(text));
      return out;
    });
  }
  void TearDown() override { setResolverForTesting({}); }

  // The mixed entries list the public address first, so a check that looked at the first answer
  // alone would let them through. empty.test resolves without an error but to no address, unlike
  // nowhere.test, whose lookup fails.
  std::map<std::string, std::vector<const char*>> names{
      {"public.test", {"93.184.216.34"}},
      {"private.test", {"10.0.0.7"}},
      {"mixed.test", {"93.184.216.34", "192.168.0.10"}},
      {"mixed6.test", {"2606:2800:220:1::1", "fd00::1"}},
      {"empty.test", {}},
  };
  std::atomic<int> lookups{0};
};

using AssertPublicRemoteURL = FakeResolver;

TEST_F(AssertPublicRemoteURL, RefusesAndAcceptsAddresses) {
  const std::string credentials = "远程参考素材只允许无凭证的 HTTP/HTTPS 公网地址";
  const std::string local = "拒绝访问本机或私网远程参考素材地址";
  const std::string unresolved = "远程参考素材域名无法解析";
  const std::string privateAddr = "拒绝访问解析到本机或私网的远程参考素材地址";
  struct Case {
    std::string url;
    std::string error;  // "" when allowed, "*" for any refusal
  };
  const Case cases[] = {
      {"http://public.test/a.png", ""},
      {"HTTPS://PUBLIC.test:8443/a?b=1", ""},
      {"http://100.128.0.1/x", ""},
      {"http://192.1.0.1/x", ""},
      {"http://198.20.0.1/x", ""},
      {"http://[2606:2800:220:1::1]/x", ""},
      {"ftp://public.test/a.png", credentials},
      {"file:///etc/passwd", credentials},
      {"gopher://public.test/", credentials},
      {"http://user:pw@public.test/", credentials},
      {"http://user@public.test/", credentials},
      {"http://@public.test/", credentials},
      {"http://:@public.test/", credentials},
      {"not a url", credentials},
      {"", credentials},
      // Refused one way or another (the URL parser may read "path" as the host).
      {"http:///path", "*"},
      {"http://LOCALHOST/", local},
      {"http://localhost:8188/view", local},
      {"http://foo.localhost/", local},
      {"http://printer.local/", local},
      {"http://nowhere.test/", unresolved},
      {"http://empty.test/", unresolved},
      {"http://[::1]/", privateAddr},
      {"http://127.0.0.2/", privateAddr},
      {"http://10.1.2.3/", privateAddr},
      {"http://[::ffff:192.168.1.1]/", privateAddr},
      {"http://100.64.0.1/", privateAddr},
      {"http://192.0.2.10/", privateAddr},
      {"http://198.19.0.1/", privateAddr},
      {"http://0.0.0.0/", privateAddr},
      {"http://private.test/", privateAddr},
      {"http://mixed.test/", privateAddr},
      {"http://mixed6.test/", privateAddr},
  };
  for (const Case& c : cases) {
    Status got = assertPublicRemoteURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    } else {
      // An assertion, because error() below needs a failed result; a URL wrongly let through ends
      // the test at that row.
      ASSERT_FALSE(got.has_value()) << c.url;
      if (c.error != "*") {
        EXPECT_EQ(got.error().message(), c.error) << c.url;
      }
    }
  }
}

TEST_F(AssertPublicRemoteURL, LocalNamesAreRefusedWithoutResolving) {
  for (const char* url : {"http://LOCALHOST/", "http://foo.localhost/", "http://printer.local/"}) {
    EXPECT_FALSE(assertPublicRemoteURL(url).has_value()) << url;
  }
  // No lookup at all shows that these hosts are refused by name alone, so the answer cannot depend
  // on what a resolver says about them.
  EXPECT_EQ(lookups.load(), 0);
}

TEST_F(AssertPublicRemoteURL, NumericHostFormsOfLoopbackAreRefused) {
  // Alternative spellings of 127.0.0.1 must not pass as names.
  for (const char* url : {"http://2130706433/", "http://0x7f.1/", "http://127.1/", "http://[0:0:0:0:0:ffff:7f00:1]/"}) {
    EXPECT_FALSE(assertPublicRemoteURL(url).has_value()) << url;
  }
}

TEST(MediaBytesDataURL, MimeTypeAndBytes) {
  struct Case {
    Json item;
    std::string bytes;
    std::string mime;
  };
  // The item's mimeType wins over its type, and both win over the header of the data URL; a blank
  // mimeType is passed over. With none of them the type is application/octet-stream. In the
  // text/plain row the word "test" is decoded as Base64: the values 45, 30, 44, 45 make the 24
  // bits of B5 EB 2D.
  const Case cases[] = {
      {{{"dataUrl", "data:image/png;base64,QUJD"}}, "ABC", "image/png"},
      {{{"dataUrl", "data:image/png;base64,QUJD"}, {"mimeType", "image/webp"}}, "ABC", "image/webp"},
      {{{"dataUrl", "data:image/png;base64,QUJD"}, {"type", "audio/wav"}}, "ABC", "audio/wav"},
      {{{"dataUrl", "data:image/png;base64,QUJD"}, {"mimeType", "  "}, {"type", "video/mp4"}}, "ABC", "video/mp4"},
      {{{"dataUrl", "data:;base64,QUJD"}}, "ABC", "application/octet-stream"},
      // Without the base64 marker, or with it elsewhere in the header, the
      // payload is Base64 all the same: the web canvas sends such URLs.
      {{{"dataUrl", "data:,QUJD"}}, "ABC", "application/octet-stream"},
      {{{"dataUrl", "data:text/plain,test"}}, "\xB5\xEB\x2D", "text/plain"},
      {{{"dataUrl", "data:image/png,QUJD"}}, "ABC", "image/png"},
      {{{"dataUrl", "data:image/svg+xml;base64;x=1,QUJD"}}, "ABC", "image/svg+xml"},
      {{{"dataUrl", "data:image/png;BASE64,QUJD"}}, "ABC", "image/png"},
      {{{"dataUrl", "data: image/gif ;base64,QQ=="}}, "A", "image/gif"},
      {{{"dataUrl", "  data:image/png;base64,QUI=  "}}, "AB", "image/png"},
      {{{"dataUrl", "data:image/png;base64,QU\r\nJD\nQUJD\r"}}, "ABCABC", "image/png"},
      // Empty payload, or no data URL and no url: nothing, no error.
      {{{"dataUrl", "data:image/png;base64,"}}, "", ""},
      {{{"dataUrl", "DATA:image/png;base64,QUJD"}}, "", ""},
      {{{"dataUrl", "http://public.test/a.png"}}, "", ""},
      {Json::object(), "", ""},
      {{{"url", "  "}}, "", ""},
  };
  for (const Case& c : cases) {
    auto got = mediaBytes(Context::background(), c.item);
    ASSERT_TRUE(got.has_value()) << c.item.dump() << ": " << got.error().message();
    EXPECT_EQ(got->bytes, c.bytes) << c.item.dump();
    // For items without bytes the MIME type is not compared, so the empty mime in those rows
    // promises nothing.
    if (!c.bytes.empty()) {
      EXPECT_EQ(got->mimeType, c.mime) << c.item.dump();
    }
  }
}

TEST(MediaBytesDataURL, RefusesMalformedData) {
  const std::string invalid = "参考素材 data URL 编码无效";
  struct Case {
    std::string dataUrl;
    std::string error;
  };
  // Two messages are told apart: without a comma there is no payload and the format is at fault;
  // with one, the payload is at fault. Line breaks are skipped, as the test above shows, but
  // spaces and tabs are errors, and padding has to be complete and at the very end.
  const Case cases[] = {
      {"data:image/png;base64", "参考素材 data URL 格式无效"},
      {"data:QUJD", "参考素材 data URL 格式无效"},
      {"data:image/png;base64,QUJ", invalid},       // missing padding
      {"data:image/png;base64,QQ", invalid},        // missing padding
      {"data:image/png;base64,QQ=", invalid},       // half the padding
      {"data:image/png;base64,Q===", invalid},      // too much padding
      {"data:image/png;base64,QUJD!", invalid},     // bad character
      {"data:image/png;base64,QU JD", invalid},     // spaces are not skipped
      {"data:image/png;base64,QU\tJD", invalid},
      {"data:image/png;base64,QU=D", invalid},      // padding inside
      {"data:image/png;base64,QQ==QUJD", invalid},  // data after padding
      {"data:image/png;base64,QUJD====", invalid},
      {"data:image/png;base64,QUJD-_", invalid},    // URL alphabet
      {"data:image/png;base64,QUJ\xC3\xA4", invalid},
      // No marker: still Base64, so percent escapes are invalid.
      {"data:text/plain,a%20b", invalid},
      {"data:,QUJ", invalid},
  };
  for (const Case& c : cases) {
    auto got = mediaBytes(Context::background(), Json{{"dataUrl", c.dataUrl}});
    ASSERT_FALSE(got.has_value()) << c.dataUrl;
    EXPECT_EQ(got.error().message(), c.error) << c.dataUrl;
  }
}

TEST(MediaBytesDataURL, SizeLimitIs64MiB) {
  // 67108864 = 3 * 22369621 + 1; every "AAAA" quad is three zero bytes.
  const std::string quads(4 * 22369621, 'A');
  {
    // "AA==" adds one byte and reaches the limit exactly, which is still allowed. The block frees
    // this large result before the next one is built.
    auto got = mediaBytes(Context::background(), Json{{"dataUrl", "data:image/png;base64," + quads + "AA=="}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->bytes.size(), kMaxReferenceMedia);
  }
  // "AAA=" adds two bytes, one too many. The text is as long as the accepted one, 89478488
  // characters, so its length alone cannot tell them apart; the padding or the decoded size has
  // to.
  auto got = mediaBytes(Context::background(), Json{{"dataUrl", "data:image/png;base64," + quads + "AAA="}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "参考素材超过 64MB");

  // The encoded length is judged before decoding: text too long for any
  // 64 MiB payload is refused as too large even though it would not decode.
  auto tooLong = mediaBytes(Context::background(), Json{{"dataUrl", "data:image/png;base64," + quads + "AAAA!"}});
  ASSERT_FALSE(tooLong.has_value());
  // The text is 89478489 characters, one more than the longest allowed payload needs. The stray
  // "!" would otherwise give the message about invalid encoding, so this message shows which check
  // came first.
  EXPECT_EQ(tooLong.error().message(), "参考素材超过 64MB");

  // Without the marker the same limits hold, the text's one included.
  auto unmarked = mediaBytes(Context::background(), Json{{"dataUrl", "data:image/png," + quads + "AAA="}});
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_EQ(unmarked.error().message(), "参考素材超过 64MB");
  // Here the header is empty as well, and the length is still judged before the bad character.
  auto unmarkedLong = mediaBytes(Context::background(), Json{{"dataUrl", "data:," + quads + "AAAA!"}});
  ASSERT_FALSE(unmarkedLong.has_value());
  EXPECT_EQ(unmarkedLong.error().message(), "参考素材超过 64MB");
}

}  // namespace
}  // namespace vantrel

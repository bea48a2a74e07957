// Address literals decide what the public-address guard lets through, so
// every platform must read and print the same text the same way.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/net.h"

namespace vantrel::platform {
namespace {

TEST(IpAddressParse, AcceptsOnlyStrictLiterals) {
  struct Case {
    // The null string has no row here: the nearest case is the empty string, which must be refused
    // like other text that is not a literal.
    const char* text;
    const char* printed;  // nullptr: not a literal
    // Only read for accepted rows, because the loop moves on before comparing it when printed is
    // null.
    bool v6;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"10.0.0.255", "10.0.0.255", false},
      {"01.2.3.4", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"0x7f.0.0.1", nullptr, false},
      {"127.1", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"1.2.3.4.", nullptr, false},
      {"1.2.3.4:80", nullptr, false},
      {"", nullptr, false},
      {"localhost", nullptr, false},
      {"::", "::", true},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"1::", "1::", true},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", true},
      {"1:0:0:0:2:0:0:3", "1::2:0:0:3", true},
      {"2001:DB8::1:0:0:1", "2001:db8::1:0:0:1", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
      {"0:0:0:0:0:ffff:0:1", "::ffff:0.0.0.1", true},
      {"::1.2.3.4", "::1.2.3.4", true},
      {"::2:1", "::0.2.0.1", true},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", true},
      {"::5efe:1.2.3.4", "::5efe:102:304", true},
      {"::ffff:01.2.3.4", nullptr, false},
      {"1::2::3", nullptr, false},
      {"1:2:3:4:5:6:7:8::", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"1:2:3:4:5:6:7", nullptr, false},
      {"12345::", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"[::1]", nullptr, false},
      {":1::", nullptr, false},
      {":::", nullptr, false},
      {"1:", nullptr, false},
      {"g::1", nullptr, false},
  };
  for (const Case& c : cases) {
    auto ip = IpAddress::parse(c.text);
    if (!c.printed) {
      // The streamed text is evaluated only when the expectation fails, so a correctly refused
      // literal never has its empty result dereferenced.
      EXPECT_FALSE(ip) << c.text << " read as " << ip->toString();
      continue;
    }
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->v6, c.v6) << c.text;
    EXPECT_EQ(ip->toString(), c.printed) << c.text;
    // What is printed must read back as the same address, which also covers rows whose printed
    // form differs from the input.
    EXPECT_EQ(IpAddress::parse(ip->toString()), ip) << c.text;
  }
}

TEST(IpAddressParse, MappedAddressesUnmap) {
  auto mapped = IpAddress::parse("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  auto v4 = mapped->unmapV4();
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, *IpAddress::parse("127.0.0.1"));
  // Only the ::ffff: prefix marks a mapped address. The same four bytes after a bare "::" do not
  // unmap, and neither does an address that is already v4.
  EXPECT_FALSE(IpAddress::parse("::1.2.3.4")->unmapV4());
  EXPECT_FALSE(IpAddress::parse("1.2.3.4")->unmapV4());
}

TEST(ResolveHost, LiteralsAndLocalhost) {
  auto literal = resolveHost("192.0.2.7");
  ASSERT_TRUE(literal);
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ((*literal)[0].toString(), "192.0.2.7");

  auto local = resolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  bool loopback = std::any_of(local->begin(), local->end(), [](const IpAddress& ip) {
    return ip.toString() == "::1" || (!ip.v6 && ip.bytes[0] == 127);
  });
  EXPECT_TRUE(loopback);
  for (size_t i = 0; i < local->size(); ++i) {
    for (size_t j = i + 1; j < local->size(); ++j) EXPECT_NE((*local)[i], (*local)[j]) << "duplicates are dropped";
  }
}

}  // namespace
}  // namespace vantrel::platform

#include "http/loopback.h"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

// The two tests agree on everything but subdomains of localhost, which skip
// the proxy but are no trusted browser origin.
TEST(LoopbackHosts, ProxyBypassAndTrustedOrigins) {
  struct Case {
    const char* host;
    bool skipsProxy;
    bool trustedOrigin;
  };
  const Case cases[] = {
      {"localhost", true, true},
      {"LOCALHOST", true, true},
      {"127.0.0.1", true, true},
      {"127.255.255.254", true, true},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.2", true, true},
      {"a.localhost", true, false},
      {"A.LocalHost", true, false},
      {"", false, false},
      {"localhost.", false, false},
      {"128.0.0.1", false, false},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"::2", false, false},
      {"[::1]", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"127.1", false, false},
      {"example.com", false, false},
      {"localhost.example.com", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostSkipsProxy(c.host), c.skipsProxy) << c.host;
    EXPECT_EQ(originHostIsLoopback(c.host), c.trustedOrigin) << c.host;
  }
}

}  // namespace
}  // namespace vantrel::http

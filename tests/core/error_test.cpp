/*
 * Checks that an error keeps its identity and its typed detail when it is wrapped or joined, and
 * how the messages are put together: wraps with a full-width colon, joins with a line break.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

struct HttpStatus {
  int status;
};

TEST(Error, IsAndAsThroughWrapsAndJoins) {
  static const Error sentinel("Bridge 租约已到期");
  Error typed = Error::withDetail(HttpStatus{409}, "conflict");
  Error twice = wrap("外层", wrap("内层", sentinel));
  EXPECT_EQ(twice.message(), "外层：内层：Bridge 租约已到期");
  EXPECT_TRUE(is(twice, sentinel));
  EXPECT_FALSE(is(twice, Error("Bridge 租约已到期")));  // same text, other identity
  // The sentinel carries no detail, so the lookup gives null instead of failing.
  EXPECT_EQ(as<HttpStatus>(twice), nullptr);

  Error joined = join({sentinel, wrap("续期", typed)});
  EXPECT_EQ(joined.message(), "Bridge 租约已到期\n续期：conflict");
  EXPECT_TRUE(is(joined, sentinel));
  // The search goes through the outer wrap, into the join and through the second member's own
  // wrap.
  ASSERT_NE(as<HttpStatus>(wrap("outer", joined)), nullptr);
  EXPECT_EQ(as<HttpStatus>(wrap("outer", joined))->status, 409);
}

TEST(Error, NotFoundIsRecognisedInsideWraps) {
  Error missing = Error::fromCode(std::make_error_code(std::errc::no_such_file_or_directory), "open x: missing");
  EXPECT_TRUE(isNotFound(wrap("读取失败", missing)));
  EXPECT_FALSE(isNotFound(Error::fromCode(std::make_error_code(std::errc::permission_denied), "denied")));
  EXPECT_FALSE(isNotFound(Error("plain")));
}

TEST(Error, JoinOfOneIsThatError) {
  Error only("only");
  EXPECT_TRUE(join({only}).sameAs(only));
}

}  // namespace
}  // namespace vantrel

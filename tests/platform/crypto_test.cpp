// SHA-256 names every record file and the store directory, so a wrong digest
// on one platform would lose the records of the other; the vectors are the
// standard ones.
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto.h"

namespace vantrel::platform {
namespace {

// Checks the crypto helpers by their results alone: random values for length, alphabet and
// repeats, digests and hex text against fixed strings. The tests share no state. Where values must
// differ, they go into a set whose size has to equal the number of draws, so a single repeat makes
// it smaller.
TEST(Random, RandomIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = randomID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The 56-byte text no longer fits one 64-byte block with its padding, so it takes a second one;
  // the million bytes run through many blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"用户", "0d0e1a86b3aa787709b00329fcd32b5baf036c87067c8d6c27a466675cb6b355"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.substr(0, 20);
  }
}

TEST(RandomBytes, LengthAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto bytes = randomBytes(16);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 16u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Zero is a valid length and gives an empty string, not an error.
  auto none = randomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(HexEncode, LowerCaseHighNibbleFirst) {
  // The explicit length is needed because the literal starts with a NUL byte and would otherwise
  // become an empty string.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
  EXPECT_EQ(hexEncode(""), "");
}

}  // namespace
}  // namespace vantrel::platform

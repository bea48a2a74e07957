#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/crypto.h"

namespace vantrel::platform {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only as 1; both 0 and -1 mean failure.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("crypto/rand: random source failed");
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // The buffer fits the largest digest; len is 32 here, giving 64 digits.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace vantrel::platform

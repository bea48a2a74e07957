#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/format.h"
#include "platform/crypto.h"

namespace vantrel::platform {

namespace {

bool ok(NTSTATUS status) { return status >= 0; }

// One SHA-256 provider for the process, opened on first use. Windows lets
// several threads hash with one provider handle at once, each with its own
// hash object. (Newer SDKs offer a ready-made pseudo-handle; mingw-w64's
// headers do not have it yet.)
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!ok(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

BCRYPT_ALG_HANDLE sha1Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!ok(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

// The digest of `data` with `provider`, or nothing when the system refuses.
bool digestWith(BCRYPT_ALG_HANDLE provider, std::string_view data, unsigned char* digest, ULONG size) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = provider && ok(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  while (done && !data.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    done = ok(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0));
    data.remove_prefix(chunk);
  }
  done = done && ok(::BCryptFinishHash(hash, digest, size, 0));
  if (hash) ::BCryptDestroyHash(hash);
  return done;
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<PUCHAR>(out.data());
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(status)) return fail(vantrel::format("BCryptGenRandom: status 0x{:08x}", static_cast<unsigned long>(status)));
    p += chunk;
    n -= chunk;
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  // Hashing cannot fail once the provider is open; if the system refuses
  // SHA-256 altogether, nothing of the store can work, so fail loudly.
  BCRYPT_ALG_HANDLE provider = sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool done = provider && ok(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  while (done && !data.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    done = ok(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0));
    data.remove_prefix(chunk);
  }
  done = done && ok(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash) ::BCryptDestroyHash(hash);
  if (!done) std::abort();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string sha1(std::string_view data) {
  unsigned char digest[20];
  // An empty digest fails the handshake check that uses it.
  if (!digestWith(sha1Provider(), data, digest, sizeof digest)) return {};
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace vantrel::platform

// Fuzz target: the local output server's handling of one request. The
// input holds, one per line: the method, the path, the Origin header and
// the Host header; the rest is the body. The output index holds one
// record, and ComfyUI's address is a closed loopback port, so a relay that
// gets that far fails fast without leaving the machine.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "comfy/endpoint.h"
#include "core/context.h"
#include "fuzz_main.h"
#include "http/loopback.h"
#include "outputserver/serve.h"
#include "store/store.h"

namespace {

using namespace vantrel;

const StoreKey kOptions{"https://bridge.example:8443/api", "fuzz-token", "http://127.0.0.1:9"};

// The one indexed output, as collection would have written it.
const std::string kIndexedId = "0123456789abcdef0123456789abcdef";

class FixedBody final : public RequestBody {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> read(std::size_t keep) override { return bytes_.substr(0, keep); }

 private:
  std::string bytes_;
};

RecoveryStore& store() {
  static std::unique_ptr<RecoveryStore> opened = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto s = RecoveryStore::openAt(pattern, kOptions);
    if (!s) std::abort();
    if (!(*s)->saveLocalOutput(kIndexedId, "a.png", "", "output")) std::abort();
    return std::move(*s);
  }();
  return *opened;
}

std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  httplib::Request request;
  request.method = std::string(nextLine(rest));
  request.path = std::string(nextLine(rest));
  std::string origin(nextLine(rest));
  std::string host(nextLine(rest));
  if (!origin.empty()) request.headers.emplace("Origin", origin);
  if (!host.empty()) request.headers.emplace("Host", host);

  const bool allowed = localOutputOriginAllowed(origin, kOptions.server);
  // Only http and https origins can be allowed (the scheme in any case).
  std::string scheme = origin.substr(0, origin.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (allowed && scheme != "http" && scheme != "https") std::abort();
  (void)http::originHostIsLoopback(host);
  (void)http::hostSkipsProxy(host);

  httplib::Response response;
  FixedBody body{std::string(rest)};
  static UploadSlots uploads(2);
  // Nothing listens at ComfyUI's address: relays fail at once.
  static ComfyEndpoint comfy(kOptions.comfy);
  serveLocalOutput(response, request, store(), comfy, kOptions.server, body, Context::background(), uploads);
  if (response.status != -1 && (response.status < 100 || response.status > 599)) std::abort();
  return 0;
}

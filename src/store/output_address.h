// Where the local output server listens, and so the one place an output's
// URL is made: the result body, the console line and the status page name
// outputs by it.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The path below which the output server answers an output by its local id.
inline constexpr std::string_view kOutputsPath = "/outputs/";

struct OutputServerAddress {
  std::string host = "127.0.0.1";
  int port = 8189;  // 0 picks a free port (tests)

  // "http://127.0.0.1:8189".
  std::string origin() const { return "http://" + host + ":" + std::to_string(port); }
  // The output's path on the server: "/outputs/<id>".
  static std::string outputPath(std::string_view localId) { return std::string(kOutputsPath) + std::string(localId); }
  // Its URL: "http://127.0.0.1:8189/outputs/<id>".
  std::string outputURL(std::string_view localId) const { return origin() + outputPath(localId); }
};

}  // namespace vantrel

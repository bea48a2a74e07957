// The body of a request to a cpp-httplib server exactly as it came.
#pragma once

#include <httplib.h>

#include <string>

namespace vantrel::testing {

// Reads the body through the handler's content reader. The library files
// the parts of a multipart form away and leaves the body empty; with the
// form's type hidden while reading it hands over the bytes instead. `req`
// must be the server's own request object (the header is put back).
inline std::string readRawBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  const bool typed = req.has_header("Content-Type");
  const std::string type = req.get_header_value("Content-Type");
  headers.erase("Content-Type");
  std::string raw;
  reader([&](const char* data, std::size_t n) {
    raw.append(data, n);
    return true;
  });
  if (typed) headers.emplace("Content-Type", type);
  return raw;
}

}  // namespace vantrel::testing

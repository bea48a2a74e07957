// The multipart/form-data body of an upload to ComfyUI.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::http {

// A multipart/form-data body with one file part.
struct MultipartBody {
  std::string contentType;  // multipart/form-data; boundary=...
  std::string body;
};
// The part's headers are, in order: Content-Disposition
// "form-data; filename=NAME; name=FIELD" (values quoted only when they hold
// characters outside RFC 2045 tokens) and Content-Type `mimeType` as given.
MultipartBody buildMultipartFile(std::string_view field, std::string_view filename, std::string_view mimeType,
                                 std::string_view bytes);
// The same form built around `bytes` in its own buffer: a large upload is
// not copied (when the buffer has room for the part's framing, about
// kMultipartFraming bytes beyond the file, nothing is allocated either).
MultipartBody frameMultipartFile(std::string_view field, std::string_view filename, std::string_view mimeType,
                                 std::string&& bytes);
inline constexpr std::size_t kMultipartFraming = 4096;

}  // namespace vantrel::http

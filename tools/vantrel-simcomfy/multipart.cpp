/*
 * Reads a multipart/form-data upload in two steps that the caller joins: the boundary is taken
 * from the content type, then used to cut the raw body into parts. Both steps read header
 * parameters through one lenient parser, which lower-cases parameter names and keeps the case of
 * values. A body that breaks off midway gives an error, not the parts read so far. No state is
 * kept between calls.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"

namespace vantrel::simcomfy {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Parameters of a header value after its first ";": name=value or
// name="quoted \" value".
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = lower(trimSpace(value.substr(i, eq - i)));
    std::string text;
    size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      // A backslash is dropped and the character after it kept, so \" does not end the value.
      // Without a closing quote the value runs to the end.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        text.push_back(value[j]);
      }
      // Searching from the closing quote keeps a ";" inside the quotes from starting a new
      // parameter.
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      text = trimSpace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(text));
  }
  return params;
}

// The first match wins, and a missing parameter looks the same as an empty one. The name must be
// given in lower case.
std::string param(std::string_view headerValue, std::string_view name) {
  for (auto& [key, value] : headerParams(headerValue)) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  // Only this test ignores case; the boundary is taken from the original text because it must
  // match the body exactly.
  if (!lower(contentType).starts_with("multipart/form-data")) return std::nullopt;
  std::string boundary = param(contentType, "boundary");
  if (boundary.empty()) return std::nullopt;
  return boundary;
}

Result<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view boundary) {
  std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return fail("multipart body without its boundary");
  std::vector<FormPart> parts;
  for (;;) {
    // Each turn starts with at on the dashes of a delimiter.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;  // closing delimiter
    if (body.substr(at, 2) == "\r\n") at += 2;
    size_t headerEnd = body.find("\r\n\r\n", at);
    if (headerEnd == std::string_view::npos) return fail("multipart part without header end");
    FormPart part;
    std::string_view headers = body.substr(at, headerEnd - at);
    size_t line = 0;
    while (line <= headers.size()) {
      size_t end = headers.find("\r\n", line);
      std::string_view text = headers.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
      size_t colon = text.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(trimSpace(text.substr(0, colon)));
        std::string_view value = text.substr(colon + 1);
        if (name == "content-disposition") {
          part.name = param(value, "name");
          part.filename = param(value, "filename");
        } else if (name == "content-type") {
          part.contentType = trimSpace(value);
        }
      }
      if (end == std::string_view::npos) break;
      line = end + 2;
    }
    size_t dataStart = headerEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data;
    // next + 2 then skips it.
    size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return fail("multipart part without closing boundary");
    part.data = std::string(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    at = next + 2;
  }
  return parts;
}

}  // namespace vantrel::simcomfy

/*
 * Wraps one file's bytes in a multipart form. multipartFraming makes the content type and the text
 * on either side of the file from a single boundary, so the three must be used together. The two
 * public functions differ only in how they join the pieces: one copies the file into a new string,
 * the other takes over the caller's string and builds around it.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "core/json.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace vantrel::http {

namespace {

// The unsigned parameter matters: where char is signed, bytes from 0x80 up would be negative and
// pass as ASCII.
bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// One "; key=value" parameter: a token as it is, other ASCII quoted, and
// non-ASCII in the RFC 2231 form.
void appendParameter(std::string& out, std::string_view key, std::string_view value) {
  out += "; ";
  if (!isASCII(value)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.append(key);
    out += "*=utf-8''";
    for (unsigned char c : value) {
      // Works byte by byte on the encoded text: "é b" in UTF-8 becomes %C3%A9%20b, while plain
      // letters and digits stay readable.
      if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return;
  }
  out.append(key);
  out.push_back('=');
  if (isToken(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    // Inside quotes only the quote and the backslash need escaping: a"b is written as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

namespace {

// The text before and after the file's bytes.
struct MultipartFraming {
  std::string contentType;
  std::string head;
  std::string tail;
};

MultipartFraming multipartFraming(std::string_view field, std::string_view filename, std::string_view mimeType) {
  // Cut to 60 characters, within the 70 that MIME allows for a boundary.
  std::string boundary = (platform::randomID() + platform::randomID()).substr(0, 60);
  std::string disposition = "form-data";
  appendParameter(disposition, "filename", filename);
  appendParameter(disposition, "name", field);

  MultipartFraming out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  out.head = "--" + boundary + "\r\n";
  out.head += "Content-Disposition: " + disposition + "\r\n";
  out.head += "Content-Type: ";
  out.head.append(mimeType);
  out.head += "\r\n\r\n";
  // The leading CRLF belongs to the delimiter, not to the file, so the receiver gets the bytes
  // without an added line end.
  out.tail = "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace

MultipartBody buildMultipartFile(std::string_view field, std::string_view filename, std::string_view mimeType,
                                 std::string_view bytes) {
  MultipartFraming framing = multipartFraming(field, filename, mimeType);
  MultipartBody out;
  out.contentType = std::move(framing.contentType);
  // Reserving the exact total keeps the three appends from reallocating.
  out.body.reserve(framing.head.size() + bytes.size() + framing.tail.size());
  out.body += framing.head;
  out.body.append(bytes);
  out.body += framing.tail;
  return out;
}

MultipartBody frameMultipartFile(std::string_view field, std::string_view filename, std::string_view mimeType,
                                 std::string&& bytes) {
  MultipartFraming framing = multipartFraming(field, filename, mimeType);
  MultipartBody out;
  out.contentType = std::move(framing.contentType);
  out.body = std::move(bytes);
  // Inserting at the front shifts the file's bytes along inside the buffer; it reallocates only if
  // the capacity is too small.
  out.body.insert(0, framing.head);
  out.body += framing.tail;
  return out;
}

}  // namespace vantrel::http

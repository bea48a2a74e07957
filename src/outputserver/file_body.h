// Answers from a local copy of an output, with the headers ComfyUI's /view
// gave for it, and the way its bytes reach the browser.
//
// The connection's stream (guarded_server.cpp) sends a stretch of a file
// itself when the body's provider hands it the marker below instead of
// bytes: the provider and the stream run on the connection's thread, one
// after the other, so the stretch is passed in a thread-local slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "platform/file_io.h"
#include "store/output_copies.h"

namespace vantrel::outputserver {

struct FileStretch {
  const platform::ReadOnlyFile* file = nullptr;
  std::uint64_t offset = 0;
};

// While alive, this thread's connection sends file stretches itself.
class ConnectionSendsFiles {
 public:
  ConnectionSendsFiles();
  ~ConnectionSendsFiles();
  ConnectionSendsFiles(const ConnectionSendsFiles&) = delete;
  ConnectionSendsFiles& operator=(const ConnectionSendsFiles&) = delete;
};

// The stretch a write of `data` stands for, taken from this thread's slot;
// none when `data` holds bytes.
std::optional<FileStretch> takeFileStretch(const char* data);

// The answer to GET or HEAD of a copied output, as ComfyUI's /view gives it:
// status 200 with the whole file, or 206 for one satisfiable byte range
// (`Range`, unless an `If-Range` names another ETag or date), 416 for a
// range outside the file; Accept-Ranges, Content-Disposition, Content-Type
// (`fallbackType` when ComfyUI gave none), ETag, Last-Modified and the
// length as ComfyUI sent them.
void answerFromCopy(httplib::Response& res, const httplib::Request& req, OutputCopy copy,
                    const std::string& fallbackType);

}  // namespace vantrel::outputserver

// The simulated ComfyUI's memory and behaviour: prompt validation against a
// few core node classes, a one-at-a-time run queue whose runs take a set
// time, history entries in ComfyUI's shape, PNG outputs whose colours come
// from the prompt text, uploaded input files and /view of any stored file.
//
// For tests it counts every prompt submission by the prompt's content (the
// client id differs on every submission and is not part of the content),
// so a prompt that reached it twice shows up as a duplicate.
//
// A prompt whose positive text contains "[fail]" ends with an execution
// error instead of outputs, to show failure handling.
//
// With an output file set, every saved image is that file's bytes, read
// from disk when /view asks for it, so benchmarks can relay files far
// larger than memory.
//
// Thread-safety: all members may be called from any thread; one mutex
// guards the state and is never held while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "multipart.h"

namespace vantrel::simcomfy {

struct StoredFile {
  std::string bytes;
  // When set, the bytes are this file's on disk, `size` of them.
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string contentType;
  std::string etag;          // quoted, as sent in the ETag header
  std::string lastModified;  // HTTP date
};

struct Reply {
  int status = 200;
  Json body;
};

// One message of ComfyUI's event stream for the client `clientId`: JSON
// ({"type", "data"}) when `binary` is empty, else a binary preview frame.
struct StreamMessage {
  std::string clientId;
  std::string text;
  std::string binary;
};

class SimComfy {
 public:
  explicit SimComfy(std::chrono::milliseconds runTime);
  // Saved images become this file (see above); its size is read once here.
  Result<void> setOutputFile(const std::filesystem::path& path);

  Json systemStats() const;
  Json objectInfo() const;

  // POST /prompt with its raw body.
  Reply submit(const std::string& body);
  // GET /prompt: the queue's size, as ComfyUI reports it.
  Json queueInfo();
  // GET /queue: {"queue_running": [...], "queue_pending": [...]}, one entry
  // [number, prompt_id, prompt, extra_data, outputs_to_execute] per prompt
  // not yet finished.
  Json queue();
  // GET /history/{id}: {} until the prompt has finished, then {id: entry}.
  Json history(const std::string& promptId);
  // GET /history: every finished entry.
  Json historyAll();

  // POST /upload/image with the parts of its form.
  Reply upload(const std::vector<FormPart>& parts);
  // A stored file by ComfyUI's three coordinates, or nothing.
  std::shared_ptr<const StoredFile> find(const std::string& filename, const std::string& subfolder,
                                         const std::string& type);

  // The event stream's messages due since the last call, in ComfyUI's
  // shapes: execution_start and execution_cached when a prompt starts,
  // executing for its first output node, ten progress steps spread over
  // its run, each with a 64 px preview (type 4 with metadata when
  // `previewMetadata` says the client asked for it, else type 1), then
  // executed and execution_success (execution_error for a failing prompt).
  std::vector<StreamMessage> streamMessages(const std::function<bool(const std::string&)>& previewMetadata);

  // Operator views: submissions with their content counts (and when the
  // history first showed each finished one), uploads, and the run time,
  // which can be changed while running.
  Json prompts();
  Json uploads() const;
  Json config() const;
  void setRunTime(std::chrono::milliseconds runTime);

 private:
  using Clock = std::chrono::steady_clock;

  struct Prompt {
    std::string id;
    int number = 0;
    std::string clientId;
    std::string contentHash;
    std::string positiveText;
    Json prompt;
    std::vector<std::string> outputNodes;
    std::chrono::system_clock::time_point submittedAt;
    Clock::time_point queuedAt;
    Clock::time_point doneAt;
    std::optional<std::chrono::system_clock::time_point> historyShownAt;
    bool done = false;
    bool failed = false;
    Json entry;  // the history entry once done
    bool startSent = false;
    int stepsSent = 0;
    bool endSent = false;
  };

  void finishDue();
  void complete(Prompt& p);
  Json saveImages(const Prompt& p, const std::string& nodeId);
  void store(const std::string& type, const std::string& subfolder, const std::string& filename,
             std::string bytes);
  bool exists(const std::string& type, const std::string& subfolder, const std::string& filename) const;
  std::vector<std::string> inputImages() const;

  mutable std::mutex mu_;
  std::chrono::milliseconds runTime_;
  std::vector<Prompt> prompts_;
  int rejected_ = 0;
  // ComfyUI's prompt counter: every JSON body takes a number, accepted or not.
  int nextNumber_ = 0;
  Clock::time_point lastDoneAt_{};
  std::map<std::string, int> counters_;  // next file number per output prefix
  std::map<std::string, std::shared_ptr<const StoredFile>> files_;
  std::vector<Json> uploads_;
  std::shared_ptr<const StoredFile> outputFile_;
};

// The MIME type ComfyUI's /view would send for a file name.
std::string mimeForFile(const std::string& filename);

}  // namespace vantrel::simcomfy

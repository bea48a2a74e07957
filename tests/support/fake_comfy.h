// A fake ComfyUI on a FakeServer, for tests of everything that talks to
// ComfyUI: prompt submission and history waits, reference uploads, the
// heartbeat probe, workflow loading and the local output server's relay.
//
// Default behaviour, each part replaceable:
// - GET /system_stats answers 200 {} (setOnline(false): 500).
// - GET /object_info answers the object given to setObjectInfo ({} unless
//   set).
// - POST /prompt records the decoded body and answers
//   {"prompt_id": ID, "number": N, "node_errors": {}}. Like current
//   ComfyUI, ID is the body's `prompt_id` when it has one (unless
//   setIgnorePromptId(true) makes it behave like an older ComfyUI); else
//   "prompt-1", "prompt-2", ... unless setPromptIds() gave others. A body
//   that is not a JSON object with an object `prompt` gets 400 and is not
//   recorded as a prompt. An accepted prompt is in the queue (below).
// - GET /history/{id} answers from the prompt's script (scriptHistory):
//   the entries in order, one per query, the last one repeated. A script
//   entry that is null stands for "not in history yet" and answers {};
//   any other entry answers {id: entry}, and the prompt leaves the queue.
//   A prompt without a script answers {}.
// - GET /queue answers {"queue_running": [...], "queue_pending": []} in
//   ComfyUI's form: one entry [number, prompt_id, prompt, extra_data,
//   outputs_to_execute] per queued prompt (see addToQueue).
// - restart() forgets queue and history, as a restarted ComfyUI does.
// - GET /ws?clientId=ID upgrades to ComfyUI's event stream: it sends
//   {"type": "status", "data": {"status": {...}, "sid": ID}} first, as
//   ComfyUI does, and afterwards what emit() and emitPreview() send to ID.
//   The client's first message, when it is ComfyUI's feature_flags, is
//   recorded (streamFlags) and answered with the server's flags.
//   setStreamAvailable(false) answers the upgrade with 404, as an older
//   ComfyUI or a proxy without websockets does.
// - POST /upload/image reads the multipart form, records every part and
//   answers {"name": N, "subfolder": "", "type": "input"}, where N is the
//   `image` part's file name (or what setUploadNamer's function makes of
//   it). A form without an `image` part gets 400.
// - GET /view?filename=&subfolder=&type= (type "output" when absent)
//   serves the files added with addFile: 200 with the whole body, or 206
//   with Content-Range for a request with a Range header (416 when it
//   cannot be satisfied); Accept-Ranges, Content-Disposition,
//   Content-Length, Content-Type, ETag and Last-Modified on every answer.
// - GET /api/userdata?dir=workflows&recurse=true&full_info=true lists the
//   workflows added with saveWorkflow as [{path, size, modified, created}]
//   (404 "Directory not found" before the first), and GET
//   /api/userdata/workflows%2F<path> serves one (404 when absent), as
//   ComfyUI's user manager does.
//   If-Range is recorded but not honoured: the HTTP layer below always
//   applies a Range. Unknown files get 404.
//
// Hooks, for tests that act at a moment of a prompt's life (a crash test
// kills the worker there): setPromptHook runs for an accepted prompt and
// setHistoryHook for every history answer, after the answer is decided and
// before it leaves, on the serving thread and without the fake's lock, so
// they may call the fake.
// One-shot replies queued on server() for a path take precedence over all
// of this (server().queue("POST", "/prompt", Reply::json("{}", 500))), and
// server() records every request.
//
// Thread-safety: all members may be called from any thread while the code
// under test runs. The destructor stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "fake_server.h"

namespace vantrel::testing {

// One part of a multipart form as it arrived.
struct FormPart {
  std::string headers;             // the raw header block, CRLF-separated, without the blank line
  std::string contentDisposition;  // value of the Content-Disposition header
  std::string contentType;         // value of the Content-Type header ("" when absent)
  bool hasContentType = false;
  std::string name;                // the `name` parameter
  std::string filename;            // the `filename` parameter
  std::string bytes;
};

// Splits a multipart/form-data body by the boundary of `contentType`.
// Fails (returns false) for a body that does not follow the format.
bool parseMultipart(std::string_view contentType, std::string_view body, std::vector<FormPart>& parts);

// One accepted upload: the parts of its form, the `image` part first.
struct ComfyUpload {
  std::vector<FormPart> parts;
  std::string storedName;  // the name answered
  const FormPart& image() const { return parts.front(); }
};

class FakeComfy {
 public:
  FakeComfy();
  ~FakeComfy();
  FakeComfy(const FakeComfy&) = delete;
  FakeComfy& operator=(const FakeComfy&) = delete;

  FakeServer& server() { return *server_; }
  // "http://127.0.0.1:PORT", the ComfyUI base address.
  std::string url() const { return server_->url(); }

  void setOnline(bool online);
  void setObjectInfo(Json info);

  // Prompt ids handed out by the next submissions, in order; afterwards the
  // numbering continues.
  void setPromptIds(std::vector<std::string> ids);
  // Decoded bodies of the accepted /prompt requests, in order.
  std::vector<Json> prompts() const;

  // The answers for one prompt's history queries (see above).
  void scriptHistory(const std::string& promptId, std::vector<Json> entries);
  // `pendingTimes` "not yet" answers, then `entry` for good.
  void historyAfter(const std::string& promptId, int pendingTimes, Json entry);
  // Number of /history queries for the prompt so far.
  std::size_t historyQueries(const std::string& promptId) const;

  // Submissions take the body's prompt_id (false, the default) or not.
  void setIgnorePromptId(bool ignore);
  // Puts a prompt id into the queue, or takes it out.
  void addToQueue(const std::string& promptId);
  void removeFromQueue(const std::string& promptId);
  // The prompt ids in the queue, and the one running (the first; "" when
  // the queue is empty).
  std::set<std::string> queued() const;
  std::string running() const;
  // Number of /queue queries so far.
  std::size_t queueQueries() const;
  // Prompts taken back as ComfyUI does it: POST /queue {"delete": [ids]}
  // removes pending ones (the running one stays), POST /interrupt
  // {"prompt_id": id} ends the running one when it is that prompt. Both
  // answer 200 with an empty body. The ids, in order of arrival:
  std::vector<std::string> deletedFromQueue() const;
  std::vector<std::string> interrupted() const;
  // Forgets queue and history scripts; recorded prompts stay.
  void restart();

  // The event stream (see above). emit() returns false when no stream of
  // that client id is open.
  void setStreamAvailable(bool available);
  bool waitForStream(const std::string& clientId, std::size_t connections = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t streamConnections(const std::string& clientId) const;
  Json streamFlags(const std::string& clientId) const;
  bool emit(const std::string& clientId, const std::string& type, Json data);
  // A preview frame: type 4 with metadata when the client asked for it in
  // its feature flags, else type 1 (format 1, JPEG), as ComfyUI chooses.
  bool emitPreview(const std::string& clientId, const std::string& promptId, const std::string& nodeId,
                   const std::string& jpegBytes);
  // Ends every open stream without a close frame (a ComfyUI that died).
  void dropStreams();
  // The messages ComfyUI sends for a prompt of `nodes` (id to class), the
  // last node sampling `steps` steps, up to and including execution_success.
  static std::vector<std::pair<std::string, Json>> promptMessages(
      const std::string& promptId, const std::vector<std::pair<std::string, std::string>>& nodes, int steps);

  // What a history query found for its prompt.
  enum class HistoryState { Unknown, Pending, Done };
  // `body` is the decoded /prompt body, `promptId` the id answered.
  void setPromptHook(std::function<void(const Json& body, const std::string& promptId)> hook);
  void setHistoryHook(std::function<void(const std::string& promptId, HistoryState state)> hook);

  // History entries as ComfyUI writes them.
  static Json successEntry(Json outputs);  // status_str "success", completed true
  static Json errorEntry(Json messages);   // status_str "error", completed false
  // {"9": {"images": [{"filename": F, "subfolder": "", "type": "output"}, ...]}}
  static Json imageOutputs(const std::vector<std::string>& filenames);

  void setUploadNamer(std::function<std::string(const std::string& filename)> namer);
  std::vector<ComfyUpload> uploads() const;

  // A workflow saved in ComfyUI's user folder, under `path` below
  // `workflows` (the text is served as it is).
  void saveWorkflow(const std::string& path, std::string text);

  // A file for /view; `contentType` goes out as sent.
  void addFile(const std::string& filename, const std::string& subfolder, const std::string& type, std::string bytes,
               std::string contentType = "application/octet-stream");

 private:
  struct ViewFile {
    std::string bytes;
    std::string contentType;
  };
  Reply onPrompt(const RecordedRequest& request);
  Reply onHistory(const RecordedRequest& request);
  Reply onQueue();
  Reply onQueueChange(const RecordedRequest& request);
  Reply onInterrupt(const RecordedRequest& request);
  Reply onUpload(const RecordedRequest& request);
  Reply onView(const RecordedRequest& request) const;

  mutable std::mutex mu_;  // guards everything below but the server
  bool online_ = true;
  Json objectInfo_ = Json::object();
  std::vector<std::string> promptIds_;
  int promptCount_ = 0;
  std::vector<Json> prompts_;
  std::map<std::string, std::vector<Json>> history_;
  std::map<std::string, std::size_t> historyQueries_;
  bool ignorePromptId_ = false;
  std::vector<std::string> queue_;  // prompt ids in queue order
  std::map<std::string, std::string> savedWorkflows_;  // path below workflows -> text
  std::size_t queueQueries_ = 0;
  std::vector<std::string> deleted_;
  std::vector<std::string> interrupted_;
  std::function<std::string(const std::string&)> uploadNamer_;
  std::vector<ComfyUpload> uploads_;
  std::map<std::tuple<std::string, std::string, std::string>, ViewFile> files_;
  std::function<void(const Json&, const std::string&)> promptHook_;
  std::function<void(const std::string&, HistoryState)> historyHook_;
  struct Stream;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::map<std::string, std::size_t> streamConnections_;
  mutable std::condition_variable streamCv_;

  // Last member: stopped first, while the state above is still alive.
  std::unique_ptr<FakeServer> server_;
};

}  // namespace vantrel::testing

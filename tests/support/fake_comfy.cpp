/*
 * Answers the prompt, history, queue, upload, view and saved-workflow routes and a /ws socket from
 * state that a test scripts, and records what clients send. The constructor wires the routes to
 * the handlers; handlers run as requests arrive, while the test scripts and reads the same state,
 * so both sides go through mu_. A posted prompt joins queue_, whose front counts as running, and
 * stays there until a finished history entry is served, an interrupt or delete takes it, or the
 * test removes it. Socket messages are not tied to that cycle: a test sends them itself with emit
 * and emitPreview, usually after waitForStream.
 */
#include "fake_comfy.h"  // the library itself lacks the tests/ include path

#include "common/ws_upgrade.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/format.h"
#include "core/text.h"

namespace vantrel::testing {

namespace {

// Falls back to an empty object when the value cannot be written, so a handler always has a JSON
// body to send.
std::string answer(const Json& value) {
  auto text = writeJSON(value);
  return text ? *text : std::string("{}");
}

// The value of parameter `key` in a header value such as
// `form-data; filename=a.png; name="image"`.
std::string headerParam(std::string_view value, std::string_view key) {
  // The search starts at the first semicolon, so the leading value (form-data,
  // multipart/form-data) is never taken for a parameter. When a name does not match, pos stays at
  // that parameter and the next find moves on to the following semicolon. For the value above and
  // key "name", "filename" is compared and skipped, then "name" yields image.
  size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return {};
    // The whole name is compared, not a suffix, so asking for "name" does not pick up "filename".
    if (!equalFold(trimSpace(value.substr(pos, eq - pos)), key)) continue;
    std::string_view rest = value.substr(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::string out;
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value: "a\"b" gives a"b.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out.push_back(rest[i]);
      }
      return out;
    }
    return trimSpace(rest.substr(0, rest.find(';')));
  }
  return {};
}

// Splits one part, already cut free of its delimiters, at the first blank line: headers before it,
// raw bytes after it. The bytes are copied untouched, so binary content with NULs or further blank
// lines survives. A missing blank line or a header line without a colon fails the part, and
// parseMultipart then fails the whole form.
bool parsePart(std::string_view block, FormPart& part) {
  size_t end = block.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  part.headers = std::string(block.substr(0, end));
  part.bytes = std::string(block.substr(end + 4));
  std::string_view headers = part.headers;
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    // The last header line has no line break left, because the block was cut in front of the blank
    // line; npos therefore means this line ends the loop.
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string value = trimSpace(line.substr(colon + 1));
    if (equalFold(name, "Content-Disposition")) {
      part.contentDisposition = value;
    } else if (equalFold(name, "Content-Type")) {
      part.contentType = value;
      part.hasContentType = true;
    }
  }
  part.name = headerParam(part.contentDisposition, "name");
  part.filename = headerParam(part.contentDisposition, "filename");
  return true;
}

// Gives an empty id for a bare "/history/", since only a path longer than the prefix has something
// after it.
std::string historyPromptId(const RecordedRequest& request) {
  constexpr std::string_view prefix = "/history/";
  return request.path.size() > prefix.size() ? request.path.substr(prefix.size()) : std::string();
}

// The fake's validator for If-Range: a strong tag made of the size and a
// cheap hash of the bytes.
std::string etagOf(const std::string& bytes) {
  // Unsigned arithmetic wraps, which is intended here, and reading the bytes as unsigned char
  // keeps values above 127 from being sign-extended. The same bytes give the same tag, so a client
  // can resume a download across requests, and replacing a file through addFile changes it in
  // practice.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return vantrel::format("\"{:x}-{:x}\"", bytes.size(), h);
}

// The same date goes out for every file, so only the ETag tells a client that the bytes have
// changed.
constexpr const char* kLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";

}  // namespace

// Walks the body from delimiter to delimiter and appends each part in order. The body must begin
// with the delimiter, with no preamble, and must reach a closing one; text after that is ignored.
// On failure, parts read before the error stay in `parts`, so use it only when the result is true.
bool parseMultipart(std::string_view contentType, std::string_view body, std::vector<FormPart>& parts) {
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) return false;
  const std::string delimiter = "--" + boundary;
  if (!body.starts_with(delimiter)) return false;
  size_t pos = delimiter.size();
  while (true) {
    if (body.substr(pos).starts_with("--")) return true;  // closing delimiter
    if (!body.substr(pos).starts_with("\r\n")) return false;
    pos += 2;
    // The line break before a delimiter belongs to the delimiter, not to the part. With boundary b
    // and body "--b\r\nH: v\r\n\r\nxy\r\n--b--", the part starts at 5 and next is 15, so its bytes
    // are exactly "xy"; pos becomes 15 + 2 + 3 = 20, where the closing "--" is found.
    size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) return false;
    FormPart part;
    if (!parsePart(body.substr(pos, next - pos), part)) return false;
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

// One open /ws connection. The socket handler and a sender share ownership, so a sender that has
// picked a stream can still use it after the handler has removed it from streams_. `flags` is
// written by the handler and must be read under mu_.
struct FakeComfy::Stream {
  std::string clientId;
  std::shared_ptr<tools::WsPeer> peer;
  Json flags = Json::object();
};

// Registers the handlers, which capture `this` and so must not outlive the object. The socket
// handler spans a whole connection: it greets the client, lists the stream, reads until the peer
// closes and then unlists it.
FakeComfy::FakeComfy() : server_(std::make_unique<FakeServer>()) {
  server_->webSockets().onWebSocket("/ws", [this](const std::shared_ptr<tools::WsPeer>& peer,
                                                  const std::string& target) {
    std::string clientId;
    // Takes the id up to the next ampersand: "/ws?clientId=abc&x=1" gives abc, 9 being the length
    // of "clientId=". Nothing is percent-decoded, and a target without the parameter leaves the id
    // empty.
    if (auto q = target.find("clientId="); q != std::string::npos) {
      clientId = target.substr(q + 9);
      clientId = clientId.substr(0, clientId.find('&'));
    }
    auto stream = std::make_shared<Stream>();
    stream->clientId = clientId;
    stream->peer = peer;
    // Sent before the stream is listed, so nothing from emit or emitPreview can reach the client
    // ahead of this greeting.
    peer->sendText(Json{{"type", "status"},
                        {"data", {{"status", {{"exec_info", {{"queue_remaining", 0}}}}}, {"sid", clientId}}}}
                       .dump());
    {
      std::lock_guard lock(mu_);
      streams_.push_back(stream);
    }
    bool first = true;
    peer->readUntilClosed([&](const http::WsMessage& m) {
      // Only the first text message matters: it is where a client may state its feature flags.
      // Later messages are read and dropped, which keeps one connection from being counted twice.
      if (!first || m.opcode != http::WsOpcode::text) return;
      first = false;
      // With exceptions turned off, malformed text gives a discarded value that is not an object.
      // The connection is then still counted, with its flags left empty.
      Json parsed = Json::parse(m.data, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "feature_flags") {
        {
          std::lock_guard lock(mu_);
          stream->flags = parsed.value("data", Json::object());
        }
        peer->sendText(R"({"type":"feature_flags","data":{"supports_preview_metadata":true}})");
      }
      // Counted once the flags are in, so emitPreview knows the format.
      std::lock_guard lock(mu_);
      ++streamConnections_[clientId];
      streamCv_.notify_all();
    });
    std::lock_guard lock(mu_);
    // A client that closed without sending any text has not been counted yet. It is counted here,
    // before the stream goes, so streamConnections includes it.
    if (first) {
      ++streamConnections_[clientId];
      streamCv_.notify_all();
    }
    std::erase(streams_, stream);
  });
  // setOnline affects this route alone; the other routes and the socket keep answering while it
  // reports 500.
  server_->route("GET", "/system_stats", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return online_ ? Reply::json(R"({"system":{},"devices":[]})") : Reply::text("offline", 500);
  });
  server_->route("GET", "/object_info", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::json(answer(objectInfo_));
  });
  server_->route("POST", "/prompt", [this](const RecordedRequest& r) { return onPrompt(r); });
  server_->route("GET", "/history/*", [this](const RecordedRequest& r) { return onHistory(r); });
  server_->route("GET", "/queue", [this](const RecordedRequest&) { return onQueue(); });
  server_->route("POST", "/queue", [this](const RecordedRequest& r) { return onQueueChange(r); });
  server_->route("POST", "/interrupt", [this](const RecordedRequest& r) { return onInterrupt(r); });
  server_->route("POST", "/upload/image", [this](const RecordedRequest& r) { return onUpload(r); });
  server_->route("GET", "/view", [this](const RecordedRequest& r) { return onView(r); });
  server_->route("GET", "/api/userdata", [this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    // No saved workflows is reported as a missing directory, not as an empty list.
    if (r.param("dir") != "workflows" || savedWorkflows_.empty()) return Reply::text("Directory not found", 404);
    Json list = Json::array();
    for (const auto& [path, text] : savedWorkflows_) {
      list.push_back({{"path", path}, {"size", text.size()}, {"modified", 1700000000000}, {"created", 1700000000000}});
    }
    return Reply::json(answer(list));
  });
  server_->route("GET", "/api/userdata/*", [this](const RecordedRequest& r) {
    std::string file = r.path.substr(std::string("/api/userdata/").size());
    // Decodes escaped slashes only, in either letter case; other escapes stay as they are.
    // "workflows%2Fa.json" becomes "workflows/a.json", and dropping the 10 characters of
    // "workflows/" leaves the key a.json used by saveWorkflow.
    for (std::size_t at; (at = file.find("%2F")) != std::string::npos || (at = file.find("%2f")) != std::string::npos;) {
      file.replace(at, 3, "/");
    }
    std::lock_guard lock(mu_);
    auto it = file.starts_with("workflows/") ? savedWorkflows_.find(file.substr(10)) : savedWorkflows_.end();
    if (it == savedWorkflows_.end()) return Reply::text("", 404);
    return Reply::json(it->second);
  });
}

void FakeComfy::saveWorkflow(const std::string& path, std::string text) {
  std::lock_guard lock(mu_);
  savedWorkflows_[path] = std::move(text);
}

FakeComfy::~FakeComfy() = default;

void FakeComfy::setOnline(bool online) {
  std::lock_guard lock(mu_);
  online_ = online;
}

void FakeComfy::setObjectInfo(Json info) {
  std::lock_guard lock(mu_);
  objectInfo_ = std::move(info);
}

// The list is indexed by the number of prompts accepted so far, not consumed from its start. Set
// {a, b} after one prompt and the next one gets b; once the list is used up, ids continue as
// prompt-3 and so on.
void FakeComfy::setPromptIds(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  promptIds_ = std::move(ids);
}

std::vector<Json> FakeComfy::prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

// Each history query moves one entry on, a null entry means still pending, and the last entry
// repeats. The query counter is not reset, so a script set after two queries of that id starts at
// its third entry, or at its last if it is shorter.
void FakeComfy::scriptHistory(const std::string& promptId, std::vector<Json> entries) {
  std::lock_guard lock(mu_);
  history_[promptId] = std::move(entries);
}

// With pendingTimes 2 the script is null, null, entry: two pending answers, then the entry from
// the third query on. A negative count is treated as 0.
void FakeComfy::historyAfter(const std::string& promptId, int pendingTimes, Json entry) {
  std::vector<Json> entries(static_cast<size_t>(std::max(pendingTimes, 0)), Json());
  entries.push_back(std::move(entry));
  scriptHistory(promptId, std::move(entries));
}

std::size_t FakeComfy::historyQueries(const std::string& promptId) const {
  std::lock_guard lock(mu_);
  auto it = historyQueries_.find(promptId);
  return it == historyQueries_.end() ? 0 : it->second;
}

void FakeComfy::setIgnorePromptId(bool ignore) {
  std::lock_guard lock(mu_);
  ignorePromptId_ = ignore;
}

// An id already queued keeps its place. On an empty queue the new id becomes the running prompt.
void FakeComfy::addToQueue(const std::string& promptId) {
  std::lock_guard lock(mu_);
  if (std::find(queue_.begin(), queue_.end(), promptId) == queue_.end()) queue_.push_back(promptId);
}

// Also removes the running prompt, which a client's delete request cannot do; the next id then
// counts as running.
void FakeComfy::removeFromQueue(const std::string& promptId) {
  std::lock_guard lock(mu_);
  std::erase(queue_, promptId);
}

std::size_t FakeComfy::queueQueries() const {
  std::lock_guard lock(mu_);
  return queueQueries_;
}

// Forgets the queue and the scripted histories only. Recorded prompts, uploads, files, query
// counts and the prompt numbering carry on, and open sockets stay open; call dropStreams as well
// to cut those.
void FakeComfy::restart() {
  std::lock_guard lock(mu_);
  queue_.clear();
  history_.clear();
}

Json FakeComfy::successEntry(Json outputs) {
  return Json{{"prompt", Json::array()},
              {"outputs", std::move(outputs)},
              {"status", {{"status_str", "success"}, {"completed", true}, {"messages", Json::array()}}}};
}

// The entry is not null, so onHistory treats it as done and takes the prompt off the queue, just
// as for a success.
Json FakeComfy::errorEntry(Json messages) {
  return Json{{"prompt", Json::array()},
              {"outputs", Json::object()},
              {"status", {{"status_str", "error"}, {"completed", false}, {"messages", std::move(messages)}}}};
}

Json FakeComfy::imageOutputs(const std::vector<std::string>& filenames) {
  Json images = Json::array();
  for (const std::string& f : filenames) images.push_back({{"filename", f}, {"subfolder", ""}, {"type", "output"}});
  return Json{{"9", {{"images", images}}}};
}

// The namer is called with mu_ held, unlike the prompt and history hooks, so it must not call back
// into this object.
void FakeComfy::setUploadNamer(std::function<std::string(const std::string& filename)> namer) {
  std::lock_guard lock(mu_);
  uploadNamer_ = std::move(namer);
}

std::vector<ComfyUpload> FakeComfy::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

void FakeComfy::addFile(const std::string& filename, const std::string& subfolder, const std::string& type,
                        std::string bytes, std::string contentType) {
  std::lock_guard lock(mu_);
  files_[{filename, subfolder, type}] = ViewFile{std::move(bytes), std::move(contentType)};
}

// Accepts a prompt and puts it at the end of the queue. A body without a "prompt" object gets 400
// and leaves no trace: it is not recorded and uses up no id.
Reply FakeComfy::onPrompt(const RecordedRequest& request) {
  auto body = parseJSONObject(request.body);
  if (!body || !body->contains("prompt") || !(*body)["prompt"].is_object()) {
    return Reply::json(R"({"error":{"type":"invalid_prompt","message":"Invalid prompt"},"node_errors":{}})", 400);
  }
  std::string id;
  Reply reply;
  std::function<void(const Json&, const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    id = static_cast<size_t>(promptCount_) < promptIds_.size() ? promptIds_[static_cast<size_t>(promptCount_)]
                                                                 : vantrel::format("prompt-{}", promptCount_ + 1);
    // An id sent by the client wins over a scripted one unless setIgnorePromptId is on. The
    // counter advances either way, so the scripted id in that position is used up.
    if (!ignorePromptId_ && body->contains("prompt_id")) id = stringValue(*body, "prompt_id");
    ++promptCount_;
    prompts_.push_back(*body);
    queue_.push_back(id);
    reply = Reply::json(answer(Json{{"prompt_id", id}, {"number", promptCount_}, {"node_errors", Json::object()}}));
    hook = promptHook_;
  }
  // Runs on a copy with mu_ released, so the hook may call members such as scriptHistory or
  // addToQueue. The prompt is already queued, but the client has not had its reply yet.
  if (hook) hook(*body, id);
  return reply;
}

// Serves the next scripted entry for an id. Unknown and pending prompts both answer an empty
// object, as a client would see it; only the hook's state tells them apart.
Reply FakeComfy::onHistory(const RecordedRequest& request) {
  std::string id = historyPromptId(request);
  HistoryState state = HistoryState::Unknown;
  Reply reply = Reply::json("{}");
  std::function<void(const std::string&, HistoryState)> hook;
  {
    std::lock_guard lock(mu_);
    hook = historyHook_;
    std::size_t n = historyQueries_[id]++;
    auto it = history_.find(id);
    if (it != history_.end() && !it->second.empty()) {
      // n is the count before this query, capped at the last entry: with 3 entries, the first
      // query reads index 0 and the sixth (n = 5) reads index 2.
      const Json& entry = it->second[std::min(n, it->second.size() - 1)];
      state = entry.is_null() ? HistoryState::Pending : HistoryState::Done;
      if (state == HistoryState::Done) {
        // A prompt leaves the queue when its finished entry is served, so until the client asks
        // for it the prompt still shows as queued or running.
        std::erase(queue_, id);
        reply = Reply::json(answer(Json{{id, entry}}));
      }
    }
  }
  if (hook) hook(id, state);
  return reply;
}

void FakeComfy::setPromptHook(std::function<void(const Json& body, const std::string& promptId)> hook) {
  std::lock_guard lock(mu_);
  promptHook_ = std::move(hook);
}

void FakeComfy::setHistoryHook(std::function<void(const std::string& promptId, HistoryState state)> hook) {
  std::lock_guard lock(mu_);
  historyHook_ = std::move(hook);
}

std::set<std::string> FakeComfy::queued() const {
  std::lock_guard lock(mu_);
  return std::set<std::string>(queue_.begin(), queue_.end());
}

std::string FakeComfy::running() const {
  std::lock_guard lock(mu_);
  return queue_.empty() ? std::string() : queue_.front();
}

// Splits queue_ by position: with {a, b}, a is listed as running and b as pending. Each item is an
// array with the prompt id at index 1.
Reply FakeComfy::onQueue() {
  std::lock_guard lock(mu_);
  ++queueQueries_;
  // The first prompt runs, the others wait.
  Json running = Json::array();
  Json pending = Json::array();
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    (i == 0 ? running : pending)
        .push_back(Json::array({static_cast<int>(i), queue_[i], Json::object(), Json{{"client_id", "fake"}},
                                Json::array({"9"})}));
  }
  return Reply::json(answer(Json{{"queue_running", running}, {"queue_pending", pending}}));
}

// Records each string id asked for, even one that is not queued or is running, so deletedFromQueue
// shows requests and not effects. A body that is malformed or has no "delete" array changes
// nothing and still gets 200.
Reply FakeComfy::onQueueChange(const RecordedRequest& request) {
  auto body = parseJSON(request.body);
  std::lock_guard lock(mu_);
  const Json* ids = body ? member(*body, "delete") : nullptr;
  if (ids && ids->is_array()) {
    for (const Json& id : *ids) {
      if (!id.is_string()) continue;
      deleted_.push_back(id.get<std::string>());
      // Only pending prompts are deleted; the first one runs.
      auto at = std::find(queue_.begin(), queue_.end(), id.get<std::string>());
      if (at != queue_.end() && at != queue_.begin()) queue_.erase(at);
    }
  }
  return Reply::text("", 200);
}

// Without a prompt_id it stops whatever is running; with one, only if that prompt is at the front.
// For {a, b}, interrupting b changes nothing, while an empty id removes a and makes b the running
// one. Each call is recorded, whatever its effect.
Reply FakeComfy::onInterrupt(const RecordedRequest& request) {
  auto body = parseJSON(request.body);
  std::string id = body ? stringValue(*body, "prompt_id") : std::string();
  std::lock_guard lock(mu_);
  interrupted_.push_back(id);
  if (!queue_.empty() && (id.empty() || queue_.front() == id)) queue_.erase(queue_.begin());
  return Reply::text("", 200);
}

std::vector<std::string> FakeComfy::deletedFromQueue() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

std::vector<std::string> FakeComfy::interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

// Stores an upload for the test to inspect. It does not add the bytes to files_, so /view serves
// them only if the test also calls addFile.
Reply FakeComfy::onUpload(const RecordedRequest& request) {
  ComfyUpload upload;
  if (!parseMultipart(request.header("Content-Type"), request.body, upload.parts)) {
    return Reply::text("Bad multipart form", 400);
  }
  auto image = std::find_if(upload.parts.begin(), upload.parts.end(),
                            [](const FormPart& p) { return p.name == "image" && !p.filename.empty(); });
  if (image == upload.parts.end()) return Reply::text("no image part", 400);
  // Brings the image part to the front while the rest keep their order: type, image, overwrite
  // becomes image, type, overwrite.
  std::rotate(upload.parts.begin(), image, image + 1);
  std::lock_guard lock(mu_);
  upload.storedName = uploadNamer_ ? uploadNamer_(upload.image().filename) : upload.image().filename;
  Reply reply = Reply::json(answer(Json{{"name", upload.storedName}, {"subfolder", ""}, {"type", "input"}}));
  uploads_.push_back(std::move(upload));
  return reply;
}

// Looks up a file by name, subfolder and type together, with type defaulting to "output"; the same
// name under another type is a different file.
Reply FakeComfy::onView(const RecordedRequest& request) const {
  std::string type = request.hasParam("type") ? request.param("type") : "output";
  std::lock_guard lock(mu_);
  auto it = files_.find({request.param("filename"), request.param("subfolder"), type});
  if (it == files_.end()) return Reply::text("404: Not Found", 404);
  const ViewFile& file = it->second;
  Reply reply;
  reply.body = file.bytes;
  reply.contentType = file.contentType;
  std::string etag = etagOf(file.bytes);
  reply.headers = {{"Accept-Ranges", "bytes"},
                   {"Content-Disposition", vantrel::format("filename=\"{}\"", request.param("filename"))},
                   {"ETag", etag},
                   {"Last-Modified", kLastModified}};
  // The HTTP layer underneath slices the body for a Range request itself
  // and answers 416 for an unsatisfiable one; a 206 status keeps its answer
  // consistent. It cannot serve a whole body despite a Range header, so a
  // stale If-Range still gets the requested range.
  if (!request.header("Range").empty()) reply.status = 206;
  return reply;
}

void FakeComfy::setStreamAvailable(bool available) { server_->webSockets().refuseWebSockets(!available); }

// `connections` is a running total that includes closed connections, so after a drop a test waits
// for 2 to see the reconnect. The count alone is not enough, since a counted client may have gone
// again, hence the check for an open stream. False means the timeout passed first.
bool FakeComfy::waitForStream(const std::string& clientId, std::size_t connections,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return streamCv_.wait_for(lock, timeout, [&] {
    auto it = streamConnections_.find(clientId);
    if (it == streamConnections_.end() || it->second < connections) return false;
    // The newest connection must be open too.
    for (const auto& s : streams_) {
      if (s->clientId == clientId && s->peer->open()) return true;
    }
    return false;
  });
}

// Never goes down when a stream closes.
std::size_t FakeComfy::streamConnections(const std::string& clientId) const {
  std::lock_guard lock(mu_);
  auto it = streamConnections_.find(clientId);
  return it == streamConnections_.end() ? 0 : it->second;
}

Json FakeComfy::streamFlags(const std::string& clientId) const {
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    if (s->clientId == clientId) return s->flags;
  }
  return Json::object();
}

// Returns false when the client has no open stream or the send fails. Sending happens after mu_ is
// released, so a slow client does not block the routes; the shared pointer keeps the stream alive
// meanwhile.
bool FakeComfy::emit(const std::string& clientId, const std::string& type, Json data) {
  std::shared_ptr<Stream> target;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : streams_) {
      // There is no break, so the last match wins: streams are appended as they connect, which
      // makes it the newest open one.
      if (s->clientId == clientId && s->peer->open()) target = s;
    }
  }
  return target && target->peer->sendText(Json{{"type", type}, {"data", std::move(data)}}.dump());
}

// Sends a preview image in the layout that the client's feature flags call for. The flag is copied
// under the lock from the very stream chosen, because its handler may still be writing flags; call
// waitForStream first so that they are in.
bool FakeComfy::emitPreview(const std::string& clientId, const std::string& promptId, const std::string& nodeId,
                            const std::string& jpegBytes) {
  std::shared_ptr<Stream> target;
  bool withMetadata = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : streams_) {
      if (s->clientId == clientId && s->peer->open()) {
        target = s;
        withMetadata = s->flags.value("supports_preview_metadata", false);
      }
    }
  }
  if (!target) return false;
  // Writes the number as four bytes, highest first: 258 becomes 00 00 01 02.
  auto be32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return out;
  };
  std::string frame;
  if (withMetadata) {
    const std::string metadata = Json{{"node_id", nodeId},         {"prompt_id", promptId},
                                      {"display_node_id", nodeId}, {"parent_node_id", nullptr},
                                      {"real_node_id", nodeId},    {"image_type", "image/jpeg"}}
                                     .dump();
    // The metadata length comes before the metadata so that the client can find where the image
    // starts: at byte 8 plus that length. In the other layout the image always starts at byte 8.
    frame = be32(4) + be32(static_cast<std::uint32_t>(metadata.size())) + metadata + jpegBytes;
  } else {
    frame = be32(1) + be32(1) + jpegBytes;
  }
  return target->peer->sendBinary(frame);
}

void FakeComfy::dropStreams() { server_->webSockets().dropWebSockets(); }

// Only builds the list; the test passes each pair to emit. The last node alone gets progress and
// an output. Nodes 3 and 9 with 2 steps give 8 messages: start, cached, executing 3, executing 9,
// progress 1 and 2, executed 9, success. With no nodes just start, cached and success remain. The
// second string of each node pair is not read.
std::vector<std::pair<std::string, Json>> FakeComfy::promptMessages(
    const std::string& promptId, const std::vector<std::pair<std::string, std::string>>& nodes, int steps) {
  std::vector<std::pair<std::string, Json>> out;
  out.push_back({"execution_start", Json{{"prompt_id", promptId}, {"timestamp", 1797370201021}}});
  out.push_back({"execution_cached", Json{{"nodes", Json::array()}, {"prompt_id", promptId}, {"timestamp", 1797370201021}}});
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string& id = nodes[i].first;
    out.push_back({"executing", Json{{"node", id}, {"display_node", id}, {"prompt_id", promptId}}});
    if (i + 1 == nodes.size()) {
      for (int step = 1; step <= steps; ++step) {
        out.push_back({"progress", Json{{"value", step}, {"max", steps}, {"prompt_id", promptId}, {"node", id}}});
      }
      out.push_back({"executed", Json{{"node", id},
                                      {"display_node", id},
                                      {"output", {{"images", Json::array({{{"filename", "ws_00001_.png"},
                                                                           {"subfolder", ""},
                                                                           {"type", "output"}}})}}},
                                      {"prompt_id", promptId}}});
    }
  }
  out.push_back({"execution_success", Json{{"prompt_id", promptId}, {"timestamp", 1797370201023}}});
  return out;
}

}  // namespace vantrel::testing

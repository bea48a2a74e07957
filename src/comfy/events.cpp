/*
 * A background thread keeps a websocket open, decodes its frames and calls the listeners
 * registered for the prompt a frame belongs to. run() repeats readConnection() with pauses
 * between; text frames go through parseComfyEvent(), binary ones through parseComfyPreview(), and
 * what they yield goes to dispatch(). Other threads share the listener table and the running
 * prompt under mu_, and each entry's flag under the entry's own mutex. dispatch() and reset()
 * release one of these locks before taking the other, so the two cannot deadlock against each
 * other.
 */
#include "comfy/events.h"

#include <algorithm>

#include "http/url.h"
#include "http/websocket.h"

namespace vantrel {

// Owned jointly by the Subscription and the stream's table, and by dispatch()'s local list while
// it delivers. `stream` is a bare pointer that reset() follows, so a subscription has to be reset
// before its stream is destroyed.
struct ComfyEventStream::Subscription::Entry {
  Mutex mu;  // held while the listener runs, so reset() waits for it
  bool active VANTREL_GUARDED_BY(mu) = true;
  Listener listener;
  ComfyEventStream* stream = nullptr;
  std::string promptId;
};

namespace {

// Needs at least four bytes, which the caller checks. Each byte passes through uint8_t first,
// since a plain char of 0xFF may be negative and would fill the higher bits. The bytes 00 00 01 02
// give 258.
std::uint32_t bigEndian32(std::string_view bytes) {
  return (std::uint32_t(std::uint8_t(bytes[0])) << 24) | (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint32_t(std::uint8_t(bytes[3]));
}

// ComfyUI's node ids are texts; some nodes report numbers.
std::string idText(const Json& data, std::string_view key) {
  const Json* v = member(data, key);
  if (!v) return {};
  if (v->is_number_integer()) return std::to_string(v->get<long long>());
  return stringValue(*v);
}

}  // namespace

// An executing event without a node counts as an end only when it names its prompt; without an id
// nothing tells which prompt is over.
bool ComfyEvent::ends() const {
  return kind == Kind::success || kind == Kind::error || kind == Kind::interrupted ||
         (kind == Kind::executing && node.empty() && !promptId.empty());
}

std::optional<ComfyEvent> parseComfyEvent(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string type = stringValue(*parsed, "type");
  const Json* data = member(*parsed, "data");
  if (!data || !data->is_object()) return std::nullopt;
  using Kind = ComfyEvent::Kind;
  static const std::map<std::string, Kind, std::less<>> kinds = {
      {"execution_start", Kind::executionStart}, {"execution_cached", Kind::executionCached},
      {"executing", Kind::executing},            {"progress", Kind::progress},
      {"executed", Kind::executed},              {"execution_success", Kind::success},
      {"execution_error", Kind::error},          {"execution_interrupted", Kind::interrupted},
  };
  auto kind = kinds.find(type);
  if (kind == kinds.end()) return std::nullopt;
  ComfyEvent event;
  event.kind = kind->second;
  event.promptId = stringValue(*data, "prompt_id");
  event.node = idText(*data, "node");
  // The node may come under either key; "node" wins when both hold a value.
  if (event.node.empty()) event.node = idText(*data, "node_id");
  event.value = numberValue(*data, "value");
  event.max = numberValue(*data, "max");
  if (const Json* nodes = member(*data, "nodes"); nodes && nodes->is_array()) {
    for (const Json& n : *nodes) {
      std::string id = n.is_number_integer() ? std::to_string(n.get<long long>()) : stringValue(n);
      if (!id.empty()) event.nodes.push_back(std::move(id));
    }
  }
  event.data = std::move(*data);
  return event;
}

std::optional<ComfyEvent> parseComfyPreview(std::string_view bytes) {
  // Eight bytes cover the type and the word after it, so both reads below stay in bounds. A frame
  // of exactly eight bytes with type 1 gives an empty image.
  if (bytes.size() < 8) return std::nullopt;
  const std::uint32_t type = bigEndian32(bytes);
  ComfyEvent event;
  event.kind = ComfyEvent::Kind::preview;
  if (type == 1) {
    const std::uint32_t format = bigEndian32(bytes.substr(4));
    event.imageType = format == 2 ? "image/png" : "image/jpeg";
    event.image.assign(bytes.substr(8));
    return event;
  }
  if (type == 4) {
    const std::uint32_t length = bigEndian32(bytes.substr(4));
    // The subtraction cannot wrap after the size check above, and it avoids a sum that could. A
    // 20-byte frame has 12 bytes after the header, so a length of 13 is refused; with 12 the image
    // is empty.
    if (length > bytes.size() - 8) return std::nullopt;
    auto metadata = parseJSON(bytes.substr(8, length));
    if (!metadata || !metadata->is_object()) return std::nullopt;
    event.promptId = stringValue(*metadata, "prompt_id");
    event.node = idText(*metadata, "node_id");
    event.imageType = stringValue(*metadata, "image_type");
    if (event.imageType != "image/png") event.imageType = "image/jpeg";
    event.image.assign(bytes.substr(8 + length));
    return event;
  }
  return std::nullopt;
}

// The flag is cleared before the entry leaves the table because dispatch() may already have copied
// the entry: it then finds `active` false and skips the call. Taking the entry's lock also waits
// out a call under way. A second reset() does nothing.
void ComfyEventStream::Subscription::reset() {
  if (!entry_) return;
  {
    MutexLock lock(entry_->mu);
    entry_->active = false;
  }
  ComfyEventStream* stream = entry_->stream;
  {
    MutexLock lock(stream->mu_);
    auto range = stream->listeners_.equal_range(entry_->promptId);
    for (auto it = range.first; it != range.second; ++it) {
      // Several subscriptions may listen to one prompt, so the entry is matched by pointer, not by
      // key.
      if (it->second == entry_) {
        stream->listeners_.erase(it);
        break;
      }
    }
  }
  entry_.reset();
}

ComfyEventStream::ComfyEventStream(std::string baseAddress, std::string clientId, Options options)
    : baseAddress_(std::move(baseAddress)),
      clientId_(std::move(clientId)),
      options_(options),
      stop_(Context::background().withCancel()) {}

ComfyEventStream::~ComfyEventStream() { stop(); }

void ComfyEventStream::start() {
  // The exchange lets one caller through even when two race. The flag stays set after stop(), so a
  // stopped stream cannot be started again.
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void ComfyEventStream::stop() {
  // Cancelled before the join, since the thread leaves its loops only once stop_ is done.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

ComfyEventStream::Subscription ComfyEventStream::listen(const std::string& promptId, Listener listener) {
  Subscription sub;
  sub.entry_ = std::make_shared<Subscription::Entry>();
  sub.entry_->listener = std::move(listener);
  sub.entry_->stream = this;
  sub.entry_->promptId = promptId;
  // The entry is complete before the table shows it, so dispatch() cannot meet one without its
  // listener.
  MutexLock lock(mu_);
  listeners_.emplace(promptId, sub.entry_);
  return sub;
}

void ComfyEventStream::dispatch(ComfyEvent event) {
  // Copies of the pointers keep the entries alive once mu_ is released. Listeners then run without
  // mu_, so one may call listen() from inside its call.
  std::vector<std::shared_ptr<Subscription::Entry>> targets;
  {
    MutexLock lock(mu_);
    // Progress for prompt A makes A the running prompt, a preview without an id then goes to A,
    // and A's success clears it. A later preview without an id finds no prompt and is dropped.
    if (event.promptId.empty()) {
      event.promptId = runningPrompt_;
    } else {
      runningPrompt_ = event.ends() ? std::string() : event.promptId;
    }
    if (event.promptId.empty()) return;
    auto range = listeners_.equal_range(event.promptId);
    for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
  }
  for (const auto& entry : targets) {
    MutexLock lock(entry->mu);
    if (entry->active) entry->listener(event);
  }
}

void ComfyEventStream::run() {
  auto pause = options_.reconnectFirst;
  while (!stop_.done()) {
    const auto began = Clock::now();
    readConnection();
    if (stop_.done()) return;
    // A connection that lasted starts the pauses over; failed attempts in
    // a row wait longer each time, quietly.
    if (Clock::now() - began > options_.reconnectMax) pause = options_.reconnectFirst;
    (void)stop_.sleep(pause);
    // With the default options, failed attempts in a row wait 0.5, 1, 2, 4, 8 and 16 s, then 30 s
    // each time, as 32 s is capped.
    pause = std::min(pause * 2, options_.reconnectMax);
  }
}

void ComfyEventStream::readConnection() {
  // Parsed only to check the address; the result is not used further. Failure returns like a
  // failed connect, and run() tries again after its pause.
  auto url = http::parseUrl(baseAddress_);
  if (!url) return;
  const std::string address = baseAddress_.substr(0, baseAddress_.find_last_not_of('/') + 1) + "/ws?clientId=" +
                              http::queryEscape(clientId_);
  http::WebSocketOptions wsOptions;
  wsOptions.maxMessage = options_.maxMessage;
  auto ws = http::WebSocket::connect(stop_, address, wsOptions);
  if (!ws) return;
  // Previews with their prompt's id, where ComfyUI knows the flag.
  if (!(*ws)->sendText(stop_, R"({"type":"feature_flags","data":{"supports_preview_metadata":true}})")) return;
  // Set only after the feature flags went out, so a connection that fails before that is not
  // counted.
  connected_ = true;
  ++connections_;
  bool pinged = false;
  while (!stop_.done()) {
    auto message = (*ws)->receive(stop_, options_.quietPing);
    if (!message) break;
    // A failed receive has ended the loop above; an empty message here means only that quietPing
    // passed in silence. With the default 30 s, the first silence sends a ping and a second one in
    // a row gives the connection up, about 60 s after the last message.
    if (!*message) {
      // Quiet for a while: a ping tells a live ComfyUI from a vanished one
      // (a machine that slept, a cable pulled) before the next prompt needs it.
      if (pinged || !(*ws)->ping(stop_)) break;
      pinged = true;
      continue;
    }
    pinged = false;
    if ((*message)->opcode == http::WsOpcode::pong) continue;
    std::optional<ComfyEvent> event = (*message)->opcode == http::WsOpcode::text ? parseComfyEvent((*message)->data)
                                                                                : parseComfyPreview((*message)->data);
    if (event) dispatch(std::move(*event));
  }
  connected_ = false;
  (*ws)->close();
}

}  // namespace vantrel

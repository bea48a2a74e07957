/*
 * Keeps the simulated server's state and answers requests from it, with no worker thread behind
 * it. submit() validates a prompt, fixes the moment it will be done and appends it to prompts_.
 * Calls whose answer depends on run progress take mu_ and run finishDue() first; that completes
 * the prompts whose moment has passed, storing their images in files_ and building their history
 * entry. Saved images and uploads share files_, and the upload log also feeds the image names
 * offered to validation. The private helpers expect mu_ to be held already, and since the mutex is
 * not recursive they must not lock it or call a public method that does.
 */
#include "comfy_sim.h"

#include <time.h>

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "core/time.h"
#include "node_defs.h"
#include "platform/crypto.h"
#include "png.h"
#include "validate.h"

namespace vantrel::simcomfy {

namespace {

// The separator must not be a slash: subfolder "a/b" with "c.png" and subfolder "a" with "b/c.png"
// would then share one key.
std::string fileKey(const std::string& type, const std::string& subfolder, const std::string& filename) {
  return type + '\n' + subfolder + '\n' + filename;
}

// Uses gmtime_r and a local buffer because setOutputFile() calls this without the lock, and
// gmtime's shared result could be overwritten by another thread. The day and month names come from
// the process locale, so the English names HTTP expects rely on the "C" locale.
std::string httpDate(std::chrono::system_clock::time_point tp) {
  time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// ComfyUI's prompt ids are random UUIDs.
std::string newPromptId() {
  // The slicing below needs at least 32 characters without dashes. Positions 12 and 16 are where a
  // UUID carries its version and variant, so a random id must have them overwritten to pass as
  // version 4.
  std::string hex = platform::randomID();
  hex[12] = '4';
  // Works on the character code, not the digit's value: '0' is 48, 48 % 4 is 0 and gives '8'; 'f'
  // is 102, 102 % 4 is 2 and gives 'a'.
  hex[16] = "89ab"[hex[16] % 4];
  return format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                hex.substr(20, 12));
}

long long epochMillis(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// A file name without any directory part, as ComfyUI keeps uploads.
std::string baseName(const std::string& name) {
  // Both separators count, whatever system the client runs on: "C:\pics\a.png" becomes "a.png". A
  // name that ends in a separator becomes empty, which upload() refuses.
  auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Compares the end of a lower-cased copy, so "A.PNG" is found too. The answer is more than a
// header value: inputImages() uses it to decide which uploads are images, so a new image type in
// the table also widens what LoadImage is offered. The lambda takes unsigned char because tolower
// is undefined for negative values.
std::string mimeForFile(const std::string& filename) {
  static const std::pair<const char*, const char*> table[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"},   {".mp4", "video/mp4"},  {".webm", "video/webm"}, {".mov", "video/quicktime"},
      {".wav", "audio/wav"},   {".mp3", "audio/mpeg"}, {".flac", "audio/flac"}, {".ogg", "audio/ogg"},
  };
  std::string lower = filename;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, mime] : table) {
    if (lower.ends_with(ext)) return mime;
  }
  return "application/octet-stream";
}

SimComfy::SimComfy(std::chrono::milliseconds runTime) : runTime_(runTime) {}

// Does its disk access before taking the lock, so a slow disk holds up no request. On failure the
// output file set before stays in use. contentType is left empty here because saveImages() sets it
// on a copy, from the name of the saved image.
Result<void> SimComfy::setOutputFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(format("output file {}: {}", path.string(), ec.message()));
  // Failure here is not fatal, unlike for the size: the ETag then carries 0 in place of the time.
  const auto modified = std::filesystem::last_write_time(path, ec);
  auto file = std::make_shared<StoredFile>();
  file->path = path;
  file->size = size;
  // Hashing a file of gigabytes for its ETag would take longer than the
  // transfers being measured; size and time tell versions apart well enough.
  file->etag = format("\"{:x}-{:x}\"", size, ec ? 0 : modified.time_since_epoch().count());
  file->lastModified = httpDate(std::chrono::system_clock::now());
  // Images saved earlier hold their own StoredFile in files_, so this changes later runs and not
  // what is already stored.
  std::lock_guard lock(mu_);
  outputFile_ = std::move(file);
  return {};
}

// Takes no lock because the answer is constant and reads no member.
Json SimComfy::systemStats() const {
  return Json{{"system",
               {{"os", "posix"},
                {"ram_total", 17179869184LL},
                {"ram_free", 8589934592LL},
                {"comfyui_version", "0.3.0-vantrel-simcomfy"},
                {"python_version", "simulated"},
                {"pytorch_version", "simulated"},
                {"embedded_python", false},
                {"argv", Json::array({"vantrel-simcomfy"})}}},
              {"devices", Json::array({Json{{"name", "cpu"},
                                            {"type", "cpu"},
                                            {"index", nullptr},
                                            {"vram_total", 0},
                                            {"vram_free", 0},
                                            {"torch_vram_total", 0},
                                            {"torch_vram_free", 0}}})}};
}

Json SimComfy::objectInfo() const {
  std::lock_guard lock(mu_);
  return nodeDefinitions(inputImages());
}

// Caller holds mu_. Reads the upload log rather than files_, so images saved by runs are not
// offered as inputs. A file in a subfolder is named with its path, as in "faces/a.png".
std::vector<std::string> SimComfy::inputImages() const {
  std::vector<std::string> names;
  for (const Json& upload : uploads_) {
    // ComfyUI offers only image files of its input folder to LoadImage.
    if (stringValue(upload, "type") != "input" || !mimeForFile(stringValue(upload, "name")).starts_with("image/")) {
      continue;
    }
    std::string subfolder = stringValue(upload, "subfolder");
    std::string name = stringValue(upload, "name");
    names.push_back(subfolder.empty() ? name : subfolder + "/" + name);
  }
  // One name per file: an upload of the same bytes again stores nothing.
  std::sort(names.begin(), names.end());
  // unique() drops only neighbouring equals, hence the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Parses before taking the lock, since a large body needs no shared state. Nothing runs here:
// acceptance just records the prompt with its finishing time, and a later call completes it.
Reply SimComfy::submit(const std::string& body) {
  auto parsed = parseJSONObject(body);
  std::lock_guard lock(mu_);
  const Json* prompt = parsed ? member(*parsed, "prompt") : nullptr;
  // Taken before validation, so a refused prompt leaves a gap: accepted, refused, accepted gives
  // the accepted ones 0 and 2. A body that does not parse takes no number.
  int number = parsed ? nextNumber_++ : -1;
  if (prompt == nullptr || !prompt->is_object()) {
    ++rejected_;
    return Reply{400, Json{{"error", Json{{"type", "no_prompt"},
                                          {"message", "No prompt provided"},
                                          {"details", "No prompt provided"},
                                          {"extra_info", Json::object()}}},
                           {"node_errors", Json::object()}}};
  }
  // The definitions are built anew under the lock, so they include the images uploaded before this
  // submission.
  Validation validation = validatePrompt(*prompt, nodeDefinitions(inputImages()));
  if (!validation.error.is_null()) {
    ++rejected_;
    return Reply{400, validation.error};
  }
  Prompt p;
  // Current ComfyUI takes the caller's prompt_id as it is.
  p.id = parsed->contains("prompt_id") ? stringValue(*parsed, "prompt_id") : newPromptId();
  p.number = number;
  p.clientId = stringValue(*parsed, "client_id");
  // Hashes the prompt object alone. The client_id and prompt_id stand beside it in the body, so
  // sending the same prompt again under a new id still gives the same hash.
  p.contentHash = platform::sha256Hex(writeJSON(*prompt).value_or(""));
  p.positiveText = positiveText(*prompt);
  p.prompt = *prompt;
  p.outputNodes = validation.outputNodes;
  // Two clocks on purpose: the system clock gives times to show, while the steady clock schedules
  // the run, so setting the machine's clock does not move it.
  p.submittedAt = std::chrono::system_clock::now();
  p.queuedAt = Clock::now();
  // One prompt runs at a time, as in ComfyUI: a prompt starts when the one
  // before it has finished.
  p.doneAt = std::max(p.queuedAt, lastDoneAt_) + runTime_;
  // The next submission queues behind this moment. With a run time of 2000 ms, prompts posted at 0
  // and 500 ms are done at 2000 and 4000; one posted at 5000 finds the queue idle and is done at
  // 7000.
  lastDoneAt_ = p.doneAt;
  prompts_.push_back(p);
  return Reply{200, Json{{"prompt_id", p.id}, {"number", p.number}, {"node_errors", Json::object()}}};
}

Json SimComfy::queueInfo() {
  std::lock_guard lock(mu_);
  finishDue();
  int remaining = 0;
  // Counts the running prompt as well as the waiting ones.
  for (const Prompt& p : prompts_) remaining += p.done ? 0 : 1;
  return Json{{"exec_info", Json{{"queue_remaining", remaining}}}};
}

namespace {

// ComfyUI keeps waiting prompts in a binary heap (Python's heapq, ordered
// by number) and lists that heap as it is: not sorted once a prompt has
// left it. These are heapq's push and pop on positions into prompts_.
template <typename Less>
void siftDown(std::vector<std::size_t>& heap, std::size_t start, std::size_t pos, Less less) {
  // Despite the name, the item moves towards the root: larger parents shift down one place until a
  // parent is not larger or `start` is reached. The item itself is written once, at the end.
  std::size_t item = heap[pos];
  while (pos > start) {
    std::size_t parent = (pos - 1) / 2;
    if (!less(item, heap[parent])) break;
    heap[pos] = heap[parent];
    pos = parent;
  }
  heap[pos] = item;
}

// The heap must not be empty. The last item does not sink from the root in the usual way: the gap
// at the root first moves down to a leaf along the smaller children, then the item goes in there
// and is sifted up. Keep these steps, since another correct pop could leave another order, and
// queue() shows that order. Numbers 0,1,2,3,4 become 1,3,2,4.
template <typename Less>
void heapPop(std::vector<std::size_t>& heap, Less less) {
  std::size_t last = heap.back();
  heap.pop_back();
  if (heap.empty()) return;
  heap[0] = last;
  std::size_t pos = 0;
  for (std::size_t child = 1; child < heap.size(); child = 2 * pos + 1) {
    if (child + 1 < heap.size() && !less(heap[child], heap[child + 1])) ++child;
    heap[pos] = heap[child];
    pos = child;
  }
  heap[pos] = last;
  siftDown(heap, 0, pos, less);
}

}  // namespace

// The heap is rebuilt on each call instead of being kept, because its layout depends on how posts
// and starts interleaved, and both can be worked out from prompts_. Numbers are given out under
// the same lock that appends, so the lowest number in the heap is also the next to start.
Json SimComfy::queue() {
  std::lock_guard lock(mu_);
  finishDue();
  // Replays the heap: each prompt went in when it was posted and came out
  // when it started (runTime_ before it was done).
  auto less = [this](std::size_t a, std::size_t b) { return prompts_[a].number < prompts_[b].number; };
  auto startedBy = [this](std::size_t i, Clock::time_point t) { return prompts_[i].doneAt - runTime_ <= t; };
  std::vector<std::size_t> heap;
  // Starts up to a prompt's posting must be popped before it is pushed, or the layout differs.
  // Five prompts posted in quick succession with a run time of 1000 ms: 0 leaves before 1 enters,
  // and 1 to 4 then wait as 1,2,3,4. At 1500 ms prompt 1 has started, and its pop leaves 2,4,3,
  // which is the order listed as pending.
  for (std::size_t i = 0; i < prompts_.size(); ++i) {
    while (!heap.empty() && startedBy(heap.front(), prompts_[i].queuedAt)) heapPop(heap, less);
    heap.push_back(i);
    siftDown(heap, 0, heap.size() - 1, less);
  }
  // One moment serves both lists, so a prompt that starts during this call cannot show up as
  // running and pending at once.
  auto now = Clock::now();
  while (!heap.empty() && startedBy(heap.front(), now)) heapPop(heap, less);
  auto entry = [](const Prompt& p) {
    return Json::array({p.number, p.id, p.prompt, Json{{"client_id", p.clientId}}, p.outputNodes});
  };
  Json running = Json::array();
  for (const Prompt& p : prompts_) {
    if (!p.done && p.doneAt - runTime_ <= now) running.push_back(entry(p));
  }
  Json pending = Json::array();
  for (std::size_t i : heap) {
    if (!prompts_[i].done) pending.push_back(entry(prompts_[i]));
  }
  return Json{{"queue_running", running}, {"queue_pending", pending}};
}

// startSent, stepsSent and endSent in each prompt record what was handed out, so a message is
// returned once and the caller must deliver it or it is lost. Prompts without a client id get
// none. `previewMetadata` is called with mu_ held and must not call back into this object, which
// would deadlock.
std::vector<StreamMessage> SimComfy::streamMessages(const std::function<bool(const std::string&)>& previewMetadata) {
  constexpr int kSteps = 10;
  std::lock_guard lock(mu_);
  finishDue();
  const auto now = Clock::now();
  std::vector<StreamMessage> out;
  auto text = [&](const Prompt& p, const std::string& type, Json data) {
    out.push_back({p.clientId, Json{{"type", type}, {"data", std::move(data)}}.dump(), {}});
  };
  // Big-endian, whatever the host's byte order: 4 becomes the bytes 0, 0, 0, 4.
  auto be32 = [](std::uint32_t v) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return bytes;
  };
  const auto millis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }();
  for (Prompt& p : prompts_) {
    if (p.clientId.empty() || p.endSent) continue;
    const auto startedAt = p.doneAt - runTime_;
    if (now < startedAt) continue;
    const std::string node = p.outputNodes.empty() ? std::string("9") : p.outputNodes.front();
    if (!p.startSent) {
      p.startSent = true;
      text(p, "execution_start", Json{{"prompt_id", p.id}, {"timestamp", millis}});
      text(p, "execution_cached", Json{{"nodes", Json::array()}, {"prompt_id", p.id}, {"timestamp", millis}});
      text(p, "executing", Json{{"node", node}, {"display_node", node}, {"prompt_id", p.id}});
    }
    // A run time of zero would divide by zero, so such a run counts as complete.
    const double share = runTime_.count() > 0
                             ? std::chrono::duration<double>(now - startedAt) / std::chrono::duration<double>(runTime_)
                             : 1.0;
    // Rounds down: 700 ms into a run of 2000 ms the share is 0.35, so 3 steps are due.
    const int due = std::min(kSteps, static_cast<int>(share * kSteps));
    // A late call catches up by sending several steps at once. Steps still unsent when the run is
    // done are left out, and the end messages follow directly.
    while (p.stepsSent < due && !p.done) {
      ++p.stepsSent;
      text(p, "progress", Json{{"value", p.stepsSent}, {"max", kSteps}, {"prompt_id", p.id}, {"node", node}});
      const std::string png = encodePNG(64, 64, renderPicture(p.positiveText, p.stepsSent, 64, 64));
      if (previewMetadata(p.clientId)) {
        const std::string metadata = Json{{"node_id", node},         {"prompt_id", p.id},
                                          {"display_node_id", node}, {"parent_node_id", nullptr},
                                          {"real_node_id", node},    {"image_type", "image/png"}}
                                         .dump();
        // Type, metadata length, metadata, then the image. The length tells the client where the
        // PNG begins: with 180 bytes of metadata it starts at byte 188.
        out.push_back({p.clientId, {}, be32(4) + be32(static_cast<std::uint32_t>(metadata.size())) + metadata + png});
      } else {
        out.push_back({p.clientId, {}, be32(1) + be32(2) + png});
      }
    }
    // Comes after the start block so that a run which began and ended between two calls still gets
    // its start messages before its end messages, in a single pass.
    if (p.done) {
      p.endSent = true;
      if (p.failed) {
        text(p, "execution_error", Json{{"prompt_id", p.id}, {"node_id", node}, {"exception_message", "[fail]"}});
      } else {
        // Reports the first output node alone; the outputs of further nodes appear in the history
        // entry.
        text(p, "executed", Json{{"node", node}, {"display_node", node}, {"output", p.entry.value("outputs", Json::object()).value(node, Json::object())}, {"prompt_id", p.id}});
        text(p, "execution_success", Json{{"prompt_id", p.id}, {"timestamp", millis}});
      }
    }
  }
  return out;
}

// Caller holds mu_. Goes through the prompts in submission order, so when several are due at once
// their images take file numbers in that order.
void SimComfy::finishDue() {
  auto now = Clock::now();
  for (Prompt& p : prompts_) {
    if (!p.done && now >= p.doneAt) complete(p);
  }
}

// Caller holds mu_. Puts a new object in the map instead of changing the old one, so a reader
// still holding the old pointer from find() keeps consistent bytes and ETag.
void SimComfy::store(const std::string& type, const std::string& subfolder, const std::string& filename,
                     std::string bytes) {
  auto file = std::make_shared<StoredFile>();
  file->contentType = mimeForFile(filename);
  // Must come before the bytes are moved from below. Made from the content, so storing the same
  // bytes again keeps the same tag.
  file->etag = "\"" + platform::sha256Hex(bytes).substr(0, 20) + "\"";
  file->lastModified = httpDate(std::chrono::system_clock::now());
  file->bytes = std::move(bytes);
  files_[fileKey(type, subfolder, filename)] = std::move(file);
}

bool SimComfy::exists(const std::string& type, const std::string& subfolder, const std::string& filename) const {
  return files_.count(fileKey(type, subfolder, filename)) > 0;
}

// Writes the PNG files of one SaveImage node and returns its output record.
Json SimComfy::saveImages(const Prompt& p, const std::string& nodeId) {
  const Json* node = member(p.prompt, nodeId);
  const Json* inputs = node != nullptr ? member(*node, "inputs") : nullptr;
  std::string prefix = inputs != nullptr ? stringValue(*inputs, "filename_prefix") : "";
  if (prefix.empty()) prefix = "ComfyUI";
  std::string subfolder;
  // Splits at the last slash: "shots/day1/cat" saves into subfolder "shots/day1" as
  // "cat_00001_.png".
  if (auto slash = prefix.rfind('/'); slash != std::string::npos) {
    subfolder = prefix.substr(0, slash);
    prefix = prefix.substr(slash + 1);
  }
  LatentSize size = latentSizeFor(p.prompt, nodeId);
  std::string metadata = writeJSON(p.prompt).value_or("{}");
  Json images = Json::array();
  for (int i = 0; i < size.batch; ++i) {
    // The map holds the last number given and starts a new prefix at 0, so the first image gets 1.
    // A batch of two takes 1 and 2, and the next run with the same subfolder and prefix goes on at
    // 3.
    int number = ++counters_[subfolder + "/" + prefix];
    std::string filename = format("{}_{:05}_.png", prefix, number);
    images.push_back(Json{{"filename", filename}, {"subfolder", subfolder}, {"type", "output"}});
    if (outputFile_) {
      // Each image needs its own copy because its content type follows its own name. The copy is
      // cheap: it carries the path and size, while `bytes` is empty.
      auto file = std::make_shared<StoredFile>(*outputFile_);
      file->contentType = mimeForFile(filename);
      files_[fileKey("output", subfolder, filename)] = std::move(file);
      continue;
    }
    std::string pixels = renderPicture(p.positiveText, i, size.width, size.height);
    store("output", subfolder, filename, encodePNG(size.width, size.height, pixels, {{"prompt", metadata}}));
  }
  return Json{{"images", images}};
}

// Caller holds mu_ and must call this once per prompt, as finishDue() does by checking `done`: a
// second call would save the images again under new numbers. The entry built here is what the
// history and stream calls read afterwards.
void SimComfy::complete(Prompt& p) {
  p.done = true;
  auto started = p.submittedAt;
  // The moment the end was noticed, not doneAt: a run due at 2000 ms that no call looks at until
  // 5000 ms is stamped with the later time.
  auto finished = std::chrono::system_clock::now();
  Json messages = Json::array();
  messages.push_back(Json::array({"execution_start", Json{{"prompt_id", p.id}, {"timestamp", epochMillis(started)}}}));
  messages.push_back(Json::array(
      {"execution_cached", Json{{"nodes", Json::array()}, {"prompt_id", p.id}, {"timestamp", epochMillis(started)}}}));
  Json outputs = Json::object();
  Json status;
  // Matches the marker anywhere in the text. A failing prompt saves no files and takes no file
  // numbers, so both outputs and meta stay empty objects in its entry.
  if (p.positiveText.find("[fail]") != std::string::npos) {
    p.failed = true;
    messages.push_back(Json::array({"execution_error", Json{{"prompt_id", p.id},
                                                            {"node_type", "KSampler"},
                                                            {"exception_message", "simulated failure: the prompt asked for it"},
                                                            {"exception_type", "RuntimeError"},
                                                            {"traceback", Json::array()},
                                                            {"timestamp", epochMillis(finished)}}}));
    status = Json{{"status_str", "error"}, {"completed", false}, {"messages", messages}};
  } else {
    for (const std::string& nodeId : p.outputNodes) outputs[nodeId] = saveImages(p, nodeId);
    messages.push_back(
        Json::array({"execution_success", Json{{"prompt_id", p.id}, {"timestamp", epochMillis(finished)}}}));
    status = Json{{"status_str", "success"}, {"completed", true}, {"messages", messages}};
  }
  Json meta = Json::object();
  for (const auto& [nodeId, _] : outputs.items()) {
    meta[nodeId] = Json{{"node_id", nodeId}, {"display_node", nodeId}, {"parent_node", nullptr}, {"real_node_id", nodeId}};
  }
  p.entry = Json{{"prompt", Json::array({p.number, p.id, p.prompt, Json{{"client_id", p.clientId}}, p.outputNodes})},
                 {"outputs", outputs},
                 {"status", status},
                 {"meta", meta}};
}

// An unknown id and an unfinished prompt get the same empty object, so a caller cannot tell them
// apart here.
Json SimComfy::history(const std::string& promptId) {
  std::lock_guard lock(mu_);
  finishDue();
  for (Prompt& p : prompts_) {
    if (p.id != promptId || !p.done) continue;
    // Set on the first showing and then kept, so repeated polls do not move the time that
    // prompts() reports.
    if (!p.historyShownAt) p.historyShownAt = std::chrono::system_clock::now();
    return Json{{p.id, p.entry}};
  }
  return Json::object();
}

// Leaves historyShownAt alone: only a query for a single id counts as showing a prompt. If callers
// gave two prompts the same id, the later one stands here, while history() answers with the
// earliest finished one.
Json SimComfy::historyAll() {
  std::lock_guard lock(mu_);
  finishDue();
  Json all = Json::object();
  for (const Prompt& p : prompts_) {
    if (p.done) all[p.id] = p.entry;
  }
  return all;
}

// When a field is repeated, the last usable part wins. An unknown `type` is ignored rather than
// refused, which leaves the earlier value or "input".
Reply SimComfy::upload(const std::vector<FormPart>& parts) {
  const FormPart* image = nullptr;
  std::string subfolder, type = "input";
  bool overwrite = false;
  for (const FormPart& part : parts) {
    if (part.name == "image" && !part.filename.empty()) image = &part;
    if (part.name == "subfolder") subfolder = trimSpace(part.data);
    if (part.name == "type" && (part.data == "input" || part.data == "temp" || part.data == "output")) type = part.data;
    if (part.name == "overwrite") overwrite = part.data == "true" || part.data == "1";
  }
  std::string name = image != nullptr ? baseName(image->filename) : "";
  // The check on the subfolder looks for two dots anywhere, so "a..b" is refused as well as
  // "../a".
  if (image == nullptr || name.empty() || name == "." || name == ".." || subfolder.find("..") != std::string::npos) {
    return Reply{400, nullptr};
  }
  std::lock_guard lock(mu_);
  bool duplicate = false;
  if (!overwrite) {
    // ComfyUI keeps an existing file and numbers the new one: "a (1).png";
    // a file with the same bytes under one of those names is answered
    // instead, without writing anything.
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // Builds each candidate from the original stem, so numbers do not pile up: with "a.png" and "a
    // (1).png" taken by other bytes, the upload becomes "a (2).png".
    for (int i = 1; exists(type, subfolder, name); ++i) {
      const StoredFile& existing = *files_.at(fileKey(type, subfolder, name));
      // A file backed by a path has empty `bytes` whatever it holds on disk. Without the path
      // check an empty upload would pass for its duplicate.
      if (existing.path.empty() && existing.bytes == image->data) {
        duplicate = true;
        break;
      }
      name = format("{} ({}){}", stem, i, ext);
    }
  }
  if (!duplicate) store(type, subfolder, name, image->data);
  // Logged for duplicates too, so the operator sees each accepted upload; inputImages() removes
  // the repeats. `name` is the name in store, `sentAs` what the client sent.
  uploads_.push_back(Json{{"name", name}, {"subfolder", subfolder}, {"type", type}, {"size", image->data.size()},
                          {"contentType", image->contentType}, {"sentAs", image->filename}});
  return Reply{200, Json{{"name", name}, {"subfolder", subfolder}, {"type", type}}};
}

// Finishes due runs first, so an image can be fetched from the moment its run is over, even if
// nobody asked for the history. The caller may read the file without the lock, and the pointer
// keeps it alive if the name is stored again meanwhile.
std::shared_ptr<const StoredFile> SimComfy::find(const std::string& filename, const std::string& subfolder,
                                                 const std::string& type) {
  std::lock_guard lock(mu_);
  finishDue();
  auto it = files_.find(fileKey(type, subfolder, filename));
  return it == files_.end() ? nullptr : it->second;
}

// Groups ids by content hash while it builds the list. Prompts A, B, A give total 3, distinct 2
// and one duplicates record with count 2. Refused submissions are in `rejected` alone.
Json SimComfy::prompts() {
  std::lock_guard lock(mu_);
  finishDue();
  std::map<std::string, std::vector<std::string>> byContent;
  Json list = Json::array();
  for (const Prompt& p : prompts_) {
    byContent[p.contentHash].push_back(p.id);
    Json files = Json::array();
    if (const Json* outputs = member(p.entry, "outputs")) {
      for (const auto& [_, out] : outputs->items()) {
        const Json* images = member(out, "images");
        if (images == nullptr || !images->is_array()) continue;
        for (const Json& image : *images) files.push_back(stringValue(image, "filename"));
      }
    }
    // "running" also covers prompts still waiting their turn; queue() tells the two apart.
    Json entry{{"promptId", p.id},
               {"number", p.number},
               {"clientId", p.clientId},
               {"contentHash", p.contentHash},
               {"positiveText", p.positiveText},
               {"submittedAt", Time::fromSystem(p.submittedAt).format()},
               {"state", !p.done ? "running" : p.failed ? "failed" : "succeeded"},
               {"outputs", files}};
    // Milliseconds since the epoch, for timing what follows on this machine.
    if (p.historyShownAt) entry["historyShownAtMs"] = epochMillis(*p.historyShownAt);
    list.push_back(std::move(entry));
  }
  Json duplicates = Json::array();
  for (const auto& [hash, ids] : byContent) {
    if (ids.size() > 1) duplicates.push_back(Json{{"contentHash", hash}, {"count", ids.size()}, {"promptIds", ids}});
  }
  return Json{{"total", prompts_.size()},
              {"distinct", byContent.size()},
              {"rejected", rejected_},
              {"duplicates", duplicates},
              {"prompts", list}};
}

Json SimComfy::uploads() const {
  std::lock_guard lock(mu_);
  return Json{{"uploads", uploads_}};
}

Json SimComfy::config() const {
  std::lock_guard lock(mu_);
  return Json{{"runMs", runTime_.count()}};
}

// Prompts already submitted keep the doneAt worked out from the old value; the finishing times of
// later ones use the new value.
void SimComfy::setRunTime(std::chrono::milliseconds runTime) {
  std::lock_guard lock(mu_);
  runTime_ = runTime;
}

}  // namespace vantrel::simcomfy

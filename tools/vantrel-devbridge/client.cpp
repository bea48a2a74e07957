/*
 * Runs the operator's commands against a bridge server over HTTP and prints what comes back.
 * runClientCommand() checks the command and its options, builds one Api for the given server and
 * passes both to the function for that command. Api turns transport errors, statuses outside 2xx
 * and answers that are not JSON into failed results. Commands print their output on stdout and
 * return 0, or report through complain() on stderr and return 1. Most need one request; watch()
 * keeps asking for the state and new events until its goal or timeout.
 */
#include "client.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/tool_server.h"
#include "core/time.h"
#include "platform/clock.h"

namespace vantrel::devbridge {

namespace {

using tools::Flags;

constexpr const char* kTool = "vantrel-devbridge";

// Returns the exit code, so a command can report and leave in one statement. Messages go to
// stderr, which keeps stdout clear for output that scripts read.
int complain(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kTool, message.c_str());
  return 1;
}

// The flush makes each line visible at once even when stdout is a pipe, which matters for watch(),
// whose lines appear over a long time.
void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Api {
 public:
  explicit Api(const std::string& server) : client_(server) {
    client_.set_connection_timeout(5, 0);
    // This has to stay longer than the longest wait a command asks the server for; watch() asks
    // for up to 1000 ms.
    client_.set_read_timeout(60, 0);
  }

  Result<Json> get(const std::string& path) { return answer(client_.Get(path), path); }

  Result<Json> post(const std::string& path, const Json& body) {
    auto text = writeJSON(body);
    // A body that cannot be serialized fails here, before anything is sent.
    if (!text) return std::unexpected(text.error());
    return answer(client_.Post(path, *text, "application/json"), path);
  }

 private:
  // The body is parsed before the status is looked at, because a refusal may carry its reason in
  // "error". Without such a text the raw body is shown instead. A 2xx answer must be JSON, or it
  // counts as a failure too.
  Result<Json> answer(const httplib::Result& res, const std::string& path) {
    if (!res) return fail(format("{} failed: {}", path, httplib::to_string(res.error())));
    auto body = parseJSON(res->body);
    if (res->status < 200 || res->status >= 300) {
      std::string message = body ? stringValue(*body, "error") : "";
      return fail(format("{}: HTTP {} {}", path, res->status, message.empty() ? res->body : message));
    }
    if (!body) return fail(format("{}: answer is not JSON", path));
    return std::move(*body);
  }

  httplib::Client client_;
};

// Builds the payload in layers, where later ones win: the --payload file, then --payload-json,
// which replaces the file's object as a whole, then the single keys, and last the overrides. The
// first problem ends it with an error, so enqueue() sends nothing half built.
Result<Json> readPayload(const Flags& flags) {
  Json payload = Json::object();
  if (flags.has("payload")) {
    std::ifstream in(flags.get("payload"), std::ios::binary);
    if (!in) return fail(format("cannot read {}", flags.get("payload")));
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parseJSONObject(text.str());
    if (!parsed) return fail(format("{} is not a JSON object: {}", flags.get("payload"), parsed.error().message()));
    payload = std::move(*parsed);
  }
  if (flags.has("payload-json")) {
    auto parsed = parseJSONObject(flags.get("payload-json"));
    if (!parsed) return fail(format("--payload-json is not a JSON object: {}", parsed.error().message()));
    payload = std::move(*parsed);
  }
  if (flags.has("workflow")) payload["workflowId"] = flags.get("workflow");
  if (flags.has("capability")) payload["capability"] = flags.get("capability");
  if (flags.has("mode")) payload["mode"] = flags.get("mode");

  // NODE.INPUT=VALUE overrides: --text keeps VALUE as text, --set reads it
  // as JSON when it parses (numbers, booleans) and as text otherwise.
  auto addOverride = [&](const std::string& spec, bool asText) -> Status {
    // The first '=' and the first '.' split the text, so the value may contain both. In
    // "6.text=a=b.c" the dot is at 1 and the equals sign at 6, which gives node "6", input "text"
    // and value "a=b.c".
    auto eq = spec.find('=');
    auto dot = spec.find('.');
    // Refuses a missing separator, a dot that appears only in the value ("text=1.5"), an empty
    // node (".text=1") and an empty input ("6.=1"). An empty value is allowed.
    if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq) {
      return fail(format("override must look like NODE.INPUT=VALUE, not {}", spec));
    }
    Json value = spec.substr(eq + 1);
    // With --set, "6.seed=42" stores the number 42; with --text it stores the string "42".
    if (!asText) {
      if (auto parsed = parseJSON(spec.substr(eq + 1))) value = std::move(*parsed);
    }
    // Overrides already in the payload are kept and the new ones go after them. Anything other
    // than a list under this key is replaced.
    if (!payload.contains("workflowOverrides") || !payload["workflowOverrides"].is_array()) {
      payload["workflowOverrides"] = Json::array();
    }
    payload["workflowOverrides"].push_back(
        Json{{"nodeId", spec.substr(0, dot)}, {"fieldName", spec.substr(dot + 1, eq - dot - 1)}, {"value", value}});
    return {};
  };
  // All --set overrides are added before all --text ones, whatever their order on the command
  // line.
  for (const std::string& spec : flags.all("set")) {
    if (auto st = addOverride(spec, false); !st) return std::unexpected(st.error());
  }
  for (const std::string& spec : flags.all("text")) {
    if (auto st = addOverride(spec, true); !st) return std::unexpected(st.error());
  }
  return payload;
}

// Walks "a.b.0.c": object keys, and list positions for numbers.
const Json* walk(const Json& root, const std::string& path) {
  // The pointer returned points into `root`, so it is good only while that value lives. An empty
  // path yields `root` itself.
  const Json* at = &root;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '.')) {
    if (at->is_array()) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // The whole part must be a number within the list. "1x" stops before its end, "-1" does not
      // parse as an unsigned index, and position 2 of a two-item list is out of range; each gives
      // null.
      if (ec != std::errc() || end != part.data() + part.size() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      at = member(*at, part);
      if (at == nullptr) return nullptr;
    }
  }
  return at;
}

// Strings come out bare, without JSON quotes, so a script can use a printed value directly.
// Everything else is printed as JSON, or as empty text when it cannot be written.
std::string shown(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return writeJSON(value).value_or("");
}

// A missing key reads as false.
bool flag(const Json& obj, std::string_view key) {
  const Json* value = member(obj, key);
  return value != nullptr && isTrue(*value);
}

// At most `limit` bytes, cut at a character boundary, with "..." when cut.
std::string shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // Leaves room for the dots, so `limit` must be at least 3 or the subtraction wraps around. With
  // 120 the cut starts at byte 117 and moves back while that byte continues a UTF-8 character; the
  // result never exceeds 120 bytes.
  size_t end = limit - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

std::string shortId(const std::string& id) { return id.substr(0, 8); }

// "HH:MM:SS" in local time of an RFC 3339 text.
std::string clockTime(const std::string& rfc3339) {
  auto t = Time::parse(rfc3339);
  if (!t) return rfc3339;
  std::string local = platform::withLocalOffset(*t).format();
  // In RFC 3339 text the date fills positions 0 to 9 and the separator is at 10, so the time is
  // the eight characters from 11. Text that did not parse was already returned as it came.
  return local.size() >= 19 ? local.substr(11, 8) : local;
}

double secondsBetween(const std::string& from, const std::string& to) {
  auto a = Time::parse(from);
  auto b = Time::parse(to);
  // An unreadable time gives 0, so a progress line is still printed, only with a meaningless
  // offset.
  if (!a || !b) return 0;
  return std::chrono::duration<double>(a->until(*b)).count();
}

// One event of a request as lines of the progress display.
std::vector<std::string> describe(const Json& event) {
  std::string type = stringValue(event, "type");
  // Stands in for a missing detail, so the lookups below need no null checks. It is a local
  // variable because `detail` may point to it until the function returns.
  const Json empty = Json::object();
  const Json* detail = member(event, "detail");
  if (detail == nullptr) detail = &empty;
  auto line = [](const char* label, const std::string& text) { return format("{:<12}{}", label, text); };

  if (type == "queued") return {line("queued", format("{} request waits for a worker", stringValue(*detail, "kind")))};
  if (type == "leased") {
    std::string text = format("by the worker (lease {}, token {}…, valid until {})", stringValue(*detail, "lease"),
                              shortId(stringValue(*detail, "leaseToken")),
                              clockTime(stringValue(*detail, "leaseExpiresAt")));
    // The bridge adds this key only when the request already has a checkpoint, so its presence
    // marks a resumed request.
    if (const Json* cp = member(*detail, "checkpoint")) {
      text += format(", resuming from checkpoint {}", stringValue(*cp, "state"));
    }
    return {line("leased", text)};
  }
  // The bridge logs the operator's expiry at once and a plain expiry when the request is leased
  // again, so after expire() and a new lease this line appears twice.
  if (type == "expired" || type == "expired-by-operator") {
    return {line("expired", "the lease ran out without a result; the request is free again")};
  }
  if (type == "checkpoint") {
    std::string state = stringValue(*detail, "state");
    // The detail is the checkpoint as the worker sent it, so both spellings of the key can occur,
    // as in the bridge's own lookup.
    std::string promptId = firstNonEmpty({stringValue(*detail, "promptId"), stringValue(*detail, "prompt_id")});
    if (state == "submitting") return {line("submitting", "the worker is about to send the prompt to ComfyUI")};
    if (state == "submitted") {
      return {line("submitted", format("ComfyUI accepted the prompt (prompt id {})", promptId)),
              line("waiting", "for ComfyUI to finish; the lease is renewed meanwhile")};
    }
    return {line("checkpoint", format("state {}", state.empty() ? "(none)" : state))};
  }
  if (type == "lease-renewed") {
    return {line("renewed", format("lease valid until {}", clockTime(stringValue(*detail, "leaseExpiresAt"))))};
  }
  if (type == "lease-refused") return {line("refused", "a lease update under an old token")};
  if (type == "result") {
    std::string status = stringValue(*detail, "status");
    std::string what = status;
    if (const Json* images = member(*detail, "images")) {
      what += format(", {} image{}", images->size(), images->size() == 1 ? "" : "s");
    }
    // The event carries the number of fields here, not the list, while the images above are a list
    // of URLs.
    if (const Json* fields = member(*detail, "fields")) what += format(", {} fields", stringValue(*fields));
    if (std::string error = stringValue(*detail, "error"); !error.empty()) {
      // The whole message is in the summary; a progress line stays short.
      what += ": " + shortened(error, 120);
    }
    return {line("stored", format("result {} taken by the bridge", what)),
            line("delivered", "acknowledged to the worker")};
  }
  if (type == "result-refused") return {line("refused", "a result under an old lease token (HTTP 409)")};
  if (type == "result-redelivered") return {line("redelivered", "the same result again (acknowledged again)")};
  if (type == "result-conflict") return {line("CONFLICT", "a second, different result for the same request")};
  if (type == "cleanup-refused") {
    return {line("cleanup", format("refused: {}", stringValue(*detail, "reason")))};
  }
  if (type == "cleaned-up") return {line("cleaned up", "the worker may now forget the delivered result")};
  // An event type without a wording of its own is still shown, with its raw detail, so a type
  // added to the bridge does not vanish from the display.
  return {line(type.c_str(), shown(*detail))};
}

int enqueue(Api& api, const Flags& flags) {
  auto payload = readPayload(flags);
  if (!payload) return complain(payload.error().message());
  auto answer = api.post("/dev/enqueue", Json{{"kind", flags.get("kind", "execute")}, {"payload", *payload}});
  if (!answer) return complain(answer.error().message());
  // The id is the only output, so a script can capture it and pass it on as --id.
  printLine(stringValue(*answer, "id"));
  return 0;
}

int list(Api& api) {
  auto answer = api.get("/dev/requests");
  if (!answer) return complain(answer.error().message());
  // The column widths must match those of the row format below, or the headings no longer line up.
  printLine(format("{:<4}{:<10}{:<9}{:<14}{:>7}{:>9}  {}", "#", "id", "kind", "state", "leases", "results",
                   "checkpoint"));
  const Json* requests = member(*answer, "requests");
  // The conditional makes a temporary list in either case, and the range-based for keeps it alive
  // until the loop ends.
  for (const Json& r : requests != nullptr ? *requests : Json::array()) {
    std::string state = stringValue(r, "state");
    // The star marks a lease that ran out while the state still reads as held, for example
    // "leased*".
    if (flag(r, "leaseExpired")) state += "*";
    const Json* cp = member(r, "checkpoint");
    std::string checkpoint = cp != nullptr && !cp->empty() ? shown(*cp) : "-";
    // The results column shows results taken, not deliveries, so a redelivered result does not
    // raise it.
    printLine(format("{:<4}{:<10}{:<9}{:<14}{:>7}{:>9}  {}", stringValue(r, "number"), shortId(stringValue(r, "id")),
                     stringValue(r, "kind"), state, stringValue(r, "leases"), stringValue(r, "resultsAccepted"),
                     checkpoint));
  }
  return 0;
}

int show(Api& api, const Flags& flags) {
  if (!flags.has("id")) return complain("show needs --id");
  auto record = api.get("/dev/requests/" + flags.get("id"));
  if (!record) return complain(record.error().message());
  if (!flags.has("field")) {
    printLine(shown(*record));
    return 0;
  }
  const Json* value = walk(*record, flags.get("field"));
  // Only a path that leads nowhere fails. A value that is present but null is found and printed as
  // null.
  if (value == nullptr) return complain(format("no {} in the request record", flags.get("field")));
  printLine(shown(*value));
  return 0;
}

int events(Api& api, const Flags& flags) {
  // No wait is asked for, so this prints what there is and ends. Passing the last "seq" seen as
  // --since continues after that event.
  auto answer = api.get(format("/dev/events?since={}", flags.get("since", "0")));
  if (!answer) return complain(answer.error().message());
  const Json* list = member(*answer, "events");
  for (const Json& e : list != nullptr ? *list : Json::array()) printLine(shown(e));
  return 0;
}

// Follows one request's events until it reaches the goal: "acknowledged"
// (a result was taken) or "cleaned-up" (the clean-up handshake ended).
int watch(Api& api, const Flags& flags) {
  if (!flags.has("id")) return complain("watch needs --id");
  std::string id = flags.get("id");
  std::string goal = flags.get("until", "acknowledged");
  if (goal != "acknowledged" && goal != "cleaned-up") return complain("--until is acknowledged or cleaned-up");
  auto timeout = flags.number("timeout", 120);
  if (!timeout) return complain(timeout.error().message());
  auto record = api.get("/dev/requests/" + id);
  if (!record) return complain(record.error().message());
  // Offsets count from the creation of the request, not from the start of the watch, so a second
  // watch of the same request shows the same times.
  std::string start = stringValue(*record, "createdAt");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*timeout);
  // Starting at 0 replays the events from before the watch began.
  std::uint64_t since = 0;
  for (;;) {
    // The state is read before the events, so every event up to the state
    // that ends the watch is printed.
    auto now = api.get("/dev/requests/" + id);
    if (!now) return complain(now.error().message());
    // A failed result counts as acknowledged too, so exit code 0 here says nothing about success;
    // summary() tells the two apart. The flag stays set after clean-up, so watching a cleaned-up
    // request ends at once.
    bool reached = goal == "acknowledged" ? flag(*now, "acknowledged") : stringValue(*now, "state") == "cleaned-up";
    // Once the goal is reached the remaining events are fetched without waiting. Before that, a
    // wait of up to a second keeps the loop from asking in quick succession.
    auto batch = api.get(format("/dev/events?since={}&waitMs={}", since, reached ? 0 : 1000));
    if (!batch) return complain(batch.error().message());
    // Moves past the events of other requests as well, so those skipped below are not fetched
    // again.
    since = static_cast<std::uint64_t>(numberValue(*batch, "next"));
    const Json* list = member(*batch, "events");
    for (const Json& event : list != nullptr ? *list : Json::array()) {
      // The event list covers the whole bridge, heartbeats included.
      if (stringValue(event, "requestId") != id) continue;
      // 12.3 seconds prints as "[ 12.3s]"; the fixed width keeps the lines aligned up to 999.9.
      std::string offset = format("[{:5.1f}s]", secondsBetween(start, stringValue(event, "at")));
      for (const std::string& text : describe(event)) printLine(format("  {} {}", offset, text));
    }
    if (reached) return 0;
    // Checked after a full round, so even --timeout 0 prints the events so far, and the watch can
    // run past its limit by the length of one round.
    if (std::chrono::steady_clock::now() >= deadline) {
      return complain(format("request {} did not reach {} within {} s (state {})", shortId(id), goal, *timeout,
                             stringValue(*now, "state")));
    }
  }
}

void summariseExecute(const Json& result) {
  printLine(format("  {:<10}{}", "mode", stringValue(result, "mode")));
  int n = 0;
  for (const char* key : {"images", "video", "audio"}) {
    const Json* entries = member(result, key);
    if (entries == nullptr) continue;
    // Images come as a list, while video and audio may be a single object, which is wrapped so
    // that one loop serves both. Numbering runs on across the kinds: two images and a video become
    // output 1, 2 and 3.
    Json list = entries->is_array() ? *entries : Json::array({*entries});
    for (const Json& entry : list) {
      printLine(format("  {:<10}{}  ({}, {})", format("output {}", ++n), stringValue(entry, "url"),
                       stringValue(entry, "mimeType"), stringValue(entry, "name")));
    }
  }
}

void summariseInspect(const Json& result) {
  // Each of the three parts is optional and is left out when the result lacks it.
  const Json* workflow = member(result, "workflowJson");
  if (workflow != nullptr && workflow->is_object()) {
    std::string classes;
    for (const auto& [id, node] : workflow->items()) {
      // Nodes are keyed by their id, so the line reads like "3 KSampler, 6 CLIPTextEncode".
      classes += (classes.empty() ? "" : ", ") + id + " " + stringValue(node, "class_type");
    }
    printLine(format("  {:<10}{} nodes: {}", "workflow", workflow->size(), classes));
  }
  const Json* fields = member(result, "fields");
  if (fields != nullptr && fields->is_array()) {
    printLine(format("  {:<10}{} editable inputs found:", "fields", fields->size()));
    for (const Json& field : *fields) {
      std::string source = stringValue(field, "source");
      const Json* fieldValue = member(field, "fieldValue");
      std::string value = fieldValue != nullptr ? shown(*fieldValue) : "";
      if (value.size() > 48) value = value.substr(0, 45) + "...";
      printLine(format("    {:<20}{:<8}{:<14}{}", stringValue(field, "id"), stringValue(field, "fieldType"),
                       source.empty() ? "-" : source, value));
    }
  }
  if (const Json* graph = member(result, "workflowGraph")) {
    const Json* nodes = member(*graph, "nodes");
    const Json* edges = member(*graph, "edges");
    // A missing node or edge list counts as 0.
    printLine(format("  {:<10}{} canvas nodes, {} edges", "graph", nodes != nullptr ? nodes->size() : 0,
                     edges != nullptr ? edges->size() : 0));
  }
}

// A readable account of a request's result; exits 1 when there is none or
// it failed, so scripts can stop there.
int summary(Api& api, const Flags& flags) {
  if (!flags.has("id")) return complain("summary needs --id");
  auto record = api.get("/dev/requests/" + flags.get("id"));
  if (!record) return complain(record.error().message());
  const Json* body = member(*record, "result");
  // The record holds null here until a result is taken, so this covers a request that is still
  // waiting or being worked on.
  if (body == nullptr || !body->is_object()) return complain("no result yet");
  std::string status = stringValue(*body, "status");
  printLine(format("  {:<10}{}", "status", status));
  // The same test as in DevBridge::result(), where anything but "succeeded" makes the request
  // failed. The error belongs to the account, so it goes to stdout and only the exit code signals
  // the failure.
  if (status != "succeeded") {
    printLine(format("  {:<10}{}", "error", stringValue(*body, "error")));
    return 1;
  }
  const Json* result = member(*body, "result");
  if (result == nullptr) return complain("the result body has no result");
  // The two kinds of request return differently shaped results, so the kind in the record picks
  // the reader.
  if (stringValue(*record, "kind") == "inspect") {
    summariseInspect(*result);
  } else {
    summariseExecute(*result);
  }
  return 0;
}

// The last heartbeat in one line, or one value of it with --field; exits 1
// before the first heartbeat, so scripts can wait for it.
int heartbeat(Api& api, const Flags& flags) {
  auto answer = api.get("/dev/heartbeat");
  if (!answer) return complain(answer.error().message());
  if (flags.has("field")) {
    // The path starts at the whole answer, not at the worker's own message, so a capability is
    // reached as "body.capabilities.comfyOnline", while "count" stands at the top.
    const Json* value = walk(*answer, flags.get("field"));
    if (value == nullptr) return complain(format("no {} in the heartbeat", flags.get("field")));
    printLine(shown(*value));
    return 0;
  }
  const Json* body = member(*answer, "body");
  const Json* caps = body != nullptr ? member(*body, "capabilities") : nullptr;
  if (caps == nullptr) return complain("the heartbeat has no capabilities");
  std::string workflows;
  if (const Json* list = member(*caps, "workflows"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) workflows += (workflows.empty() ? "" : ", ") + stringValue(entry, "workflowId");
  }
  printLine(format("ComfyUI {} is {}; workflows offered from {}: {}", stringValue(*caps, "comfyUrl"),
                   flag(*caps, "comfyOnline") ? "online" : "offline", stringValue(*caps, "workflowDir"),
                   workflows.empty() ? "none" : workflows));
  return 0;
}

int printGet(Api& api, const std::string& path) {
  auto answer = api.get(path);
  if (!answer) return complain(answer.error().message());
  printLine(shown(*answer));
  return 0;
}

}  // namespace

int runClientCommand(const std::string& command, const std::vector<std::string>& args) {
  static const std::vector<std::string> commands = {"enqueue", "list",    "show",   "heartbeat",
                                                    "events",  "watch",   "summary", "totals"};
  // -1 tells the caller that this is not a client command, apart from the exit codes 0 and 1. It
  // is returned before the options are parsed, so nothing has been printed yet.
  if (std::find(commands.begin(), commands.end(), command) == commands.end()) return -1;
  auto flags = Flags::parse(args);
  if (!flags) return complain(flags.error().message());
  // One list serves every command. An option that a command does not read, such as --payload with
  // list, is accepted and has no effect; only names outside the list are refused.
  if (auto unknown = flags->unknown({"server", "kind", "payload", "payload-json", "workflow", "capability", "mode",
                                     "set", "text", "id", "field", "since", "until", "timeout"})) {
    return complain(format("unknown option {}", *unknown));
  }
  if (!flags->has("server")) return complain(command + " needs --server http://127.0.0.1:PORT");
  Api api(flags->get("server"));
  if (command == "enqueue") return enqueue(api, *flags);
  if (command == "list") return list(api);
  if (command == "show") return show(api, *flags);
  if (command == "heartbeat") return heartbeat(api, *flags);
  if (command == "events") return events(api, *flags);
  if (command == "watch") return watch(api, *flags);
  if (command == "summary") return summary(api, *flags);
  // Only "totals" is left at this point. A name added to `commands` without a branch above would
  // end up here as well.
  return printGet(api, "/dev/totals");
}

}  // namespace vantrel::devbridge

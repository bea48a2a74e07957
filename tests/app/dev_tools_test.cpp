// The development tools as the worker and the crash tests see them: the
// development bridge service's lease protocol and counters, and the
// simulated ComfyUI's prompt checks, history, PNG outputs, uploads and
// ranged /view.
#include "dev_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/time.h"
#include "platform/crypto.h"
#include "vantrel-devbridge/in_process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using devtools::getJSON;
using devtools::postJSON;

// The same token is given to the bridge under test and sent by its callers; the refusal checks use
// a wrong one or none at all.
constexpr const char* kToken = "tools-token";

class DevBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devtools::haveBinary("vantrel-devbridge")) GTEST_SKIP() << "vantrel-devbridge is not built";
  }
  // Extra options go after the defaults, and a repeated option must win over the earlier one:
  // {"--poll-wait-ms", "5000"} has to replace the 200 given here. The short default keeps polls of
  // an empty queue quick.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--token", kToken, "--poll-wait-ms", "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    bridge_ = devtools::startTool("vantrel-devbridge", args);
    ASSERT_FALSE(bridge_.url.empty());
  }
  httplib::Headers auth() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }
  // The query carries the queue name and, when a worker asks, the clean-up question as well. The
  // bridge may hold the call for its whole poll wait, which has to stay below the client's 30 s
  // read timeout.
  devtools::JsonReply poll(const std::string& query) {
    return getJSON(bridge_.port, "/api/bridge/comfy/poll?" + query, auth());
  }
  devtools::JsonReply call(const std::string& endpoint, const Json& body) {
    return postJSON(bridge_.port, "/api/bridge/comfy/" + endpoint, body, auth());
  }
  // Queues work through the bridge's /dev/ side, which takes no token here. The check is an EXPECT
  // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  std::string enqueue(const std::string& kind, const Json& payload) {
    auto reply = postJSON(bridge_.port, "/dev/enqueue", Json{{"kind", kind}, {"payload", payload}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    return stringValue(reply.body, "id");
  }
  // The bridge's own account of a request: its state, checkpoints and counters. Tests use it to
  // check what a call changed, apart from what the call answered.
  Json record(const std::string& id) { return getJSON(bridge_.port, "/dev/requests/" + id).body; }

  devtools::Tool bridge_;
};

// Walks one request through two leases. The steps build on each other: token1 must go stale before
// the result is posted, and the counters at the end add up every call made on the way.
TEST_F(DevBridgeTest, LeaseCheckpointResultAndCleanUpFollowTheCurrentToken) {
  start();
  // Every bridge call needs the token; the refusal is an envelope.
  auto refused = getJSON(bridge_.port, "/api/bridge/comfy/poll?queue=execute", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(numberValue(refused.body, "code"), 401);
  EXPECT_FALSE(stringValue(refused.body, "msg").empty());

  // An empty queue answers after the poll wait with no request.
  auto empty = poll("queue=execute");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(numberValue(empty.body, "code"), 0);
  EXPECT_TRUE(empty.body["data"]["request"].is_null());

  std::string id = enqueue("execute", Json{{"workflowId", "txt2img-basic"}});
  std::string inspectId = enqueue("inspect", Json{{"workflowId", "txt2img-basic"}});
  Json first = poll("queue=execute").body["data"]["request"];
  ASSERT_EQ(stringValue(first, "id"), id) << "the inspect request must stay in its own queue";
  std::string token1 = stringValue(first, "leaseToken");
  EXPECT_EQ(token1.size(), 32u);
  EXPECT_TRUE(Time::parse(stringValue(first, "leaseExpiresAt")).has_value());
  EXPECT_EQ(stringValue(first["payload"], "workflowId"), "txt2img-basic");
  // A checkpoint appears in a leased request only after a lease call has supplied one; the second
  // lease below does carry it.
  EXPECT_FALSE(first.contains("checkpoint"));
  // The inspect request is still there to be leased, so the execute poll did not use it up.
  EXPECT_EQ(stringValue(poll("queue=inspect").body["data"]["request"], "id"), inspectId);

  auto accepted = call("lease", Json{{"requestId", id}, {"leaseToken", token1}, {"checkpoint", {{"state", "submitting"}}}});
  EXPECT_TRUE(isTrue(accepted.body["data"]["accepted"])) << accepted.text;
  EXPECT_TRUE(Time::parse(stringValue(accepted.body["data"], "leaseExpiresAt")).has_value());
  // A known request with the wrong token is a conflict, 409. An unknown request is 404 even though
  // token1 is a live token, so a caller can tell a lost lease from a request that does not exist.
  EXPECT_EQ(call("lease", Json{{"requestId", id}, {"leaseToken", "stale"}}).status, 409);
  EXPECT_EQ(call("lease", Json{{"requestId", "nope"}, {"leaseToken", token1}}).status, 404);
  EXPECT_EQ(stringValue(record(id), "state"), "submitting");

  // Once the lease runs out the request is leased again, with a new token
  // and the last checkpoint accepted.
  ASSERT_EQ(postJSON(bridge_.port, "/dev/requests/" + id + "/expire", Json::object()).status, 200);
  Json second = poll("queue=execute").body["data"]["request"];
  ASSERT_EQ(stringValue(second, "id"), id);
  std::string token2 = stringValue(second, "leaseToken");
  EXPECT_NE(token2, token1);
  EXPECT_EQ(stringValue(second["checkpoint"], "state"), "submitting");
  // This token was accepted before the expiry. Handing the request out again is what makes it
  // stale, so a worker that lost its lease can no longer report on it.
  EXPECT_EQ(call("lease", Json{{"requestId", id}, {"leaseToken", token1}}).status, 409);

  // Three variants of one result follow: stale differs only in its token, body is sent twice
  // unchanged, and other has the current token but a different status. Each one moves a different
  // counter, checked at the end.
  Json body{{"requestId", id}, {"leaseToken", token2}, {"status", "succeeded"}, {"result", {{"mode", "image"}}}};
  Json stale = body;
  stale["leaseToken"] = token1;
  EXPECT_EQ(call("result", stale).status, 409);
  EXPECT_TRUE(isTrue(call("result", body).body["data"]["acknowledged"]));
  EXPECT_TRUE(isTrue(call("result", body).body["data"]["acknowledged"])) << "a redelivery is acknowledged again";
  Json other = body;
  other["status"] = "failed";
  // The answer is left unchecked; what matters is that the record counts a conflict and keeps the
  // first status.
  call("result", other);

  // The clean-up question is answered yes only for the token the result
  // came with, and again when asked twice.
  auto wrongCleanup = poll("queue=execute&cleanupRequestId=" + id + "&cleanupLeaseToken=" + token1);
  EXPECT_FALSE(isTrue(wrongCleanup.body["data"]["cleanupAcknowledged"]));
  EXPECT_EQ(stringValue(record(id), "state"), "succeeded");
  // The first round moves the request to cleaned-up. The second stands for a worker that missed
  // the answer and asks again, and it must get the same yes.
  for (int i = 0; i < 2; ++i) {
    auto cleanup = poll("queue=execute&cleanupRequestId=" + id + "&cleanupLeaseToken=" + token2);
    EXPECT_TRUE(isTrue(cleanup.body["data"]["cleanupAcknowledged"]));
    EXPECT_TRUE(cleanup.body["data"]["request"].is_null()) << "a finished request is never leased again";
  }

  Json r = record(id);
  EXPECT_EQ(stringValue(r, "state"), "cleaned-up");
  EXPECT_EQ(numberValue(r, "leases"), 2);
  // Four results were posted but three are counted here: the one with the stale token appears only
  // under resultsRefused. The three are one accepted, one redelivery and one conflicting.
  EXPECT_EQ(numberValue(r, "resultPosts"), 3);
  EXPECT_EQ(numberValue(r, "resultsAccepted"), 1);
  EXPECT_EQ(numberValue(r, "resultsRefused"), 1);
  EXPECT_EQ(numberValue(r, "redeliveries"), 1);
  EXPECT_EQ(numberValue(r, "conflictingResults"), 1);
  EXPECT_EQ(stringValue(r["result"], "status"), "succeeded") << "the first result taken is kept";
  // Only the first lease call sent a checkpoint, and leasing the request again adds no second
  // copy.
  ASSERT_EQ(r["checkpoints"].size(), 1u);
  EXPECT_EQ(stringValue(r["checkpoints"][0], "state"), "submitting");
}

TEST_F(DevBridgeTest, AnExpiredLeaseReachesAParkedPoll) {
  // The lease has to end well inside the poll wait. With 1 s against 5 s, the second poll is
  // already waiting when the request becomes free.
  start({"--lease-seconds", "1", "--poll-wait-ms", "5000"});
  std::string id = enqueue("execute", Json::object());
  Json first = poll("queue=execute").body["data"]["request"];
  ASSERT_EQ(stringValue(first, "id"), id);
  // The poll is parked while the lease runs; it must wake for the expiry
  // rather than answer empty at the end of its wait.
  auto start = std::chrono::steady_clock::now();
  Json second = poll("queue=execute").body["data"]["request"];
  EXPECT_EQ(stringValue(second, "id"), id);
  EXPECT_NE(stringValue(second, "leaseToken"), stringValue(first, "leaseToken"));
  // The lease ends after about 1 s, while an unwoken poll would answer at 5 s. The bound of 4.5 s
  // separates the two and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
}

// The crash test acts through these hooks; a hook that silently stopped
// firing would leave it passing without ever killing at its points.
TEST(InProcessBridgeTest, HooksSeeEachCallAndMayAnswerInsteadOrChangeTheAnswer) {
  // The hooks run while the service handles a call, on another thread than the test body, so the
  // list is guarded by the mutex. Both are declared before the service and therefore outlive it.
  std::vector<std::string> seen;
  std::mutex mu;
  devbridge::Settings settings;
  settings.pollWait = 50ms;
  // The duration is chosen per request. At 100 ms a lease can run out during the 150 ms sleep
  // below without the /expire call.
  settings.leaseDurationOf = [](const std::string&) { return 100ms; };
  devbridge::RouteHooks hooks;
  // Returning an answer replaces the service's own handling, and nullopt lets the call through.
  // The log joins queue and requestId because a poll carries the first and a result the second,
  // giving "before poll execute" or "before result " with the id.
  hooks.before = [&](const std::string& call, const JsonMap& body) -> std::optional<devbridge::Answer> {
    std::lock_guard lock(mu);
    seen.push_back("before " + call + " " + stringValue(body, "queue") + stringValue(body, "requestId"));
    if (call == "result") return devbridge::Answer{409, nullptr, "taken by the hook"};
    return std::nullopt;
  };
  // The answer is changed in place before it is sent. The object check is needed because a poll
  // that finds no work has a null request, which has no field to erase.
  hooks.after = [&](const std::string& call, const JsonMap&, devbridge::Answer& answer) {
    std::lock_guard lock(mu);
    seen.push_back("after " + call);
    if (call == "poll" && answer.data["request"].is_object()) answer.data["request"].erase("leaseExpiresAt");
  };
  devbridge::InProcessBridge service(settings, kToken, hooks);
  ASSERT_FALSE(service.url().empty());
  // The port is the text after the last colon; the scheme contains a colon too, so searching from
  // the front would find the wrong one.
  const int port = std::stoi(service.url().substr(service.url().rfind(':') + 1));
  const httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
  // Queued directly on the bridge object rather than over HTTP, so the list of seen calls gets no
  // entry for it.
  auto id = service.bridge().enqueue("execute", Json::object());
  ASSERT_TRUE(id);

  Json first = getJSON(port, "/api/bridge/comfy/poll?queue=execute", auth).body["data"]["request"];
  EXPECT_EQ(stringValue(first, "id"), *id);
  EXPECT_FALSE(first.contains("leaseExpiresAt"));
  auto refused = postJSON(port, "/api/bridge/comfy/result",
                          Json{{"requestId", *id}, {"leaseToken", stringValue(first, "leaseToken")}, {"status", "failed"}},
                          auth);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(stringValue(refused.body, "msg"), "taken by the hook");
  // The default of -1 makes a missing counter fail the check instead of passing for zero.
  EXPECT_EQ(service.bridge().show(*id)->value("resultPosts", -1), 0) << "the service must not see the call";
  // The per-request lease duration: the lease runs out and the request is
  // handed out again.
  std::this_thread::sleep_for(150ms);
  Json second = getJSON(port, "/api/bridge/comfy/poll?queue=execute", auth).body["data"]["request"];
  EXPECT_EQ(stringValue(second, "id"), *id);
  EXPECT_EQ(service.bridge().show(*id)->value("leases", 0), 2);
  // A call without the token reaches neither hook.
  EXPECT_EQ(getJSON(port, "/api/bridge/comfy/poll?queue=execute").status, 401);

  std::lock_guard lock(mu);
  // Five entries, not six: a call answered by the before hook does not go on to the after hook, so
  // the result has no "after". The poll without a token adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"before poll execute", "after poll", "before result " + *id,
                                            "before poll execute", "after poll"}));
}

// Each test gets its own simulator and its own copy of the shipped workflow. That is why tests may
// edit nodes freely and expect exact totals and file numbers that start from the beginning.
class SimComfyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devtools::haveBinary("vantrel-simcomfy")) GTEST_SKIP() << "vantrel-simcomfy is not built";
    comfy_ = devtools::startTool("vantrel-simcomfy", {"--run-ms", "200"});
    ASSERT_FALSE(comfy_.url.empty());
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/workflows/txt2img-basic.json");
    std::stringstream text;
    text << in.rdbuf();
    // An unreadable or malformed file becomes an empty object, so the node count below fails in
    // SetUp before any test edits nodes by their ids.
    workflow_ = parseJSONObject(text.str()).value_or(Json::object());
    ASSERT_EQ(workflow_.size(), 7u);
  }
  // The client id is new for every submission, so prompts that the simulator counts as duplicates
  // are matched without regard to it.
  devtools::JsonReply submit(const Json& prompt) {
    return postJSON(comfy_.port, "/prompt", Json{{"prompt", prompt}, {"client_id", platform::randomID()}});
  }
  // The history entry once the prompt has finished.
  Json finished(const std::string& promptId) {
    for (int i = 0; i < 100; ++i) {
      Json history = getJSON(comfy_.port, "/history/" + promptId).body;
      if (history.contains(promptId)) return history[promptId];
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  devtools::Tool comfy_;
  Json workflow_;
};

TEST_F(SimComfyTest, RefusesPromptsComfyUIWouldRefuse) {
  // One change to the shipped workflow and the refusal it should cause. A null nodeErrorType means
  // the refusal concerns the whole prompt and no node error is checked.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* errorType;  // nullptr: accepted
    const char* nodeErrorType;
  };
  const Case cases[] = {
      {"the shipped workflow", [](Json&) {}, nullptr, nullptr},
      {"unknown class", [](Json& w) { w["3"]["class_type"] = "NoSuchNode"; }, "invalid_prompt", nullptr},
      {"no output node", [](Json& w) { w.erase("9"); }, "prompt_no_outputs", nullptr},
      {"checkpoint not offered", [](Json& w) { w["4"]["inputs"]["ckpt_name"] = "missing.safetensors"; },
       "prompt_outputs_failed_validation", "value_not_in_list"},
      {"required input missing", [](Json& w) { w["3"]["inputs"].erase("steps"); },
       "prompt_outputs_failed_validation", "required_input_missing"},
      {"link of the wrong type", [](Json& w) { w["3"]["inputs"]["positive"] = Json::array({"4", 0}); },
       "prompt_outputs_failed_validation", "return_type_mismatch"},
      {"number above its maximum", [](Json& w) { w["3"]["inputs"]["denoise"] = 2; },
       "prompt_outputs_failed_validation", "value_bigger_than_max"},
      {"broken node outside every output's graph", [](Json& w) { w["50"] = {{"class_type", "KSampler"}, {"inputs", Json::object()}}; },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so one case's damage cannot cause the next one's
    // refusal.
    Json w = workflow_;
    c.change(w);
    auto reply = submit(w);
    if (c.errorType == nullptr) {
      EXPECT_EQ(reply.status, 200) << reply.text;
      EXPECT_FALSE(stringValue(reply.body, "prompt_id").empty());
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(stringValue(reply.body["error"], "type"), c.errorType) << reply.text;
    if (c.nodeErrorType != nullptr) {
      std::string found;
      // Node ids are not compared, only the type of the first error; with several failing nodes
      // the last one visited decides. If no node is listed, found stays empty and the check fails.
      for (const auto& [id, node] : reply.body["node_errors"].items()) found = stringValue(node["errors"][0], "type");
      EXPECT_EQ(found, c.nodeErrorType) << reply.text;
    }
  }
  auto missing = postJSON(comfy_.port, "/prompt", Json{{"client_id", "x"}});
  EXPECT_EQ(missing.status, 400);
  Json counts = getJSON(comfy_.port, "/dev/prompts").body;
  // Only accepted prompts count towards the total: the shipped workflow and the one with the
  // unconnected broken node. The 7 rejected are the six refused cases plus the body without a
  // prompt.
  EXPECT_EQ(numberValue(counts, "total"), 2);
  EXPECT_EQ(numberValue(counts, "rejected"), 7);
}

// Reads a PNG the way a decoder would, for a writer that only uses stored
// deflate blocks: every chunk's CRC, the zlib framing and the Adler-32 of
// the pixel rows. Returns the width and height, or {0, 0} with a failure.
std::pair<int, int> checkPNG(const std::string& png) {
  // PNG stores its numbers with the high byte first. Each byte is made unsigned before widening,
  // since a plain char of 0x80 or more may be negative and would fill the upper bits with ones.
  auto be32 = [&](size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // CRC-32 worked out bit by bit in its reflected form. The term 0u - (c & 1) is all ones when the
  // low bit is set and zero otherwise, so it applies the polynomial without a branch.
  auto crc = [](const std::string& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) {
    ADD_FAILURE() << "no PNG signature";
    return {0, 0};
  }
  int width = 0, height = 0;
  std::string idat;
  // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so 12 bytes plus the data.
  // IHDR has 13 data bytes: starting at 8 after the signature, it puts the next chunk at 33. The
  // CRC covers type and data but not the length.
  for (size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = be32(at);
    std::string typeAndData = png.substr(at + 4, 4 + length);
    if (crc(typeAndData) != be32(at + 8 + length)) ADD_FAILURE() << "bad CRC in " << typeAndData.substr(0, 4);
    if (typeAndData.starts_with("IHDR")) {
      width = static_cast<int>(be32(at + 8));
      height = static_cast<int>(be32(at + 12));
    }
    // The zlib stream may be split over several IDAT chunks at arbitrary points, so the pieces are
    // joined before any of it is read.
    if (typeAndData.starts_with("IDAT")) idat += typeAndData.substr(4);
    at += 12 + length;
  }
  std::string raw;
  size_t at = 2;
  EXPECT_EQ(idat.substr(0, 2), std::string("\x78\x01"));
  // Each stored block has a 5-byte header: a byte whose low bit marks the last block, then the
  // length and its complement, both low byte first. Reading starts at 2, past the zlib header, and
  // ends with at just behind the last block.
  for (bool last = false; !last && at + 5 <= idat.size();) {
    last = idat[at] & 1;
    size_t length = std::uint8_t(idat[at + 1]) | (std::uint8_t(idat[at + 2]) << 8);
    size_t inverse = std::uint8_t(idat[at + 3]) | (std::uint8_t(idat[at + 4]) << 8);
    EXPECT_EQ(length ^ 0xFFFF, inverse);
    raw += idat.substr(at + 5, length);
    at += 5 + length;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // The Adler-32 checksum follows the last block and, unlike the block lengths, has its high byte
  // first. It covers the unpacked rows, not the block headers.
  EXPECT_EQ((b << 16) | a, std::uint32_t(std::uint8_t(idat[at])) << 24 | std::uint32_t(std::uint8_t(idat[at + 1])) << 16 |
                               std::uint32_t(std::uint8_t(idat[at + 2])) << 8 | std::uint8_t(idat[at + 3]));
  // Every row is one filter byte and three bytes per pixel. For 96 by 64 that is 64 * (1 + 288) =
  // 18496 bytes.
  EXPECT_EQ(raw.size(), static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 3));
  return {width, height};
}

TEST_F(SimComfyTest, RunsPromptsToHistoryWithPicturesFromThePromptText) {
  Json small = workflow_;
  // Width and height differ, so a picture with the two swapped would not pass, and a small picture
  // keeps the run short.
  small["5"]["inputs"]["width"] = 96;
  small["5"]["inputs"]["height"] = 64;
  auto reply = submit(small);
  ASSERT_EQ(reply.status, 200) << reply.text;
  std::string promptId = stringValue(reply.body, "prompt_id");
  Json entry = finished(promptId);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(stringValue(entry["status"], "status_str"), "success");
  EXPECT_TRUE(isTrue(entry["status"]["completed"]));
  Json image = entry["outputs"]["9"]["images"][0];
  EXPECT_EQ(stringValue(image, "filename"), "vantrel_00001_.png");
  EXPECT_EQ(stringValue(image, "type"), "output");

  auto c = devtools::client(comfy_.port);
  auto view = c.Get("/view?filename=vantrel_00001_.png&subfolder=&type=output");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->status, 200);
  EXPECT_EQ(view->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(checkPNG(view->body), std::make_pair(96, 64));

  // Ranges, and a stale If-Range that asks for the whole file again.
  auto part = c.Get("/view?filename=vantrel_00001_.png&subfolder=&type=output", {{"Range", "bytes=0-7"}});
  // Both ends of a byte range are inclusive, so 0-7 is eight bytes.
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, view->body.substr(0, 8));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-7/" + std::to_string(view->body.size()));
  auto whole = c.Get("/view?filename=vantrel_00001_.png&subfolder=&type=output",
                     {{"Range", "bytes=0-7"}, {"If-Range", "\"stale\""}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), view->body.size());
  EXPECT_EQ(c.Get("/view?filename=missing.png&type=output")->status, 404);

  // The same content again counts as a duplicate; another text draws
  // another picture; "[fail]" ends in ComfyUI's error shape.
  ASSERT_EQ(submit(small).status, 200);
  Json other = small;
  other["6"]["inputs"]["text"] = "a different prompt";
  std::string otherId = stringValue(submit(other).body, "prompt_id");
  ASSERT_FALSE(finished(otherId).is_null());
  // The repeated prompt also saved a picture, number 2, so the different text ends up in number 3.
  // Waiting for the later prompt is enough, as the file numbers follow the order of submission.
  auto otherView = c.Get("/view?filename=vantrel_00003_.png&subfolder=&type=output");
  ASSERT_TRUE(otherView);
  EXPECT_NE(otherView->body, view->body);
  Json failing = small;
  failing["6"]["inputs"]["text"] = "please [fail]";
  Json failed = finished(stringValue(submit(failing).body, "prompt_id"));
  EXPECT_EQ(stringValue(failed["status"], "status_str"), "error");
  EXPECT_TRUE(failed["outputs"].empty());

  Json counts = getJSON(comfy_.port, "/dev/prompts").body;
  // The four are small twice, the different text and the failing one; a prompt that fails while
  // running still counts as accepted. The list keeps duplicates as entries of their own, which
  // puts the different text at index 2.
  EXPECT_EQ(numberValue(counts, "total"), 4);
  EXPECT_EQ(numberValue(counts, "distinct"), 3);
  ASSERT_EQ(counts["duplicates"].size(), 1u);
  EXPECT_EQ(numberValue(counts["duplicates"][0], "count"), 2);
  EXPECT_EQ(stringValue(counts["prompts"][2], "positiveText"), "a different prompt");
}

// For the benchmarks: saved images served from one file on disk, in
// ranges that cross the pieces it is read in, and when the history first
// showed each prompt.
TEST_F(SimComfyTest, SavedWorkflowsGoThroughTheUserdataAPIAsInComfyUI) {
  // Before anything is saved the directory does not exist, and the answer is 404 rather than an
  // empty list.
  auto none = getJSON(comfy_.port, "/api/userdata?dir=workflows&recurse=true&full_info=true");
  EXPECT_EQ(none.status, 404);
  // The slashes are sent as %2F so that the whole path stays one segment of the URL. The answer
  // names the file with its "workflows/" prefix, while the listing below is relative to the
  // directory asked for.
  auto saved = postJSON(comfy_.port, "/api/userdata/workflows%2Fsub%2Fmine.json", workflow_);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body, "workflows/sub/mine.json");
  auto list = getJSON(comfy_.port, "/api/userdata?dir=workflows&recurse=true&full_info=true");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["path"], "sub/mine.json");
  auto one = getJSON(comfy_.port, "/api/userdata/workflows%2Fsub%2Fmine.json");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, workflow_);
  EXPECT_EQ(getJSON(comfy_.port, "/api/userdata/workflows%2Fgone.json").status, 404);
}

TEST_F(SimComfyTest, OutputFileIsServedFromDisk) {
  const std::string path = ::testing::TempDir() + "simcomfy-output-" + platform::randomID();
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // Neighbouring bytes differ by 30 or 31, so a range that starts one byte off does not match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 8);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the simulator starts.
  std::ofstream(path, std::ios::binary) << bytes;
  devtools::Tool big = devtools::startTool("vantrel-simcomfy", {"--run-ms", "0", "--output-file", path});
  ASSERT_FALSE(big.url.empty());
  auto reply = postJSON(big.port, "/prompt", Json{{"prompt", workflow_}, {"client_id", "c"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  const std::string promptId = stringValue(reply.body, "prompt_id");
  // This must come before the first history request, because that request is what sets the time.
  // Listing the prompts does not set it.
  EXPECT_FALSE(getJSON(big.port, "/dev/prompts").body["prompts"][0].contains("historyShownAtMs"));
  Json history = getJSON(big.port, "/history/" + promptId).body;
  const std::string filename = stringValue(history[promptId]["outputs"]["9"]["images"][0], "filename");
  ASSERT_FALSE(filename.empty()) << history;
  EXPECT_GT(numberValue(getJSON(big.port, "/dev/prompts").body["prompts"][0], "historyShownAtMs"), 0);

  auto c = devtools::client(big.port);
  const std::string view = "/view?filename=" + filename + "&subfolder=&type=output";
  auto whole = c.Get(view);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of bytes.
  EXPECT_TRUE(whole->body == bytes) << whole->body.size() << " bytes";
  // The range starts 6 bytes before 1 MiB (1048576) and ends at 8 bytes past 2 MiB (2097152), so
  // it crosses both marks. With inclusive ends it is 1048591 bytes long.
  auto part = c.Get(view, {{"Range", "bytes=1048570-2097160"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == bytes.substr(1048570, 2097160 - 1048570 + 1));
  std::filesystem::remove(path);
}

// ComfyUI lists waiting prompts in the order of its heap, which is not
// their order once the first has left it: a worker must not count on it.
TEST_F(SimComfyTest, PendingQueueComesInHeapOrder) {
  // The first prompt has to be still running when all six are in and the queue is read, which the
  // fixture's 200 ms might not allow.
  auto slow = devtools::startTool("vantrel-simcomfy", {"--run-ms", "1500"});
  ASSERT_FALSE(slow.url.empty());
  // A refused body uses up a number too.
  EXPECT_EQ(postJSON(slow.port, "/prompt", Json{{"client_id", "x"}}).status, 400);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    Json prompt = workflow_;
    prompt["6"]["inputs"]["text"] = "queued " + std::to_string(i);
    auto reply = postJSON(slow.port, "/prompt", Json{{"prompt", prompt}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    ids.push_back(stringValue(reply.body, "prompt_id"));
  }
  // Turns a queue entry into the index at which its prompt was submitted, by the prompt id in its
  // second field. An id not submitted here gives 6, which matches none of the expected orders.
  auto position = [&](const Json& entry) {
    return std::find(ids.begin(), ids.end(), stringValue(entry[1])) - ids.begin();
  };
  auto order = [&](const Json& queue) {
    std::vector<long> out;
    for (const Json& entry : queue["queue_pending"]) out.push_back(position(entry));
    return out;
  };
  Json queue = getJSON(slow.port, "/queue").body;
  ASSERT_EQ(queue["queue_running"].size(), 1u);
  EXPECT_EQ(position(queue["queue_running"][0]), 0);
  // The refused body took number 0, so the first accepted prompt has number 1.
  EXPECT_EQ(queue["queue_running"][0][0], 1);
  EXPECT_EQ(order(queue), (std::vector<long>{1, 2, 3, 4, 5}));
  // Once the second runs, heapq's pop has moved the last one up.
  for (int i = 0; i < 100 && position(queue["queue_running"][0]) != 1; ++i) {
    // The wait is up to about 5 s against runs of 1.5 s, and looking every 50 ms catches the
    // second prompt while it is still the one running.
    std::this_thread::sleep_for(50ms);
    queue = getJSON(slow.port, "/queue").body;
  }
  ASSERT_EQ(position(queue["queue_running"][0]), 1);
  // Popping 1 from [1, 2, 3, 4, 5] puts the last entry, 5, at the root. Then 2 moves up over it,
  // and 4 moves up into the place of 2, which leaves [2, 4, 3, 5].
  EXPECT_EQ(order(queue), (std::vector<long>{2, 4, 3, 5}));
}

TEST_F(SimComfyTest, UploadsTakeTheWorkersFormAndFeedLoadImage) {
  // The part header as the worker writes it: filename first, values bare.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; filename=ref1.png; name=image\r\nContent-Type: image/png\r\n\r\n"
      "PNGBYTES\r\n--XyZ--\r\n";
  std::string other = body;
  other.replace(other.find("PNGBYTES"), 8, "OTHERBYTES");
  auto c = devtools::client(comfy_.port);
  // As ComfyUI answers: the same bytes again keep their name, other bytes
  // under a taken name are numbered.
  for (auto [form, expected] : {std::pair{&body, "ref1.png"}, std::pair{&body, "ref1.png"},
                                std::pair{&other, "ref1 (1).png"}, std::pair{&body, "ref1.png"}}) {
    // The boundary here must match the one written in the bodies. The last round shows that the
    // numbered file did not change how the first bytes are resolved: they still get ref1.png.
    auto res = c.Post("/upload/image", *form, "multipart/form-data; boundary=XyZ");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json answer = parseJSON(res->body).value_or(Json(nullptr));
    EXPECT_EQ(stringValue(answer, "name"), expected);
    EXPECT_EQ(stringValue(answer, "type"), "input");
  }
  auto noImage = c.Post("/upload/image", "--XyZ\r\nContent-Disposition: form-data; name=other\r\n\r\nx\r\n--XyZ--\r\n",
                        "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(noImage);
  EXPECT_EQ(noImage->status, 400);

  auto stored = c.Get("/view?filename=ref1.png&type=input");
  ASSERT_TRUE(stored);
  // The upload of other bytes under the same name must not have overwritten the first file.
  EXPECT_EQ(stored->body, "PNGBYTES");
  Json info = getJSON(comfy_.port, "/object_info").body;
  // Four uploads left two files, listed by name; the space in "ref1 (1).png" sorts before the dot
  // in "ref1.png".
  EXPECT_EQ(info["LoadImage"]["input"]["required"]["image"][0], Json::array({"ref1 (1).png", "ref1.png"}));
  Json loader = workflow_;
  loader["20"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "ref1.png"}}}};
  // A link is a node id and an output index. Pointing the output node at the loader puts the
  // uploaded picture into the graph that is checked; an unconnected loader would be ignored like
  // the broken node in the refusal test.
  loader["9"]["inputs"]["images"] = Json::array({"20", 0});
  EXPECT_EQ(submit(loader).status, 200);
}

}  // namespace
}  // namespace vantrel

// vantrel-simcomfy: a stand-in for ComfyUI's HTTP API on loopback, for the
// demo and the end-to-end tests. It answers the endpoints the worker uses
// (/system_stats, /object_info, /prompt, /queue, /history, /upload/image, /view)
// plus /dev/ views of what it received.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../common/tool_server.h"
#include "../common/ws_upgrade.h"
#include "comfy_sim.h"
#include "multipart.h"

namespace {

using namespace vantrel;
using tools::sendJSON;

// Maps HTTP and WebSocket requests onto one shared SimComfy and sends back what it returns as
// JSON, file bytes or pushed events. main checks the flags, builds the simulation, then the
// server, adds the routes and finally the event streams, and serves until a signal arrives.
// Uploads take two cooperating steps: a pre-routing hook moves the Content-Type aside, and the
// upload handler reads it back to split the raw body. Saved workflows live outside the simulation,
// in a map with its own lock. Events run the other way: a ticker thread polls the simulation and
// looks up the connected peer by client id.
constexpr const char* kUsage = R"(usage:
  vantrel-simcomfy [--listen 127.0.0.1:PORT] [--run-ms N] [--output-file PATH]
      PORT 0 (the default) picks a free port; the first line on standard output
      tells which: "vantrel-simcomfy listening on http://127.0.0.1:PORT".
      --run-ms: how long each prompt runs (default 1500); prompts run one at a time.
      --output-file: every saved image is this file, read from disk (for benchmarks).
  Workflows saved with POST /api/userdata/workflows%2F<path> are listed and served as ComfyUI does.
  Operator views: GET /dev/prompts (submissions, counted by content), GET /dev/uploads,
  GET|POST /dev/config ({"runMs": N}).
)";

// The workflows of ComfyUI's user folder, in memory: saved with POST
// /api/userdata/workflows%2F<path> as ComfyUI's editor saves them, listed
// and served as its user manager does.
struct UserWorkflows {
  // Guards files, since the server may run the handlers that share it on several threads at once.
  std::mutex mu;
  std::map<std::string, std::string> files;  // path below workflows -> text
};

// Turns the captured part of the route into a plain path by replacing escaped slashes in either
// case: workflows%2Fa%2fb.json becomes workflows/a/b.json. Other percent escapes are left as they
// are here. Each pass removes one escape and inserts none, so the loop ends.
std::string userdataFile(const httplib::Request& req) {
  std::string file = req.matches[1];
  for (std::size_t at; (at = file.find("%2F")) != std::string::npos || (at = file.find("%2f")) != std::string::npos;) {
    file.replace(at, 3, "/");
  }
  return file;
}

// The three handlers share ownership of the store through their captured pointers, so it lives as
// long as the routes do. Nothing is written to disk, and saved workflows vanish with the process.
void installUserdata(httplib::Server& server) {
  auto saved = std::make_shared<UserWorkflows>();
  server.Get("/api/userdata", [saved](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(saved->mu);
    // An empty store answers like a missing folder, so a client gets 404 rather than an empty list
    // until the first save.
    if (req.get_param_value("dir") != "workflows" || saved->files.empty()) {
      res.status = 404;
      res.set_content("Directory not found", "text/plain");
      return;
    }
    Json list = Json::array();
    for (const auto& [path, text] : saved->files) {
      list.push_back({{"path", path}, {"size", text.size()}, {"modified", 1700000000000}, {"created", 1700000000000}});
    }
    sendJSON(res, 200, list);
  });
  server.Get(R"(/api/userdata/(.+))", [saved](const httplib::Request& req, httplib::Response& res) {
    const std::string file = userdataFile(req);
    std::lock_guard lock(saved->mu);
    // The keys leave out the workflows/ prefix, which is 10 characters long, hence substr(10). A
    // name without the prefix takes the same 404 path as an unknown file.
    auto it = file.starts_with("workflows/") ? saved->files.find(file.substr(10)) : saved->files.end();
    if (it == saved->files.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/json");
  });
  server.Post(R"(/api/userdata/(.+))", [saved](const httplib::Request& req, httplib::Response& res) {
    const std::string file = userdataFile(req);
    if (!file.starts_with("workflows/") || file.find("..") != std::string::npos) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(saved->mu);
    // Saving to an existing path replaces its text without a conflict answer.
    saved->files[file.substr(10)] = req.body;
    // The reply is the full name with its workflows/ prefix, unlike the path values in the
    // listing, which omit it.
    sendJSON(res, 200, Json(file));
  });
}

// The handlers keep a reference to sim, so it must outlive the server; main declares it first for
// that reason.
void installComfyAPI(httplib::Server& server, simcomfy::SimComfy& sim) {
  installUserdata(server);
  server.Get("/system_stats", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.systemStats());
  });
  server.Get("/object_info", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.objectInfo());
  });
  server.Get(R"(/object_info/([^/]+))", [&sim](const httplib::Request& req, httplib::Response& res) {
    // Held in a local because the pointer from the lookup below is still read while the answer is
    // built.
    Json all = sim.objectInfo();
    const Json* one = member(all, std::string(req.matches[1]));
    // An unknown class is not an error here: the answer is 200 with an empty object.
    sendJSON(res, 200, one != nullptr ? Json{{std::string(req.matches[1]), *one}} : Json::object());
  });
  server.Post("/prompt", [&sim](const httplib::Request& req, httplib::Response& res) {
    simcomfy::Reply reply = sim.submit(req.body);
    sendJSON(res, reply.status, reply.body);
  });
  server.Get("/prompt", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.queueInfo());
  });
  server.Get("/queue", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.queue());
  });
  server.Get("/history", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.historyAll());
  });
  server.Get(R"(/history/([^/]+))", [&sim](const httplib::Request& req, httplib::Response& res) {
    sendJSON(res, 200, sim.history(req.matches[1]));
  });
  server.Post("/upload/image", [&sim](const httplib::Request& req, httplib::Response& res) {
    // keepRawMultipart put the client's original Content-Type under this private header name.
    // Without that hook there would be no boundary to read here.
    auto boundary = simcomfy::multipartBoundary(req.get_header_value("X-Simcomfy-Content-Type"));
    // Starts out as a failure, so a request without a boundary and a body that does not parse both
    // end in the 400 below.
    Result<std::vector<simcomfy::FormPart>> parts = fail("not multipart/form-data");
    if (boundary) parts = simcomfy::parseMultipart(req.body, *boundary);
    if (!parts) {
      res.status = 400;
      return;
    }
    simcomfy::Reply reply = sim.upload(*parts);
    // A null body means the simulation answers with a status alone, so no JSON text "null" is
    // sent.
    if (reply.body.is_null()) {
      res.status = reply.status;
      return;
    }
    sendJSON(res, reply.status, reply.body);
  });
  server.Get("/view", [&sim](const httplib::Request& req, httplib::Response& res) {
    std::string filename = req.get_param_value("filename");
    std::string subfolder = req.get_param_value("subfolder");
    std::string type = req.has_param("type") ? req.get_param_value("type") : "output";
    if (filename.empty() || filename.starts_with("/") || filename.find("..") != std::string::npos ||
        subfolder.find("..") != std::string::npos) {
      // A missing filename counts as not found, while a name that tries to leave the folder is a
      // bad request.
      res.status = filename.empty() ? 404 : 400;
      return;
    }
    auto file = sim.find(filename, subfolder, type);
    if (file == nullptr) {
      res.status = 404;
      return;
    }
    // The library cuts the body to the requested ranges after this handler
    // returns. A stale If-Range asks for the whole file instead, so the
    // ranges are dropped here; the request object is the server's own
    // mutable one, handed to handlers as const.
    std::string ifRange = req.get_header_value("If-Range");
    // Either validator may match, since If-Range can carry an ETag or a date. Both are compared as
    // exact text, so a date in another format counts as stale.
    if (!ifRange.empty() && ifRange != file->etag && ifRange != file->lastModified) {
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", file->etag);
    res.set_header("Last-Modified", file->lastModified);
    res.set_header("Content-Disposition", "filename=\"" + filename + "\"");
    // An empty path means the picture is held in memory; otherwise it is streamed from disk so
    // that a large file is never loaded whole.
    if (file->path.empty()) {
      res.set_content(file->bytes, file->contentType);
      return;
    }
    // The library asks for the requested range's pieces in turn.
    auto in = std::make_shared<std::ifstream>(file->path, std::ios::binary);
    if (!*in) {
      res.status = 500;
      return;
    }
    // The provider runs after this handler has returned, so the stream is owned by the lambda. It
    // is held by shared_ptr because the library stores a copyable callable and an ifstream cannot
    // be copied.
    res.set_content_provider(static_cast<std::size_t>(file->size), file->contentType,
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Sends at most 1 MiB per call. A range of 2,621,440 bytes takes
                               // three calls: 1,048,576 twice, then 524,288.
                               std::vector<char> buffer(std::min<std::size_t>(length, 1 << 20));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               const auto got = static_cast<std::size_t>(in->gcount());
                               // Returning false ends the transfer. That happens when nothing
                               // could be read, for instance if the file has become shorter than
                               // the announced size, and keeps the library from asking for the
                               // same offset forever.
                               return got > 0 && sink.write(buffer.data(), got);
                             });
  });
}

void installOperatorAPI(httplib::Server& server, simcomfy::SimComfy& sim) {
  server.Get("/dev/prompts", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.prompts());
  });
  server.Get("/dev/uploads", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.uploads());
  });
  server.Get("/dev/config", [&sim](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, sim.config());
  });
  server.Post("/dev/config", [&sim](const httplib::Request& req, httplib::Response& res) {
    auto body = parseJSONObject(req.body);
    const Json* runMs = body ? member(*body, "runMs") : nullptr;
    // Zero is accepted; a body that is not an object, a missing member, a non-number and a
    // negative value all get the same 400.
    if (runMs == nullptr || !runMs->is_number() || numberValue(*runMs) < 0) {
      sendJSON(res, 400, Json{{"error", "expected {\"runMs\": N}"}});
      return;
    }
    // Fractions are cut off, so 1500.9 becomes 1500 ms.
    sim.setRunTime(std::chrono::milliseconds(static_cast<long long>(numberValue(*runMs))));
    sendJSON(res, 200, sim.config());
  });
}

// The library parses multipart bodies itself before any handler runs, and
// its parser wants name="..." first and quoted, while clients (the worker
// among them) may send form-data; filename=x.png; name=image as ComfyUI's
// own server accepts. Renaming the header before routing makes the library
// hand over the raw body, which the upload handler parses itself.
void keepRawMultipart(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.method == "POST" && req.path == "/upload/image") {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      auto it = headers.find("Content-Type");
      if (it != headers.end()) {
        // Copied before the erase, which destroys the header entry that it->second refers to.
        std::string original = it->second;
        headers.erase(it);
        headers.emplace("Content-Type", "application/octet-stream");
        headers.emplace("X-Simcomfy-Content-Type", original);
      }
    }
    // Unhandled lets normal routing go on, so the upload handler still receives the request.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// GET /ws?clientId=ID as ComfyUI serves it: the status greeting, the
// feature-flags exchange, and each prompt's events sent to the client id
// it came with (a ticker asks the simulation every 10 ms).
class EventStreams {
 public:
  EventStreams(tools::WsUpgradeServer& server, simcomfy::SimComfy& sim) : server_(server), sim_(sim) {
    server.onWebSocket("/ws", [this](const std::shared_ptr<tools::WsPeer>& peer, const std::string& target) {
      std::string id;
      // The key clientId= is 9 characters long. For /ws?clientId=abc&x=1, q is 4 and the ampersand
      // is at 16, so 16 - 4 - 9 = 3 characters are taken from position 13: abc. With no ampersand
      // the count becomes huge and substr stops at the end of the string.
      if (auto q = target.find("clientId="); q != std::string::npos) id = target.substr(q + 9, target.find('&', q) - q - 9);
      // Sent before the peer is registered, so the ticker cannot slip an event in ahead of the
      // greeting.
      peer->sendText(Json{{"type", "status"}, {"data", {{"status", {{"exec_info", {{"queue_remaining", 0}}}}}, {"sid", id}}}}.dump());
      {
        std::lock_guard lock(mu_);
        // A reconnect with the same id replaces the old connection, as in ComfyUI.
        peers_[id] = {peer, false};
        // Started here, on a server thread, so it inherits the blocked stop
        // signals (see serveUntilSignalled).
        if (!ticker_.joinable() && !stopping_.load()) ticker_ = std::thread([this] { tick(); });
      }
      bool first = true;
      peer->readUntilClosed([&](const http::WsMessage& m) {
        // Only the first text message can negotiate features. Binary messages before it do not use
        // up the chance, but a text message of another kind does.
        if (!first || m.opcode != http::WsOpcode::text) return;
        first = false;
        // With exceptions turned off, malformed text yields a discarded value, which fails the
        // is_object test below.
        Json parsed = Json::parse(m.data, nullptr, false);
        if (!parsed.is_object() || parsed.value("type", "") != "feature_flags") return;
        {
          std::lock_guard lock(mu_);
          if (peers_[id].peer == peer) peers_[id].metadata = parsed["data"].value("supports_preview_metadata", false);
        }
        peer->sendText(R"({"type":"feature_flags","data":{"supports_preview_metadata":true}})");
      });
      std::lock_guard lock(mu_);
      // Removes the entry only if it still belongs to this connection. If B has reconnected under
      // A's id, the late close of A must leave B registered.
      if (peers_[id].peer == peer) peers_.erase(id);
    });
  }
  void tick() {
    {
      while (!stopping_.load()) {
        // The callback locks mu_, which is not recursive, so this call must be made without
        // holding it.
        auto messages = sim_.streamMessages([this](const std::string& id) {
          std::lock_guard lock(mu_);
          auto it = peers_.find(id);
          return it != peers_.end() && it->second.metadata;
        });
        for (const auto& m : messages) {
          // The pointer is copied under the lock and used after its release: a slow client then
          // does not block registration, and the peer stays alive even if its handler erases the
          // entry meanwhile.
          std::shared_ptr<tools::WsPeer> peer;
          {
            std::lock_guard lock(mu_);
            if (auto it = peers_.find(m.clientId); it != peers_.end()) peer = it->second.peer;
          }
          // Events for a client that is not connected are dropped, not kept for a later
          // connection.
          if (!peer) continue;
          if (m.binary.empty()) {
            peer->sendText(m.text);
          } else {
            peer->sendBinary(m.binary);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Runs twice in a normal shutdown, from the callback in main and from the destructor; the second
  // time there is no thread left to join. The flag is set before the lock is taken, so a
  // connecting client either has its ticker collected here or sees the flag and starts none.
  void stop() {
    stopping_ = true;
    std::thread ticker;
    {
      std::lock_guard lock(mu_);
      ticker = std::move(ticker_);
    }
    // Joined outside the lock, because tick takes mu_ and would otherwise deadlock with this
    // thread.
    if (ticker.joinable()) ticker.join();
    server_.stopWebSockets();
  }
  ~EventStreams() { stop(); }

 private:
  struct Peer {
    std::shared_ptr<tools::WsPeer> peer;
    // False until the client announces support, and reset by a reconnect, which has to negotiate
    // again.
    bool metadata = false;
  };
  tools::WsUpgradeServer& server_;
  simcomfy::SimComfy& sim_;
  // Guards peers_ and ticker_; stopping_ is atomic and is read without it.
  std::mutex mu_;
  std::map<std::string, Peer> peers_;
  std::atomic<bool> stopping_{false};
  std::thread ticker_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto flags = tools::Flags::parse(args);
  if (!flags) {
    std::fprintf(stderr, "vantrel-simcomfy: %s\n%s", flags.error().message().c_str(), kUsage);
    return 2;
  }
  if (auto unknown = flags->unknown({"listen", "run-ms", "output-file"})) {
    std::fprintf(stderr, "vantrel-simcomfy: unknown option %s\n%s", unknown->c_str(), kUsage);
    return 2;
  }
  auto listen = tools::parseListen(flags->get("listen", "127.0.0.1:0"));
  auto runMs = flags->number("run-ms", 1500);
  // Bad arguments exit with 2 before anything listens. If both values are wrong, only the listen
  // error is printed.
  if (!listen || !runMs) {
    std::fprintf(stderr, "vantrel-simcomfy: %s\n", (!listen ? listen.error() : runMs.error()).message().c_str());
    return 2;
  }
  simcomfy::SimComfy sim{std::chrono::milliseconds(*runMs)};
  if (std::string outputFile = flags->get("output-file", ""); !outputFile.empty()) {
    if (auto set = sim.setOutputFile(outputFile); !set) {
      std::fprintf(stderr, "vantrel-simcomfy: %s\n", set.error().message().c_str());
      return 2;
    }
  }
  // Declared after sim and before streams. Destruction runs in reverse, so the ticker is stopped
  // while the server and the simulation it uses still exist.
  tools::WsUpgradeServer server;
  tools::useWidePool(server);
  keepRawMultipart(server);
  installComfyAPI(server, sim);
  installOperatorAPI(server, sim);
  EventStreams streams(server, sim);
  return tools::serveUntilSignalled(server, *listen, "vantrel-simcomfy", [&streams] { streams.stop(); });
}

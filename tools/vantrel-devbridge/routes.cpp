/*
 * Connects HTTP requests to a DevBridge and turns its answers into JSON responses. Calls of the
 * bridge API pass through one wrapper that checks the token, decodes the input, runs the hooks
 * around the DevBridge call and sends the result in an envelope. Operator calls go straight to the
 * bridge and answer with bare JSON or an error object. The handlers hold the bridge by reference
 * but copy the token and hooks, so only the bridge has to stay alive while the server runs.
 */
#include "routes.h"

#include <httplib.h>

#include <charconv>

#include "../common/tool_server.h"

namespace vantrel::devbridge {

namespace {

using tools::sendJSON;

// The HTTP status and the envelope's code differ on success: a 200 carries code 0. On failure both
// hold the same number, and the answer's data is dropped in favour of null.
void sendEnvelope(httplib::Response& res, const Answer& answer) {
  if (answer.status >= 200 && answer.status < 300) {
    sendJSON(res, answer.status, Json{{"code", 0}, {"data", answer.data}, {"msg", "ok"}});
  } else {
    sendJSON(res, answer.status, Json{{"code", answer.status}, {"data", nullptr}, {"msg", answer.message}});
  }
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJSON(res, status, Json{{"error", message}});
}

// Takes the parameter only when the whole text is an unsigned decimal number that fits. A missing
// parameter, "12x", "-1" and an overflowing value all give the fallback, so a bad number is not
// reported to the caller.
std::uint64_t numberParam(const httplib::Request& req, const char* name, std::uint64_t fallback) {
  std::string text = req.get_param_value(name);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return (ec == std::errc() && end == text.data() + text.size()) ? value : fallback;
}

// Wraps a bridge API call with the token check, the decoding of a POST's
// JSON body (a poll's query parameters stand in for it) and the hooks.
httplib::Server::Handler bridgeRoute(const std::string& token, const RouteHooks& hooks, std::string call,
                                     std::function<Answer(const JsonMap&)> handle) {
  // The token check comes first, so a call without it reaches neither the body parser nor the
  // hooks. Captures are by value because the handler runs long after bridgeRoute has returned.
  return [token, hooks, call, handle](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + token) {
      sendEnvelope(res, Answer{401, nullptr, "invalid or missing access token"});
      return;
    }
    JsonMap body = Json::object();
    if (req.method == "POST") {
      auto parsed = parseJSONObject(req.body);
      if (!parsed) {
        sendEnvelope(res, Answer{400, nullptr, "body is not a JSON object: " + parsed.error().message()});
        return;
      }
      body = std::move(*parsed);
    } else {
      // The first of repeated parameters counts, as with get_param_value.
      for (const auto& [name, value] : req.params) body.emplace(name, value);
    }
    if (hooks.before) {
      // An answer from the before hook skips the after hook as well, since the service has not
      // handled the call.
      if (std::optional<Answer> instead = hooks.before(call, body)) return sendEnvelope(res, *instead);
    }
    Answer answer = handle(body);
    // Takes the answer by reference, so what the hook changes here, status included, is what
    // sendEnvelope sends.
    if (hooks.after) hooks.after(call, body, answer);
    sendEnvelope(res, answer);
  };
}

void installBridgeAPI(httplib::Server& server, DevBridge& bridge, const std::string& token,
                      const RouteHooks& hooks) {
  server.Get("/api/bridge/comfy/poll", bridgeRoute(token, hooks, "poll", [&bridge](const JsonMap& params) {
               return bridge.poll(stringValue(params, "queue"), stringValue(params, "cleanupRequestId"),
                                  stringValue(params, "cleanupLeaseToken"));
             }));
  server.Post("/api/bridge/comfy/lease",
              bridgeRoute(token, hooks, "lease", [&bridge](const JsonMap& body) { return bridge.lease(body); }));
  server.Post("/api/bridge/comfy/result",
              bridgeRoute(token, hooks, "result", [&bridge](const JsonMap& body) { return bridge.result(body); }));
  server.Post("/api/bridge/comfy/heartbeat", bridgeRoute(token, hooks, "heartbeat", [&bridge](const JsonMap& body) {
                return bridge.heartbeat(body);
              }));
}

void installOperatorAPI(httplib::Server& server, DevBridge& bridge) {
  server.Post("/dev/enqueue", [&bridge](const httplib::Request& req, httplib::Response& res) {
    auto body = parseJSONObject(req.body);
    if (!body) return sendError(res, 400, "body is not a JSON object: " + body.error().message());
    const Json* payload = member(*body, "payload");
    // A missing payload is passed on as null, and enqueue decides whether that is acceptable. Its
    // refusal comes back as a 400.
    auto id = bridge.enqueue(stringValue(*body, "kind"), payload != nullptr ? *payload : Json(nullptr));
    if (!id) return sendError(res, 400, id.error().message());
    sendJSON(res, 200, Json{{"id", *id}});
  });
  server.Get("/dev/requests", [&bridge](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, bridge.list());
  });
  // The pattern has to match the whole path, so this route does not catch the /expire path below.
  // An id with capital letters or other characters matches neither route and gets the server's own
  // 404.
  server.Get(R"(/dev/requests/([0-9a-f]+))", [&bridge](const httplib::Request& req, httplib::Response& res) {
    auto record = bridge.show(req.matches[1]);
    if (!record) return sendError(res, 404, "unknown request");
    sendJSON(res, 200, *record);
  });
  server.Post(R"(/dev/requests/([0-9a-f]+)/expire)", [&bridge](const httplib::Request& req, httplib::Response& res) {
    if (!bridge.expire(req.matches[1])) return sendError(res, 404, "unknown request");
    sendJSON(res, 200, Json{{"expired", true}});
  });
  server.Get("/dev/heartbeat", [&bridge](const httplib::Request&, httplib::Response& res) {
    Json last = bridge.lastHeartbeat();
    if (last.is_null()) return sendError(res, 404, "no heartbeat yet");
    sendJSON(res, 200, last);
  });
  server.Get("/dev/events", [&bridge](const httplib::Request& req, httplib::Response& res) {
    // Capped so an operator's wait never outlives the client's patience.
    auto wait = std::min<std::uint64_t>(numberParam(req, "waitMs", 0), 30'000);
    sendJSON(res, 200, bridge.events(numberParam(req, "since", 0), std::chrono::milliseconds(wait)));
  });
  server.Get("/dev/totals", [&bridge](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, bridge.totals());
  });
}

}  // namespace

void installRoutes(httplib::Server& server, DevBridge& bridge, const std::string& token, RouteHooks hooks) {
  // Only the bridge API gets the token and hooks; operator calls do not trigger them.
  installBridgeAPI(server, bridge, token, hooks);
  installOperatorAPI(server, bridge);
}

}  // namespace vantrel::devbridge

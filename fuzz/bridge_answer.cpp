// Fuzz target: decoding a bridge service answer. The input is an answer
// body; its `data.request` (or `data` itself) is read as a leased request,
// which must then survive its own record form unchanged. Read again with the
// request's payload left out, the answer must be the same but for that
// payload, now empty.
#include <cstdlib>
#include <string_view>

#include "bridge/request.h"
#include "core/json.h"
#include "fuzz_main.h"

namespace {

using namespace vantrel;

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const Json& value) {
  auto request = BridgeRequest::fromJSON(value);
  if (!request) return;
  auto text = request->toRecord().write();
  check(text.has_value());
  auto parsed = parseJSON(*text);
  check(parsed.has_value());
  auto again = BridgeRequest::fromJSON(*parsed);
  check(again.has_value());
  check(again->id == request->id && again->leaseToken == request->leaseToken && again->kind == request->kind &&
        again->taskId == request->taskId && again->bridgeId == request->bridgeId);
  check(again->leaseExpiresAt.format() == request->leaseExpiresAt.format());
  // Empty objects are left out of the record and come back absent.
  auto same = [](const Json& a, const Json& b) {
    bool aEmpty = a.is_null() || (a.is_object() && a.empty());
    bool bEmpty = b.is_null() || (b.is_object() && b.empty());
    return (aEmpty && bEmpty) || a == b;
  };
  check(same(again->checkpoint, request->checkpoint));
  check(same(again->payload, request->payload));
}

void leftOut(std::string_view text, const Json& whole) {
  static constexpr std::string_view kPayload[] = {"data", "request", "payload"};
  auto without = parseJSON(text, {.leftOut = kPayload});
  check(without.has_value());
  Json expected = whole;
  if (expected.is_object() && expected.contains("data") && expected["data"].is_object() &&
      expected["data"].contains("request") && expected["data"]["request"].is_object() &&
      expected["data"]["request"].contains("payload")) {
    Json& payload = expected["data"]["request"]["payload"];
    if (payload.is_object()) payload = Json::object();
    if (payload.is_array()) payload = Json::array();
  }
  check(*without == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseJSON(text);
  if (!parsed) return 0;
  leftOut(text, *parsed);
  const Json* inner = member(*parsed, "data");
  const Json& answer = inner ? *inner : *parsed;
  if (const Json* request = member(answer, "request"); request && request->is_object()) roundTrip(*request);
  if (answer.is_object()) roundTrip(answer);
  (void)isTrue(member(answer, "cleanupAcknowledged") ? *member(answer, "cleanupAcknowledged") : Json());
  (void)stringValue(answer, "leaseExpiresAt");
  return 0;
}

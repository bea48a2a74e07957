/*
 * Checks how BridgeRequest is read from JSON and written back as a record. Accepted texts go
 * through parse and fromJSON, and written then usually turns the result into text, so that one
 * exact string pins key order, defaults and time format together. Refused inputs stop at fromJSON,
 * where only the failure itself is asserted.
 */
#include "bridge/request.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// A failed write comes back as its message in angle brackets, so the comparison with the expected
// record fails and shows the reason.
std::string written(const BridgeRequest& r) {
  auto text = r.toRecord().write();
  return text ? *text : "<" + text.error().message() + ">";
}

TEST(BridgeRequestTest, ReadsKnownKeysAndWritesThemInOrder) {
  auto r = BridgeRequest::fromJSON(parse(R"({
    "extra": {"ignored": true}, "checkpoint": {"promptId": "p1", "state": "submitted"},
    "leaseExpiresAt": "2024-05-01T10:00:00.250+08:00", "leaseToken": "lt", "payload": {"b": 1, "a": "x"},
    "bridgeId": "br", "taskId": "t", "kind": "generate", "id": "req-1", "Id": "other"})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "req-1");
  EXPECT_EQ(r->leaseToken, "lt");
  EXPECT_EQ(r->payload, parse(R"({"a":"x","b":1})"));
  // The keys extra and Id are gone, payload keys come out sorted, and the fraction .250 is written
  // as .25 with its +08:00 offset kept.
  EXPECT_EQ(written(*r),
            R"({"id":"req-1","kind":"generate","taskId":"t","bridgeId":"br","payload":{"a":"x","b":1},)"
            R"("leaseToken":"lt","leaseExpiresAt":"2024-05-01T10:00:00.25+08:00",)"
            R"("checkpoint":{"promptId":"p1","state":"submitted"}})");
}

TEST(BridgeRequestTest, MissingKeysStayEmptyAndTheZeroTimeIsWritten) {
  // Absent keys and explicit nulls must give the same record; an empty checkpoint is left out of
  // it, while a missing payload is written as null.
  for (const char* text : {R"({"id":"r"})", R"({"id":"r","leaseExpiresAt":null,"checkpoint":{},"payload":null})"}) {
    SCOPED_TRACE(text);
    auto r = BridgeRequest::fromJSON(parse(text));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->leaseExpiresAt.isZero());
    EXPECT_EQ(written(*r),
              R"({"id":"r","kind":"","taskId":"","bridgeId":"","payload":null,"leaseToken":"",)"
              R"("leaseExpiresAt":"0001-01-01T00:00:00Z"})");
  }
  // Read back, the written zero time is the zero time again.
  auto again = BridgeRequest::fromJSON(parse(R"({"leaseExpiresAt":"0001-01-01T00:00:00Z"})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->leaseExpiresAt.isZero());
}

TEST(BridgeRequestTest, RefusesWrongKindsAndLooseDateTimes) {
  const char* bad[] = {
      R"({"leaseExpiresAt":"2024-05-01 10:00:00Z"})",
      R"({"leaseExpiresAt":"2024-05-01T10:00:00"})",
      R"({"leaseExpiresAt":"2024-05-01"})",
      R"({"leaseExpiresAt":"2024-05-01T10:00:00+0800"})",
      R"({"leaseExpiresAt":"2024-13-01T10:00:00Z"})",
      R"({"leaseExpiresAt":""})",
      R"({"leaseExpiresAt":1714557600})",
      R"({"id":7})",
      R"({"leaseToken":true})",
      R"({"payload":[1]})",
      R"({"checkpoint":"x"})",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(BridgeRequest::fromJSON(parse(text))) << text;
}

}  // namespace
}  // namespace vantrel

#include "core/json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// The reader's errors reach the console inside the service's and the store's
// messages: they name the key, the kind wanted and the kind found.
TEST(FieldReader, WrongKindsAreNamed) {
  struct Case {
    const char* record;
    const char* message;  // "" when the record reads
  };
  const Case cases[] = {
      {R"({"id": "r1", "done": true, "version": 2, "at": "2026-01-02T03:04:05Z", "extra": {}})", ""},
      {R"(null)", ""},
      {R"({"id": null, "done": null})", ""},
      {R"({"id": 5})", "JSON 格式不符：字段 id 应为 string，实际为 number"},
      {R"({"done": "yes"})", "JSON 格式不符：字段 done 应为 bool，实际为 string"},
      {R"({"version": 1.5})", "JSON 格式不符：字段 version 应为 int，实际为 number"},
      {R"({"version": 18446744073709551615})", "JSON 格式不符：字段 version 应为 int，实际为 number"},
      {R"({"at": 1})", "JSON 格式不符：字段 at 应为 time，实际为 number"},
      {R"({"extra": []})", "JSON 格式不符：字段 extra 应为 object，实际为 array"},
      {R"(["r1"])", "JSON 格式不符：轮询应答 应为 object，实际为 array"},
      // The first error stands; later keys are not read.
      {R"({"id": 5, "done": "yes"})", "JSON 格式不符：字段 id 应为 string，实际为 number"},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.record);
    std::string id;
    bool done = false;
    Time at;
    JsonMap extra;
    FieldReader fields(value, "轮询应答");
    fields.text("id", id).flag("done", done).integer("version").time("at", at).object("extra", extra);
    if (*c.message == '\0') {
      EXPECT_TRUE(fields.status().has_value()) << c.record << ": " << fields.status().error().message();
    } else {
      ASSERT_FALSE(fields.status().has_value()) << c.record;
      EXPECT_EQ(fields.status().error().message(), c.message) << c.record;
    }
  }
}

}  // namespace
}  // namespace vantrel

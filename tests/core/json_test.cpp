#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace vantrel {
namespace {

TEST(JsonNumbers, ShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of the switch to exponents: 1e20 is written out in full and 1e21
  // is not, 0.000001 is and 1e-7 is not. Digits beyond what a double needs become zeros, and
  // negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456789012345678.0, "123456789012345680"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-10, "-2.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    auto text = formatJSONNumber(c.value);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  // JSON has no form for NaN or infinity, so formatting them gives no value.
  EXPECT_FALSE(formatJSONNumber(std::nan("")));
  EXPECT_FALSE(formatJSONNumber(std::numeric_limits<double>::infinity()));
}

TEST(JsonWriter, CompactSortedAndIntegersAsDoubles) {
  auto value = parseJSON(R"({"b":[1,2.50,{"z":null,"a":true}],"a":"x\"<>\u0001","é":123456789012345678})");
  ASSERT_TRUE(value);
  auto text = writeJSON(*value);
  ASSERT_TRUE(text);
  // Object keys come out sorted at every level, while arrays keep their order. The large integer
  // passes through a double, so its last digits change from 678 to 680.
  EXPECT_EQ(*text, R"({"a":"x\"<>\u0001","b":[1,2.5,{"a":true,"z":null}],"é":123456789012345680})");
}

TEST(JsonWriter, InvalidUtf8IsReplaced) {
  std::string out;
  // The literal is split so that the b isn't read as part of the hex escape. Each bad byte gets
  // its own replacement character: one for the stray byte, two for the three-byte character that
  // is cut after two.
  appendJSONString(out, std::string("a\xff" "b\xe4\xb8", 5));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonRecord, DeclaredOrderAndOmissions) {
  JsonRecord inner;
  inner.field("z", 1).field("a", 2);
  JsonRecord r;
  // A record keeps the order of its calls, but a Json value inside it is still sorted, as "map"
  // shows. optional leaves out an empty string and false.
  r.field("version", 1)
      .optional("promptId", "")
      .optional("acknowledged", false)
      .optional("kept", true)
      .record("inner", inner)
      .field("map", Json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(r.write().value(), R"({"version":1,"kept":true,"inner":{"z":1,"a":2},"map":{"a":2,"b":1}})");

  JsonRecord flat;
  // field keeps the empty token that optional would have dropped.
  flat.field("server", "s").field("token", "");
  EXPECT_EQ(flat.writeIndented(2).value(), "{\n  \"server\": \"s\",\n  \"token\": \"\"\n}");
}

TEST(JsonHelpers, StringValueOfEachKind) {
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), ""},
      {Json("  two words  "), "two words"},
      {Json(""), ""},
      {Json(false), "false"},
      {Json(true), "true"},
      {Json(42), "42"},
      {Json(1.5), "1.5"},
      {Json::object(), "{}"},
      {Json::array({1, "a"}), R"([1,"a"])"},
      {Json{{"b", 1}, {"a", 1}}, R"({"a":1,"b":1})"},
      {Json(std::nan("")), ""},
      {Json("\xE3\x80\x80全角\xE3\x80\x80"), "全角"},
  };
  // Strings are trimmed, including the full-width space U+3000; objects and arrays become their
  // compact JSON, and NaN becomes empty.
  for (const auto& [value, expected] : cases) EXPECT_EQ(stringValue(value), expected) << value.dump();
  EXPECT_EQ(stringValue(Json::object(), "missing"), "");
  EXPECT_EQ(stringValue(Json::array(), "missing"), "");
}

TEST(JsonHelpers, NumberValueNeverFails) {
  const std::pair<Json, double> cases[] = {
      {Json("7"), 7},     {Json(" 7"), 0},  {Json("7 "), 0},         {Json("1e3"), 1000}, {Json("abc"), 0},
      {Json(""), 0},      {Json(true), 0},  {Json::object(), 0},     {Json(nullptr), 0},  {Json(2.5), 2.5},
      {Json("-4.5"), -4.5}, {Json("0x10"), 0}, {Json("+3"), 3},
  };
  // A string must be a number from end to end, so a space on either side gives 0, as does hex.
  // Exponents and a leading plus are accepted.
  for (const auto& [value, expected] : cases) EXPECT_EQ(numberValue(value), expected) << value.dump();
  // A number too large for a double becomes infinity, not 0.
  EXPECT_EQ(numberValue(Json("1e400")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(numberValue(Json::object(), "k"), 0);
}

TEST(JsonHelpers, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({"  ", " a ", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({"", " \t"}), "");
}

TEST(JsonHelpers, CloneMapIsIndependent) {
  Json source = {{"list", Json::array({Json{{"k", 1}}})}, {"n", 3}};
  auto copy = cloneMap(source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, source);
  (*copy)["list"][0]["k"] = 2;
  // The change was made two levels down, so a copy that shared its inner values would show it
  // here.
  EXPECT_EQ(source["list"][0]["k"], 1);
  auto empty = cloneMap(Json(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
}

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(JsonParse, NestingIsLimited) {
  // At the limit the tree parses and survives copying and writing; one level
  // deeper (also far deeper, as an attacker sends it) is refused there.
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // Brackets can simply be repeated, but each nested object needs a key. The loop opens one
    // level fewer than the limit and "{}" adds the last: a limit of 3 would give {"a":{"a":{}}}.
    std::string at = open == '['
                         ? nested(kMaxJSONDepth, '[', ']')
                         : [] {
                             std::string s;
                             for (std::size_t i = 1; i < kMaxJSONDepth; ++i) s += "{\"a\":";
                             s += "{}";
                             s += std::string(kMaxJSONDepth - 1, '}');
                             return s;
                           }();
    auto parsed = parseJSON(at);
    ASSERT_TRUE(parsed) << open;
    Json copy = *parsed;
    EXPECT_TRUE(writeJSON(copy));
    EXPECT_TRUE(cloneMap(copy));

    // One more array around the text brings it to the limit plus one, for both kinds of bracket.
    std::string over = "[" + at + "]";
    auto refused = parseJSON(over);
    ASSERT_FALSE(refused) << open;
    EXPECT_NE(refused.error().message().find("nesting"), std::string::npos);
  }
  EXPECT_FALSE(parseJSON(nested(300000, '[', ']')));
  EXPECT_FALSE(parseJSONObject("{\"a\":" + nested(300000, '[', ']') + "}"));
  // Brackets inside strings, escaped quotes included, are text.
  std::string text = "[\"\\\"" + std::string(1000, '[') + "\"]";
  auto inString = parseJSON(text);
  ASSERT_TRUE(inString);
  // The string holds the escaped quote and 1000 brackets, 1001 characters, at an actual depth of
  // one.
  EXPECT_EQ((*inString)[0].get<std::string>().size(), 1001u);
}

// The tree is built by our own reader of the parser's events; it must be the
// tree the library's parser builds, number kinds and duplicate keys included.
TEST(JsonParse, BuildsTheLibrarysTree) {
  std::vector<std::string> texts = {
      R"({"b":[1,-2,18446744073709551615,2.50,1e300,{"z":null,"a":true,"c":false}],"a":"x\"\u00e9\ud83d\ude00"})",
      R"({"k":1,"k":2,"k":{"inner":[]}})",
      R"([[],{},"",[[[{"a":[{}]}]]]])",
      "  \"text\"  ",
      "-0",
      "null",
  };
  for (const auto& entry : std::filesystem::directory_iterator(VANTREL_SOURCE_DIR "/tests/fixtures/comfyui/pairs")) {
    std::ifstream in(entry.path() / "canvas.json", std::ios::binary);
    if (in) texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(texts.size(), 10u);
  for (const std::string& text : texts) {
    auto ours = parseJSON(text);
    ASSERT_TRUE(ours) << text.substr(0, 80);
    Json theirs = Json::parse(text);
    EXPECT_EQ(*ours, theirs) << text.substr(0, 80);
    EXPECT_EQ(ours->dump(), theirs.dump()) << text.substr(0, 80);
  }
}

// A budget bounds the tree, not the text: small values cost a hundred bytes
// of tree for a few bytes of text, while a string's characters are paid for
// by the text itself.
TEST(JsonParse, TreeBudget) {
  std::string objects = "[";
  std::string members = "{";
  for (int i = 0; i < 10'000; ++i) {
    objects += i ? ",{}" : "{}";
    members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  }
  objects += "]";
  members += "}";
  const std::string longString = "[\"" + std::string(1 << 20, 'x') + "\"]";

  struct Case {
    const std::string& text;
    std::size_t budget;
    bool fits;
  };
  const Case cases[] = {
      {objects, 2'000'000, true},  {objects, 500'000, false}, {members, 2'000'000, true},
      {members, 500'000, false},   {longString, 1'000, true},
  };
  for (const Case& c : cases) {
    auto parsed = parseJSON(c.text, {.maxTreeBytes = c.budget});
    EXPECT_EQ(parsed.has_value(), c.fits) << c.text.substr(0, 20) << " within " << c.budget;
    if (parsed) {
      EXPECT_EQ(*parsed, Json::parse(c.text));
    } else {
      EXPECT_TRUE(is(parsed.error(), errJSONTreeTooLarge())) << parsed.error().message();
    }
  }
}

// One value, named by its keys from the top, is read as an empty container;
// everything around it is built, and what it held is still checked as JSON.
TEST(JsonParse, LeavesOutOneValue) {
  static constexpr std::string_view kPath[] = {"data", "request", "payload"};
  const JsonLimits limits{.leftOut = kPath};
  const std::string big = R"({"workflowJson":{"nodes":[{"id":1},{"id":2}],"payload":{"x":1}}})";

  auto parsed = parseJSON(R"({"payload":{"a":1},"data":{"other":{"payload":{"b":2}},"request":{"id":"r1","payload":)" +
                              big + R"(,"leaseToken":"t"},"list":[{"request":{"payload":{"c":3}}}]}})",
                          limits);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Json& request = (*parsed)["data"]["request"];
  EXPECT_EQ(request["payload"], Json::object());
  EXPECT_EQ(request["id"], "r1");
  EXPECT_EQ(request["leaseToken"], "t");
  // The same keys anywhere else are built.
  EXPECT_EQ((*parsed)["payload"], Json({{"a", 1}}));
  EXPECT_EQ((*parsed)["data"]["other"]["payload"], Json({{"b", 2}}));
  EXPECT_EQ((*parsed)["data"]["list"][0]["request"]["payload"], Json({{"c", 3}}));

  auto array = parseJSON(R"({"data":{"request":{"payload":[1,2,[3]],"id":"r"}}})", limits);
  ASSERT_TRUE(array);
  EXPECT_EQ((*array)["data"]["request"]["payload"], Json::array());
  auto text = parseJSON(R"({"data":{"request":{"payload":"p"}}})", limits);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["data"]["request"]["payload"], "p");

  EXPECT_FALSE(parseJSON(R"({"data":{"request":{"payload":{"a":[1,}}}})", limits));

  // Left out, the value costs nothing of the budget; its siblings still do.
  std::string heavy = "[";
  for (int i = 0; i < 10'000; ++i) heavy += i ? ",{}" : "{}";
  heavy += "]";
  const JsonLimits tight{.maxTreeBytes = 100'000, .leftOut = kPath};
  EXPECT_TRUE(parseJSON(R"({"data":{"request":{"id":"r","payload":{"nodes":)" + heavy + "}}}}", tight));
  auto sibling = parseJSON(R"({"data":{"request":{"id":"r","payload":{},"extra":)" + heavy + "}}}", tight);
  ASSERT_FALSE(sibling);
  EXPECT_TRUE(is(sibling.error(), errJSONTreeTooLarge()));
}

TEST(JsonParse, ErrorsAreValues) {
  EXPECT_FALSE(parseJSON("{"));
  EXPECT_FALSE(parseJSON(""));
  EXPECT_FALSE(parseJSONObject("[1]"));
  EXPECT_TRUE(parseJSONObject("{}"));
}

// A parse error names the place but never quotes the input: a torn record
// would otherwise print a fragment of its lease token, and an answer's raw
// text would reach console lines and results.
TEST(JsonParse, ErrorsNameThePlaceWithoutTheInput) {
  const std::string secret = "SECRET-abc1";
  const std::string texts[] = {
      R"({"leaseToken":")" + secret,               // string cut short
      R"({"leaseToken":")" + secret + R"(\x"})",         // bad escape
      R"({"leaseToken":)" + secret + "}",          // bare word
      R"({"leaseToken":"a")" + secret + "}",       // unexpected literal after a value
      "[1e99999" + secret + "]",                   // number overflow quotes the number
      "[1e99999]",
      "\t" + secret,
      // A control character in a string, after text that looks like the
      // message's own tail.
      R"({"a":")" + secret + "'; expected x\x01\"}",
  };
  // Each text fails in a different way, because the parser words its message differently for each
  // and may quote the input in any of them.
  for (const std::string& text : texts) {
    auto parsed = parseJSON(text);
    ASSERT_FALSE(parsed) << text;
    const std::string& message = parsed.error().message();
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("99999"), std::string::npos) << message;
    // The parser library puts the text it has just read after "last read", so that part must be
    // gone from the message.
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    EXPECT_NE(message.find("json"), std::string::npos) << message;
  }
  auto cut = parseJSON(R"({"leaseToken":")" + secret);
  ASSERT_FALSE(cut);
  // Line and column remain, which is enough to find the place.
  EXPECT_NE(cut.error().message().find("parse error at line 1, column "), std::string::npos) << cut.error().message();
}

}  // namespace
}  // namespace vantrel

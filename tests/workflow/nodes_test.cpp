/*
 * Table-driven checks of the workflow helpers that order node ids, turn JSON values into number
 * keys, read node titles, compare field names and remove canvas annotation nodes. Each test builds
 * its own input and shares no state with the others. The id-ordering tests pass their keys through
 * one small object builder, since the sorter takes a JSON object rather than a list. Besides
 * normal values, the cases pin what happens with empty, blank and wrongly typed input.
 */
#include "workflow/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using Ids = std::vector<std::string>;

Json objectWithKeys(const Ids& keys) {
  Json object = Json::object();
  // A repeated key would collapse into one member, so callers that compare sizes must pass
  // distinct keys.
  for (const std::string& key : keys) object[key] = Json::object();
  return object;
}

TEST(SortedNodeIDs, NumbersByValueTextsByBytes) {
  struct Case {
    Ids keys;
    Ids sorted;
  };
  // "+4" counts as the number 4 and follows "3"; by bytes it would come first. "37:0" is no
  // number, so it precedes "5" because '3' is the smaller byte.
  const Case cases[] = {
      {{"10", "9", "1"}, {"1", "9", "10"}},
      {{"2", "10", "9"}, {"2", "9", "10"}},
      {{"a", "B"}, {"B", "a"}},
      {{"-5", "3", "+4", "-10"}, {"-10", "-5", "3", "+4"}},
      {{"9223372036854775807", "9223372036854775808", "1"}, {"1", "9223372036854775807", "9223372036854775808"}},
      {{"37:1", "37:0", "5", "40"}, {"37:0", "37:1", "5", "40"}},  // ids of expanded group nodes
      {{"b", "12", "a", "3"}, {"3", "12", "a", "b"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sortedNodeIDs(objectWithKeys(c.keys)), c.sorted);
  }
  // Anything but an object, null included, yields an empty list.
  EXPECT_TRUE(sortedNodeIDs(Json::array({1, 2})).empty());
  EXPECT_TRUE(sortedNodeIDs(Json()).empty());
}

// "2" < "10" as numbers, "10" < "1a" and "1a" < "2" as texts: the pairwise
// rule has no consistent order here. The result must still hold every id
// once, numbers in numeric order, and not depend on the input order.
TEST(SortedNodeIDs, InconsistentMixesStayWellFormed) {
  Ids keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back(std::to_string(i));
    keys.push_back(std::to_string(i) + "a");
  }
  Ids sorted = sortedNodeIDs(objectWithKeys(keys));
  ASSERT_EQ(sorted.size(), keys.size());
  Ids numbers;
  for (const std::string& id : sorted) {
    if (id.back() != 'a') numbers.push_back(id);
  }
  // The plain numbers run from 0 to 199, so position i must hold the text of i; a lost or doubled
  // number shifts the rest and fails here.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], std::to_string(i));
  Ids reversed(keys.rbegin(), keys.rend());
  EXPECT_EQ(sortedNodeIDs(objectWithKeys(reversed)), sorted);
}

TEST(WorkflowNumberKey, TruncatesNumbersAndTexts) {
  struct Case {
    Json value;
    std::string key;
  };
  // Blank input gives an empty key, while unusable input gives "0". Fractions are cut toward zero
  // (-5.7 becomes "-5"), and 1e300 is clamped to the largest signed 64-bit value. " 5" gives "0"
  // because leading space is not skipped.
  const Case cases[] = {
      {Json(), ""},       {Json(" "), ""},  {Json(5), "5"},      {Json(5.0), "5"},     {Json(5.7), "5"},
      {Json(-5.7), "-5"}, {Json("5"), "5"}, {Json(" 5"), "0"},   {Json("x"), "0"},     {Json(true), "0"},
      {Json("12.9"), "12"}, {Json(1e300), "9223372036854775807"}, {Json::array({1}), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(workflowNumberKey(c.value), c.key) << c.value.dump();
}

TEST(NodeTitle, ReadsTheSearchAndReplaceName) {
  EXPECT_EQ(nodeTitle(Json::parse(R"({"properties": {"Node name for S&R": " KSampler "}})")), "KSampler");
  EXPECT_EQ(nodeTitle(Json::parse(R"({"properties": {"Node name for S&R": 7}})")), "7");
  EXPECT_EQ(nodeTitle(Json::parse(R"({"properties": ["Node name for S&R"]})")), "");
  // A top-level title is no fallback for the missing property.
  EXPECT_EQ(nodeTitle(Json::parse(R"({"title": "x"})")), "");
  EXPECT_EQ(nodeTitle(Json::parse("[1]")), "");
}

TEST(NormalizeSourceName, DropsSeparatorsAndCase) {
  EXPECT_EQ(normalizeSourceName(" Reference_Image "), "referenceimage");
  EXPECT_EQ(normalizeSourceName("reference-image"), "referenceimage");
  EXPECT_EQ(normalizeSourceName("Reference Image"), "referenceimage");
  // Multi-byte UTF-8 text must come through unchanged.
  EXPECT_EQ(normalizeSourceName("提示词"), "提示词");
}

TEST(IsSeedField, NamesEndingInSeed) {
  // "noise-seed-value" counts although more follows "seed", whereas "seed_mode" below does not.
  for (const char* name : {"seed", "noise_seed", "Noise Seed", " SEED ", "noise-seed-value"}) {
    EXPECT_TRUE(isSeedField(name)) << name;
  }
  for (const char* name : {"seed_mode", "seeds", "", "steps"}) EXPECT_FALSE(isSeedField(name)) << name;
}

TEST(CanvasAnnotations, RecognisedAndStripped) {
  // Case and outer spaces are ignored and text after a colon is allowed, but "Notes" shows that a
  // mere prefix is not enough.
  for (const char* cls : {"Note", "MarkdownNote", " Label (rgthree) ", "LABEL", "AddLabel",
                          "Fast Groups Bypasser (rgthree)", "fast groups bypasser", "Note: hint", "MarkdownNote:x",
                          "note:"}) {
    EXPECT_TRUE(isCanvasAnnotationNode(cls)) << cls;
  }
  for (const char* cls : {"Notes", "LabelMaker", "", "KSampler", "Reroute", "PrimitiveNode", "Fast Groups Muter (rgthree)"}) {
    EXPECT_FALSE(isCanvasAnnotationNode(cls)) << cls;
  }

  // "type" decides only when class_type is blank or absent: "3" and "7" go, "4" stays. Entries
  // that are not objects are kept.
  Json workflow = Json::parse(R"j({
    "1": {"class_type": "MarkdownNote", "inputs": {}},
    "2": {"class_type": "KSampler", "inputs": {}},
    "3": {"class_type": " ", "type": "Note"},
    "4": {"class_type": "KSampler", "type": "Note"},
    "5": "Note",
    "6": ["Note"],
    "7": {"type": "Label (rgthree)"}
  })j");
  stripCanvasAnnotationNodes(workflow);
  Ids left;
  for (const auto& [id, _] : workflow.items()) left.push_back(id);
  EXPECT_EQ(left, (Ids{"2", "4", "5", "6"}));

  // A root that is not an object stays untouched, even when its element looks like an annotation.
  Json notObject = Json::array({Json::object({{"class_type", "Note"}})});
  stripCanvasAnnotationNodes(notObject);
  EXPECT_EQ(notObject.size(), 1u);
}

}  // namespace
}  // namespace vantrel

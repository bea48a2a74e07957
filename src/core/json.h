// JSON values and the one JSON writer of the program.
//
// The tree is nlohmann::json. Read it through the forgiving helpers below
// (never through at()/get<>() which throw). Everything the program emits is
// written by writeJSON/JsonRecord: compact, object keys sorted by bytes,
// numbers in the shortest round-trip form (plain digits from 1e-6 up to 1e21
// and for zero, exponent form otherwise: 1e+21, 1e-7; whole numbers without
// ".0"). Integers are written as the double they stand for, as every number
// the program reads is a double.
//
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vantrel {

using Json = nlohmann::json;
// A JSON object. Holders of one Json share nothing (value semantics); the
// name marks where an object is expected.
using JsonMap = nlohmann::json;

// Deepest nesting of arrays and objects that parseJSON accepts. Real
// workflows, records and answers stay below 20 levels; 256 levels keep the
// recursive copy, write and destruction of a tree far inside a 1 MiB thread
// stack (the Windows default), sanitizer builds included.
inline constexpr std::size_t kMaxJSONDepth = 256;

// What one parse may build.
struct JsonLimits {
  // Heap the tree may take beside the characters of its strings and keys
  // (those are paid for by the text, whose size every caller caps). It is
  // estimated as the tree grows: a member of an object costs about 100
  // bytes, an element of an array 16 and its share of the doubled buffer,
  // so a few MB of small values would otherwise become hundreds of MB.
  std::size_t maxTreeBytes = std::numeric_limits<std::size_t>::max();
  // The keys from the top to one value that is read as an empty object (or
  // array) instead, its contents checked as JSON but never built.
  std::span<const std::string_view> leftOut = {};
};

// The tree budget of one bridge answer or one canvas: 4,000 real nodes, the
// most a canvas may flatten to, take 12 to 15 MiB, and the worker stays well
// inside 64 MiB while it reads one.
inline constexpr std::size_t kMaxTreeBytes = 24u << 20;

// parseJSON's failure for a tree past JsonLimits::maxTreeBytes; recognised
// with is().
const Error& errJSONTreeTooLarge();

// Parses text as JSON. The error carries the parser's message; text nested
// deeper than kMaxJSONDepth is refused as soon as the parser gets there.
// Every parse of outside input (bridge and ComfyUI answers, workflow files,
// stored records, the options file) goes through here.
Result<Json> parseJSON(std::string_view text, const JsonLimits& limits = {});

// Parses text that must hold a JSON object.
Result<JsonMap> parseJSONObject(std::string_view text, const JsonLimits& limits = {});

// Compact JSON with sorted keys. Fails for NaN and infinities.
Result<std::string> writeJSON(const Json& value);

// Appends a JSON string literal (quotes and escapes) to out. Invalid UTF-8 is
// replaced by U+FFFD.
void appendJSONString(std::string& out, std::string_view text);

// Shortest round-trip number text; fails for NaN and infinities.
Result<std::string> formatJSONNumber(double value);

// A fixed record written with a declared key order. Fields are written in
// the order they are added; optional() leaves a field out when it is empty
// (empty text, false, null, empty object or array).
class JsonRecord {
 public:
  JsonRecord& field(std::string key, Json value);
  // field() without a copy of `value`, which must outlive the record (a
  // request's payload may be megabytes).
  JsonRecord& borrowed(std::string key, const Json& value);
  JsonRecord& optional(std::string key, Json value);
  // A nested record, kept in its own order.
  JsonRecord& record(std::string key, JsonRecord value);

  // Compact form.
  Result<std::string> write() const;
  // Indented by `indent` spaces per level, no trailing newline.
  Result<std::string> writeIndented(int indent) const;

 private:
  struct Entry {
    std::string key;
    Json value;
    std::shared_ptr<JsonRecord> nested;
    const Json* borrowed = nullptr;  // written instead of `value` when set
  };
  Status writeTo(std::string& out, int indent, int depth) const;
  std::vector<Entry> entries_;
};

// Text of a value: null/missing -> "", text -> trimmed text, anything else ->
// its compact JSON text trimmed ("" when it cannot be written).
std::string stringValue(const Json& value);
// stringValue of obj[key]; "" when obj is not an object or lacks the key.
std::string stringValue(const Json& obj, std::string_view key);

// Number of a value: numbers as they are; text by strtod without trimming
// (0 when rejected, +-inf when too large); anything else 0.
double numberValue(const Json& value);
double numberValue(const Json& obj, std::string_view key);

// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// Deep copy through writing and reading back; every number becomes a double.
Result<JsonMap> cloneMap(const JsonMap& value);

// obj[key] when obj is an object holding key; nullptr otherwise.
const Json* member(const Json& obj, std::string_view key);
Json* member(Json& obj, std::string_view key);

// True only for the JSON boolean true.
bool isTrue(const Json& value);

// Trims white space from both ends: ASCII white space and the Unicode
// spaces a pasted text may carry (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view text);

}  // namespace vantrel

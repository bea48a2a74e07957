/*
 * Parses, writes and reads JSON values. Parsing feeds nlohmann's SAX events to a TreeBuilder,
 * which builds the tree under a byte budget and a depth limit and can leave one container empty.
 * Writing appends recursively to one caller-owned string, with appendJSONString and
 * formatJSONNumber fixing how strings and numbers look; a failure can leave partial text there,
 * which writeJSON and JsonRecord's write methods discard. The lookup helpers answer a missing or
 * unsuitable value with null, "" or 0 instead of an error.
 */
#include "core/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include "core/format.h"
#include "core/json_parse_error.h"

namespace vantrel {

namespace {

// Length of the white-space character at s[i] (ASCII, or one of the Unicode
// spaces trimSpace names), or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  auto starts = [&](std::string_view p) { return rest.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  // These eleven spaces are E2 80 80 to E2 80 8A in UTF-8, so a range test on the third byte
  // covers them.
  if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
    return 3;  // U+2000..U+200A
  }
  return 0;
}

// Length of a trailing white-space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Steps back one, two, then three bytes and accepts a start only if the space found there ends
  // exactly at `end`. For a trailing E3 80 80 the first two tries land on continuation bytes and
  // give 0; the third gives 3.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

Status writeValue(std::string& out, const Json& value);

// Integers and floats both arrive here as doubles, so 3 and 3.0 are written alike as 3. An integer
// beyond 2^53 comes out as the nearest double: 9007199254740993 is written as 9007199254740992.
Status writeNumber(std::string& out, double d) {
  auto text = formatJSONNumber(d);
  if (!text) return std::unexpected(text.error());
  out += *text;
  return {};
}

Status writeValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      return writeNumber(out, static_cast<double>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return writeNumber(out, static_cast<double>(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return writeNumber(out, value.get<double>());
    case Json::value_t::string:
      appendJSONString(out, value.get_ref<const std::string&>());
      return {};
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = writeValue(out, element); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      // nlohmann's object is a std::map<std::string>: iteration is byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, key);
        out.push_back(':');
        if (auto st = writeValue(out, element); !st) return st;
      }
      out.push_back('}');
      return {};
    }
    default:
      return fail("JSON 无法写出这种值：" + std::string(value.type_name()));
  }
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// `depth` is the level of the value itself: its elements go one level deeper and the closing
// bracket returns to it. Empty arrays and objects fall through to writeValue and stay [] and {} on
// one line.
Status writeIndentedValue(std::string& out, const Json& value, int indent, int depth) {
  if (value.is_array() && !value.empty()) {
    out.push_back('[');
    bool first = true;
    for (const Json& element : value) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, indent, depth + 1);
      if (auto st = writeIndentedValue(out, element, indent, depth + 1); !st) return st;
    }
    newline(out, indent, depth);
    out.push_back(']');
    return {};
  }
  if (value.is_object() && !value.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, indent, depth + 1);
      appendJSONString(out, key);
      out += ": ";
      if (auto st = writeIndentedValue(out, element, indent, depth + 1); !st) return st;
    }
    newline(out, indent, depth);
    out.push_back('}');
    return {};
  }
  return writeValue(out, value);
}

// Decides what JsonRecord::optional leaves out. Numbers are not empty, so 0 is kept while false,
// "" and null are dropped; a string of spaces is kept too.
bool isEmptyValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = spaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {

// Builds the tree event by event, as nlohmann's own parser would, and keeps
// an estimate of its heap so that a parse stops at its budget rather than
// after it. The figures are glibc's chunks on a 64-bit machine.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference, so the limits must outlive the builder. An event method that returns false
  // stops the parser, with the reason left in error_.
  explicit TreeBuilder(const JsonLimits& limits) : limits_(limits) {}

  Json& root() { return root_; }
  const Error& error() const { return error_; }

  bool null() override { return place(Json()); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return charge(kStringBytes) && place(Json(std::move(v))); }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::value_t::object, kObjectBytes); }
  bool start_array(std::size_t) override { return open(Json::value_t::array, kArrayBytes); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    const std::size_t depth = stack_.size();
    // The path continues only if each open container lies on it and this key is the next name.
    // With leftOut {"a","b"}, key "a" matches at depth 1 and "b" at depth 2 inside it. Array
    // elements have no key, so the path does not run through an array.
    nextOnPath_ = onPath_ == depth && depth <= limits_.leftOut.size() && name == limits_.leftOut[depth - 1];
    if (!charge(kMemberBytes)) return false;
    // A repeated key finds the existing member, so its later value replaces the earlier one.
    member_ = &(*stack_.back())[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = Error(parseErrorMessage(e));
    return false;
  }

 private:
  static constexpr std::size_t kMemberBytes = 96;  // map node: links, key, value
  static constexpr std::size_t kObjectBytes = 64;
  static constexpr std::size_t kArrayBytes = 32;
  static constexpr std::size_t kStringBytes = 48;  // the value's own string, characters aside

  bool charge(std::size_t bytes) {
    // Compares with what is left instead of adding to spent_, so a huge request cannot wrap
    // around. With a budget of 100 and 60 spent, 40 more still fits and 48 is refused.
    if (bytes > limits_.maxTreeBytes - std::min(limits_.maxTreeBytes, spent_)) {
      error_ = errJSONTreeTooLarge();
      return false;
    }
    spent_ += bytes;
    return true;
  }

  // Where the next value goes: the root, a new element at the end of the
  // open array, or the member whose key came last. Null when the budget
  // cannot pay for it.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json& open = *stack_.back();
    if (!open.is_array()) return member_;
    auto& array = open.get_ref<Json::array_t&>();
    // A full array doubles its buffer. The new buffer is paid for whole
    // before it is made: the old one still lives while it is copied, and a
    // freed one is not always reused.
    if (array.size() == array.capacity() && !charge(std::max<std::size_t>(2 * array.capacity(), 1) * sizeof(Json))) {
      return nullptr;
    }
    return &array.emplace_back();
  }

  bool place(Json value) {
    // A plain value inside the container left out is dropped. Elsewhere it is stored even if its
    // key ends the left-out path, since the path empties only arrays and objects.
    if (skipping_ > 0) return true;
    nextOnPath_ = false;
    Json* at = slot();
    if (!at) return false;
    *at = std::move(value);
    return true;
  }

  bool open(Json::value_t kind, std::size_t bytes) {
    // Only the nesting is counted here, so that close() can tell which end event belongs to the
    // left-out container itself.
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // Copying, writing and comparing a tree recurse once per level.
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = Error(vantrel::format("json: nesting deeper than {} levels", kMaxJSONDepth));
      return false;
    }
    if (!charge(bytes)) return false;
    // Read before the flag is cleared. The root has no key and starts the path, hence the test for
    // an empty stack.
    const bool onPath = stack_.empty() || nextOnPath_;
    nextOnPath_ = false;
    Json* value = slot();
    if (!value) return false;
    *value = Json(kind);
    // The size is compared before this container is pushed: for a path of two names, the root and
    // the first named object are open when the second one starts. The container is already in the
    // tree but never enters stack_, so its closing event must not pop anything.
    if (onPath && !limits_.leftOut.empty() && stack_.size() == limits_.leftOut.size()) {
      skipping_ = 1;  // the value left out: it stays empty
      return true;
    }
    stack_.push_back(value);
    if (onPath) onPath_ = stack_.size();
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Leaving a container on the path steps back one name, so a later sibling key can match that
    // name again.
    if (onPath_ == stack_.size()) --onPath_;
    stack_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  Json root_;
  // The pointers stay valid because a new element goes only into the innermost open container. An
  // array whose element is still open does not grow, so its buffer cannot move under that element.
  std::vector<Json*> stack_;   // the open arrays and objects, outermost first
  Json* member_ = nullptr;     // where the value of the last key goes
  std::size_t onPath_ = 0;     // how many of the open containers lie on the left-out path
  bool nextOnPath_ = false;    // the last key continues that path
  std::size_t skipping_ = 0;   // levels open inside the value left out
  // Never lowered, even when an array's old buffer is freed. With a 16-byte Json, [1,2,3] costs 32
  // for the array and 16, 32 and 64 for its buffers of one, two and four elements: 144 in all.
  std::size_t spent_ = 0;
  Error error_{""};
};

}  // namespace

// One shared object, because is() compares identity and not text.
const Error& errJSONTreeTooLarge() {
  static const Error err("json: 解析后的数据过大");
  return err;
}

Result<Json> parseJSON(std::string_view text, const JsonLimits& limits) {
  TreeBuilder builder(limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const Json::exception& e) {
    return fail(parseErrorMessage(e));
  }
  // Hands on the builder's own Error, so a caller can still recognise errJSONTreeTooLarge() with
  // is().
  if (!ok) return fail(builder.error());
  return std::move(builder.root());
}

std::string parseErrorMessage(const nlohmann::json::exception& e) {
  // Number overflow quotes the number it read, and nothing else.
  constexpr int kNumberOverflow = 406;
  if (e.id == kNumberOverflow) return "[json.exception.out_of_range.406] number overflow";
  std::string message = e.what();
  // The quoted text runs to the end or to "; expected ...", but may itself
  // hold that phrase, so everything from the quote on goes.
  if (size_t quoted = message.find("; last read:"); quoted != std::string::npos) message.erase(quoted);
  return message;
}

Result<JsonMap> parseJSONObject(std::string_view text, const JsonLimits& limits) {
  auto value = parseJSON(text, limits);
  if (!value) return value;
  if (!value->is_object()) {
    return fail(vantrel::format("JSON 格式不符：应为 object，实际为 {}", value->type_name()));
  }
  return value;
}

Result<std::string> formatJSONNumber(double value) {
  if (!std::isfinite(value)) return fail(vantrel::format("JSON 无法写出这个数值：{}", value));
  char buf[64];
  double magnitude = std::fabs(value);
  // Zero is excluded because it would otherwise count as tiny and be written as 0e+00. From 1e-6
  // up to just below 1e21 the plain decimal form is used, which fits the buffer easily; 1e21
  // becomes 1e+21.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return fail("json: cannot format number");
  std::string text(buf, end);
  if (exponent) {
    // e-07 -> e-7, as the exponent carries no leading zeros.
    size_t n = text.size();
    // Only one-digit negative exponents need this: 1e-07 loses its zero, while in 1e-10 the
    // character tested is 1. Positive exponents here start at 21 and have no zero to lose.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII need no escaping: copy them in one piece.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence; replace what is not one.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // The length test comes before any continuation byte is read, so a sequence cut off at the end
    // of the text is not read past. A stray continuation byte has length 0 and is invalid too.
    bool valid = len != 0 && i + len <= s.size() && c <= 0xF4 && c != 0xC0 && c != 0xC1;
    if (valid) {
      for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
      }
    }
    if (valid) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // The second byte settles what the lead byte leaves open: E0 80 would be overlong, ED A0
      // starts a surrogate, and F4 90 would be U+110000.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 >= 0x90)) {
        valid = false;  // overlong, surrogate or beyond U+10FFFF
      }
    }
    if (!valid) {
      // One replacement character per bad byte, moving on by one byte: a text ending in the cut
      // sequence E4 BD yields two. A valid character right after a bad byte is thus not lost.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
}

Result<std::string> writeJSON(const Json& value) {
  std::string out;
  if (auto st = writeValue(out, value); !st) return std::unexpected(st.error());
  return out;
}

// Entries are written in the order they were added, not sorted as in a Json object, and a key
// added twice is written twice.
JsonRecord& JsonRecord::field(std::string key, Json value) {
  entries_.push_back({std::move(key), std::move(value), nullptr});
  return *this;
}

// Stores the address only, so `value` must stay alive and in place until the record has been
// written.
JsonRecord& JsonRecord::borrowed(std::string key, const Json& value) {
  entries_.push_back({std::move(key), Json(), nullptr, &value});
  return *this;
}

JsonRecord& JsonRecord::optional(std::string key, Json value) {
  if (!isEmptyValue(value)) entries_.push_back({std::move(key), std::move(value), nullptr});
  return *this;
}

// The nested record is held by shared pointer, so copies of the outer record share it.
JsonRecord& JsonRecord::record(std::string key, JsonRecord value) {
  entries_.push_back({std::move(key), Json(), std::make_shared<JsonRecord>(std::move(value))});
  return *this;
}

Status JsonRecord::writeTo(std::string& out, int indent, int depth) const {
  out.push_back('{');
  bool first = true;
  for (const Entry& entry : entries_) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) newline(out, indent, depth + 1);
    appendJSONString(out, entry.key);
    out += indent > 0 ? ": " : ":";
    const Json& value = entry.borrowed ? *entry.borrowed : entry.value;
    // A nested record takes precedence, then a borrowed value, then the owned one. An indent of 0
    // selects the compact form throughout; an empty record is {} in either form.
    Status st = entry.nested ? entry.nested->writeTo(out, indent, depth + 1)
                : indent > 0 ? writeIndentedValue(out, value, indent, depth + 1)
                             : writeValue(out, value);
    if (!st) return st;
  }
  if (indent > 0 && !entries_.empty()) newline(out, indent, depth);
  out.push_back('}');
  return {};
}

Result<std::string> JsonRecord::write() const {
  std::string out;
  if (auto st = writeTo(out, 0, 0); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> JsonRecord::writeIndented(int indent) const {
  std::string out;
  if (auto st = writeTo(out, indent, 0); !st) return std::unexpected(st.error());
  return out;
}

// A value that is not a string is given as its JSON text: 12 becomes "12" and an object its
// compact form. Null, and a value that cannot be written such as infinity, give "".
std::string stringValue(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return trimSpace(value.get_ref<const std::string&>());
  auto text = writeJSON(value);
  if (!text) return {};
  return trimSpace(*text);
}

std::string stringValue(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? stringValue(*v) : std::string();
}

double numberValue(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  // strtod would skip leading white space, so it is refused here; " 12" gives 0 just as "12 "
  // does.
  if (text.empty() || spaceAt(text, 0) != 0) return 0;
  // Hex floats and other forms strtod takes beyond decimal notation are not
  // numbers in JSON payloads; only decimal, inf and nan spellings pass.
  for (char c : text) {
    if (c == 'x' || c == 'X') return 0;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole string must be used up: "12px" gives 0, not 12, and so does text with a NUL byte
  // inside. Infinity and NaN can pass, so callers must be ready for them.
  if (end != text.c_str() + text.size()) return 0;
  return d;
}

double numberValue(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? numberValue(*v) : 0;
}

// Returns the trimmed text, not the original, and passes over texts that are only white space.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string trimmed = trimSpace(text);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// The copy goes through text, so it is not exact: 3.0 comes back as the integer 3 and invalid
// UTF-8 as replacement characters. A value holding NaN, or nested deeper than kMaxJSONDepth,
// fails.
Result<JsonMap> cloneMap(const JsonMap& value) {
  auto text = writeJSON(value);
  if (!text) return std::unexpected(text.error());
  return parseJSON(*text);
}

// The pointer leads into `obj` and lasts only while that member does. Unlike operator[], the
// lookup never adds the key, and an `obj` that is not an object gives null.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json* member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Strict: the number 1 and the string "true" are not true.
bool isTrue(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace vantrel

#include "core/text.h"
#include "workflow/nodes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace vantrel {

namespace {

std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a leading "-" but not "+".
  std::string_view parse = s.front() == '+' ? digits : s;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return std::nullopt;
  return v;
}

}  // namespace

// Numeric ids are sorted by number and the others by bytes, each group on
// its own, and the two sorted groups are then merged comparing a numeric id
// with another id as texts. Comparing mixed ids pairwise is not transitive
// ("2" < "10" < "1a" < "2"), and std::sort with such a comparison may run
// out of bounds; merging gives a total order that agrees with the pairwise
// rule wherever that rule is consistent.
std::vector<std::string> sortedNodeIDs(const Json& object) {
  std::vector<std::pair<std::int64_t, std::string>> numeric;
  std::vector<std::string> other;
  if (object.is_object()) {
    for (const auto& [key, _] : object.items()) {
      if (auto n = parseInt64(key)) {
        numeric.emplace_back(*n, key);
      } else {
        other.push_back(key);
      }
    }
  }
  std::sort(numeric.begin(), numeric.end());
  std::sort(other.begin(), other.end());
  std::vector<std::string> out;
  out.reserve(numeric.size() + other.size());
  auto n = numeric.begin();
  auto o = other.begin();
  while (n != numeric.end() || o != other.end()) {
    if (o == other.end() || (n != numeric.end() && !(*o < n->second))) {
      out.push_back(std::move(n->second));
      ++n;
    } else {
      out.push_back(std::move(*o));
      ++o;
    }
  }
  return out;
}

std::string workflowNumberKey(const Json& value) {
  if (stringValue(value).empty()) return {};
  double n = std::trunc(numberValue(value));
  if (!std::isfinite(n)) return n > 0 ? "9223372036854775807" : n < 0 ? "-9223372036854775808" : "0";
  if (n >= 9.2233720368547758e18) return "9223372036854775807";
  if (n <= -9.2233720368547758e18) return "-9223372036854775808";
  return std::to_string(static_cast<std::int64_t>(n));
}

std::string nodeTitle(const Json& canvasNode) {
  const Json* props = member(canvasNode, "properties");
  if (!props || !props->is_object()) return {};
  return stringValue(*props, "Node name for S&R");
}

std::string normalizeSourceName(std::string_view name) {
  std::string trimmed = trimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out.push_back(c);
  }
  return asciiLower(out);
}

bool isSeedField(std::string_view name) {
  std::string n = normalizeSourceName(name);
  return n.ends_with("seed") || n.find("noiseseed") != std::string::npos;
}

bool isCanvasAnnotationNode(std::string_view classType) {
  static constexpr std::string_view exact[] = {
      "note", "markdownnote", "label (rgthree)", "label", "addlabel", "fast groups bypasser (rgthree)",
      "fast groups bypasser"};
  static constexpr std::string_view prefixes[] = {"note:", "markdownnote:"};
  std::string c = asciiLower(trimSpace(classType));
  if (std::find(std::begin(exact), std::end(exact), c) != std::end(exact)) return true;
  return std::any_of(std::begin(prefixes), std::end(prefixes), [&](std::string_view p) { return c.starts_with(p); });
}

void stripCanvasAnnotationNodes(Json& workflow) {
  if (!workflow.is_object()) return;
  for (auto it = workflow.begin(); it != workflow.end();) {
    if (it->is_object() &&
        isCanvasAnnotationNode(firstNonEmpty({stringValue(*it, "class_type"), stringValue(*it, "type")}))) {
      it = workflow.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantrel

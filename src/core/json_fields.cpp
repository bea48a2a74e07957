/*
 * Every read goes through next(), which yields a value only while status_ holds no error, so calls
 * can be chained and status() looked at once at the end. Each method then tests the JSON kind
 * before get<>(), which would throw on a mismatch, and assigns its output only on success. Fields
 * read before a failure stay written, leaving the target partly filled.
 */
#include "core/json_fields.h"

#include <cstdint>
#include <limits>

#include "core/format.h"

namespace vantrel {

FieldReader::FieldReader(const Json& value, const char* what) : value_(value) {
  if (!value.is_null() && !value.is_object()) {
    status_ = fail(vantrel::format("JSON 格式不符：{} 应为 object，实际为 {}", what, value.type_name()));
  }
}

const Json* FieldReader::next(const char* key) {
  if (!status_) return nullptr;
  // A null record passes the constructor; member() then finds no key in it.
  const Json* v = member(value_, key);
  return v && !v->is_null() ? v : nullptr;
}

void FieldReader::wrongKind(const char* key, const Json& v, const char* want) {
  status_ = fail(vantrel::format("JSON 格式不符：字段 {} 应为 {}，实际为 {}", key, want, v.type_name()));
}

FieldReader& FieldReader::text(const char* key, std::string& out) {
  const Json* v = next(key);
  if (!v) return *this;
  if (!v->is_string()) {
    wrongKind(key, *v, "string");
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

FieldReader& FieldReader::flag(const char* key, bool& out) {
  const Json* v = next(key);
  if (!v) return *this;
  if (!v->is_boolean()) {
    wrongKind(key, *v, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

FieldReader& FieldReader::integer(const char* key) {
  const Json* v = next(key);
  if (!v) return *this;
  constexpr auto maxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // nlohmann's is_number_integer() is also true for unsigned values, so those are range-checked
  // first: -5 passes, 9223372036854775808 and 2.0 do not.
  bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= maxInt : v->is_number_integer();
  if (!fits) wrongKind(key, *v, "int");
  return *this;
}

FieldReader& FieldReader::count(const char* key, int& out) {
  const Json* v = next(key);
  if (!v) return *this;
  // The parser stores -1 as signed and 3.0 as floating, so both fail here, as does 2147483648.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    wrongKind(key, *v, "count");
  } else {
    out = static_cast<int>(v->get<std::uint64_t>());
  }
  return *this;
}

FieldReader& FieldReader::time(const char* key, Time& out) {
  const Json* v = next(key);
  if (!v) return *this;
  if (!v->is_string()) {
    wrongKind(key, *v, "time");
    return *this;
  }
  auto t = Time::parse(v->get_ref<const std::string&>());
  if (!t) {
    status_ = std::unexpected(t.error());
  } else {
    out = *t;
  }
  return *this;
}

FieldReader& FieldReader::object(const char* key, JsonMap& out) {
  const Json* v = next(key);
  if (!v) return *this;
  if (!v->is_object()) {
    wrongKind(key, *v, "object");
  } else {
    // A deep copy, so `out` does not depend on the source tree's lifetime.
    out = *v;
  }
  return *this;
}

}  // namespace vantrel

// Reading the fields of a JSON record into a struct.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace vantrel {

// Turns one parsed JSON value into a record.
template <class T>
using RecordDecoder = Result<T> (*)(const Json&);

// Reads the fields of one record object the way a struct decoder does: a
// missing or null key keeps the zero value, unknown keys are ignored, and a
// value of the wrong kind is an error. The first error is kept; later reads
// after an error do nothing. Store records, the bridge service's answers and
// the options file are all read with it.
class FieldReader {
 public:
  // `value` must outlive the reader. A null value reads as an empty record;
  // anything but an object or null is an error naming the kind found and
  // `what` was expected.
  explicit FieldReader(const Json& value, const char* what = "记录");

  FieldReader& text(const char* key, std::string& out);
  FieldReader& flag(const char* key, bool& out);
  // An integer whose value the record does not keep (a format version).
  FieldReader& integer(const char* key);
  // A whole number from 0 to INT_MAX.
  FieldReader& count(const char* key, int& out);
  // An RFC 3339 text; a text that is none fails with the parser's error.
  FieldReader& time(const char* key, Time& out);
  // A JSON object; null leaves `out` null.
  FieldReader& object(const char* key, JsonMap& out);
  // A nested record with its own decoder.
  template <class T>
  FieldReader& record(const char* key, T& out, RecordDecoder<T> decode) {
    const Json* v = next(key);
    if (!v) return *this;
    auto decoded = decode(*v);
    if (!decoded) {
      status_ = std::unexpected(decoded.error());
    } else {
      out = std::move(*decoded);
    }
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  // The non-null value under key, or nullptr when there is nothing to read.
  const Json* next(const char* key);
  void wrongKind(const char* key, const Json& v, const char* want);

  const Json& value_;
  Status status_;
};

}  // namespace vantrel

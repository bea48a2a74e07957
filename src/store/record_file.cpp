#include "store/record_file.h"

#include <cstdint>
#include <limits>

#include "core/format.h"
#include "core/log.h"
#include "platform/crypto.h"
#include "platform/path.h"
#include "store/store.h"

namespace vantrel {

namespace {

// The text from the last full stop of a file name, or "" when it has none.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

std::filesystem::path recoveryFilename(const std::filesystem::path& dir, const std::string& id) {
  return dir / (platform::sha256Hex(id) + ".json");
}

Status writeJSONAtomic(const std::filesystem::path& path, const JsonRecord& record) {
  auto bytes = record.write();
  if (!bytes) return std::unexpected(bytes.error());
  return platform::writeFileAtomic(path, *bytes);
}

Result<Json> readJSONText(const std::filesystem::path& path) {
  auto text = platform::readFile(path);
  if (!text) return std::unexpected(text.error());
  return parseJSON(*text);
}

std::vector<std::string> recoveryFileNames(const std::filesystem::path& dir) {
  auto entries = platform::listDirectory(dir);
  if (!entries) {
    logLine(vantrel::format("Vantrel 读取恢复目录失败：{}\n", entries.error().message()));
    return {};
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.directory || extension(entry.name) != ".json") continue;
    names.push_back(entry.name);
  }
  return names;
}

void reportUnreadableRecoveryFile(const std::string& name, const Error& err) {
  logLine(vantrel::format("Vantrel 读取恢复文件失败（{}）：{}\n", name, err.message()));
}

void setAsideDamagedRecoveryFile(const std::filesystem::path& dir, const std::string& name, const Error& err) {
  const std::filesystem::path damaged = dir / kDamagedFolder;
  std::filesystem::path target = damaged / name;
  Status moved = platform::createDirectories(damaged);
  if (moved) {
    moved = platform::moveFile(dir / name, target);
    // A record of the same name was set aside before: keep both.
    if (!moved && !isNotFound(moved.error())) {
      target = damaged / (name + "." + randomID());
      moved = platform::moveFile(dir / name, target);
    }
  }
  if (!moved) {
    logLine(vantrel::format("Vantrel 读取恢复文件失败（{}）：{}；移走失败：{}\n", name, err.message(),
                            moved.error().message()));
    return;
  }
  logLine(vantrel::format("Vantrel 恢复文件已损坏（{}），已移到 {}：{}\n", name, platform::pathToUtf8(target),
                          err.message()));
}

FieldReader::FieldReader(const Json& value) : value_(value) {
  if (!value.is_null() && !value.is_object()) {
    status_ = fail(vantrel::format("json: cannot unmarshal {} into a record", value.type_name()));
  }
}

const Json* FieldReader::next(const char* key) {
  if (!status_) return nullptr;
  const Json* v = member(value_, key);
  return v && !v->is_null() ? v : nullptr;
}

void FieldReader::wrongKind(const char* key, const Json& v, const char* want) {
  status_ = fail(vantrel::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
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
  bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= maxInt : v->is_number_integer();
  if (!fits) wrongKind(key, *v, "int");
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
    out = *v;
  }
  return *this;
}

}  // namespace vantrel

/*
 * Maps record ids to files, writes and reads those files, and takes damaged ones out of use. A
 * directory pass starts with the listed names; the templates in the header then read and decode
 * each one, and come back here when the content is bad. The shared set-aside error tells their
 * callers that the damage has already been logged, so it is not logged again.
 */
#include "store/record_file.h"

#include "core/format.h"
#include "core/log.h"
#include "platform/crypto.h"
#include "platform/path.h"
#include "store/store.h"

namespace vantrel {

namespace {

// The text from the last full stop of a file name, or "" when it has none.
std::string_view extension(std::string_view name) {
  // "a.json" gives ".json", but "a.json.7f" gives ".7f" and so is not taken for a record.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

// One shared object, built on first use, that callers recognise with is().
const Error& errRecordSetAside() {
  static const Error err("恢复文件已损坏，已移走");
  return err;
}

// The hash gives a name of fixed length without separators, whatever characters the id holds. It
// cannot be turned back, so the id has to be stored inside the record as well.
std::filesystem::path recoveryFilename(const std::filesystem::path& dir, const std::string& id) {
  return dir / (platform::sha256Hex(id) + ".json");
}

Status writeJSONAtomic(const std::filesystem::path& path, const JsonRecord& record) {
  auto bytes = record.write();
  // A record that cannot be serialised stops here, before the existing file is touched.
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
    // The damaged folder is a directory, so it is passed over as well.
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
    // A not-found error gets no second try, since another target name cannot help when the source
    // is gone.
    moved = platform::moveFile(dir / name, target);
    // A record of the same name was set aside before: keep both.
    if (!moved && !isNotFound(moved.error())) {
      target = damaged / (name + "." + platform::randomID());
      moved = platform::moveFile(dir / name, target);
    }
  }
  // Holds the outcome of the last step tried: creating the folder, the first move or the retry.
  if (!moved) {
    logLine(vantrel::format("Vantrel 读取恢复文件失败（{}）：{}；移走失败：{}\n", name, err.message(),
                            moved.error().message()));
    return;
  }
  logLine(vantrel::format("Vantrel 恢复文件已损坏（{}），已移到 {}：{}\n", name, platform::pathToUtf8(target),
                          err.message()));
}

}  // namespace vantrel

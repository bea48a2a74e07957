// Starting the real binaries in tests: a child process with its standard
// output and error captured to files, an environment of the test's choice,
// and a kill that always reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// Limits the child starts with (setrlimit): an allocation past the address
// space limit fails in the child instead of taking the machine's memory.
struct ChildLimits {
  std::optional<std::size_t> addressSpaceBytes;
  // Standard error is a pipe that is full from the start and never read,
  // so every write to it blocks (err() is then empty).
  bool blockedStandardError = false;
};

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries override the inherited
  // environment, and an entry with an empty optional removes the variable.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {}, const ChildLimits& limits = {});
  ~ChildProcess();  // SIGKILL and reap, when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

  // Waits until the output (or error) holds `text`; false on timeout or exit.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `holds` is true of the error output so far.
  bool waitForErrWhere(const std::function<bool(const std::string&)>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The exit status once it exits (a signal gives 128 + signal); nothing on
  // timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int signal = 9);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
  int blockedPipe_ = -1;  // the read end, held open and never read
};

}  // namespace vantrel::testing

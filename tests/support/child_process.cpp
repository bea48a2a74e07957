/*
 * Runs a program as a child with its output and error text sent to temporary files, which the wait
 * functions poll until a condition holds or time runs out. The constructor prepares arguments,
 * environment and descriptors, then forks and executes. Exit is noticed only through wait(), which
 * running() and the destructor also use, and which stores the status once the child is reaped. The
 * files are removed with the object, so their text must be read before then.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantrel::testing {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tempPath(const char* kind) {
  static int counter = 0;
  return "/tmp/vantrel-child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "." + kind;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const ChildLimits& limits)
    : outPath_(tempPath("out")), errPath_(tempPath("err")) {
  std::vector<std::string> envStrings;
  // A name present in env hides the inherited entry; one mapped to no value is therefore unset in
  // the child.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers reach into envStrings, which must not change from here on.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec drops these descriptors in the new program; the dup2 copies at 1 and 2 stay
  // open.
  int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (limits.blockedStandardError) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      // The smallest pipe, filled up front without blocking; the flag is
      // then cleared, as the child shares the open file.
      (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
      (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
      const std::string filler(4096, 'x');
      while (::write(ends[1], filler.data(), filler.size()) > 0) {
      }
      // A non-blocking write of 4096 bytes to a pipe is all or nothing, so single bytes fill
      // whatever room is left.
      while (::write(ends[1], filler.data(), 1) > 0) {
      }
      (void)::fcntl(ends[1], F_SETFL, 0);
      ::close(errFd);
      errFd = ends[1];
      // The read end stays open and unread: with no reader, the child's writes would fail instead
      // of blocking.
      blockedPipe_ = ends[0];
    }
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::setpgid(0, 0);
    // Set after the fork, so the limit binds only the child. Exit code 126 means the limit failed,
    // 127 that execve did.
    if (limits.addressSpaceBytes) {
      struct rlimit limit = {*limits.addressSpaceBytes, *limits.addressSpaceBytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

// Kills before waiting, so a child that is still running gets reaped rather than left behind.
ChildProcess::~ChildProcess() {
  if (running()) kill(SIGKILL);
  wait(std::chrono::seconds(10));
  if (blockedPipe_ >= 0) ::close(blockedPipe_);
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::string ChildProcess::out() const { return readAll(outPath_); }
std::string ChildProcess::err() const { return readAll(errPath_); }

namespace {

bool waitForText(const std::string& path, const std::function<bool(const std::string&)>& holds,
                 std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Rereads the whole file each round, so text split over several writes is still found. A zero
  // timeout returns false without looking.
  while (std::chrono::steady_clock::now() < until) {
    if (holds(readAll(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(outPath_, [&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForErrWhere([&](const std::string& err) { return err.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForErrWhere(const std::function<bool(const std::string&)>& holds,
                                   std::chrono::milliseconds timeout) const {
  return waitForText(errPath_, holds, timeout);
}

// A child can be reaped only once, hence the stored status. Death by signal gives 128 plus its
// number: SIGKILL, 9, yields 137. No value means time ran out or waitpid failed.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill(int signal) {
  // After reaping, the system may reuse the pid, so no signal is sent then.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

}  // namespace vantrel::testing

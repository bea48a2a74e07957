/*
 * Runs Chromium as a child process and drives it with DevTools commands, sent as JSON messages
 * ended by a zero byte over a pair of pipes. call() writes a command under a fresh id and waits
 * until readLoop(), on its own thread, files the answer with that id; events that report page
 * errors are collected in problems_. open() has to succeed before evaluate(), waitUntil() or
 * screenshot(), because it attaches to a page and stores the session those commands are sent to.
 * The mutex guards answers, problems and the closed flag but not session_, so open() must finish
 * before another thread sends commands.
 */
#include "support/headless_chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace vantrel::testing {

namespace {

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" gives 19, 22 and 4:
// "M" after the second character, "a" after the third, and the 2 bits left over are dropped.
// Characters outside the alphabet, "=" and line breaks included, are skipped.
std::string decodeBase64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

HeadlessChromium::HeadlessChromium(const std::filesystem::path& profile, int width, int height) : profile_(profile) {
  std::filesystem::create_directories(profile_ / "tmp");
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other programs the test may start. The copies
  // dup2() makes in the child do not carry the flag, so Chromium keeps those.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {kProgram,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--no-proxy-server",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "--user-data-dir=" + profile_.string(),
                                   "about:blank"};
  const std::string errPath = (profile_ / "stderr.txt").string();
  const std::string tmp = "TMPDIR=" + (profile_ / "tmp").string();
  // Everything the child needs is made before the fork: other threads of
  // the test may hold the allocator's lock at that moment.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    // The inherited TMPDIR is left out so that the one inside the profile is the only one; the
    // destructor then removes the temporary files with the profile.
    if (!std::string_view(*e).starts_with("TMPDIR=")) envText.emplace_back(*e);
  }
  envText.push_back(tmp);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, as adding a string could move the others.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Chromium reads commands from fd 3 and writes to fd 4. Both ends move
    // out of the way first, in case one of them is 3 or 4 already.
    int command = ::fcntl(in[0], F_DUPFD, 10);
    int answer = ::fcntl(out[1], F_DUPFD, 10);
    ::dup2(command, 3);
    ::dup2(answer, 4);
    // Chromium's stderr goes to the file that log() reads. If it cannot be opened, the child keeps
    // the stderr it inherited.
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 1);
    ::execve(kProgram, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // With the parent's copies of the child's ends closed, reading reports end of file once no
  // process holds the write end any more. That is how readLoop() comes to its end.
  toChrome_ = in[1];
  fromChrome_ = out[0];
  reader_ = std::thread([this] { readLoop(); });
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    // Its helper processes share its process group.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (toChrome_ >= 0) ::close(toChrome_);
  // Joined after the kill, which closes the browser's end of the pipe and so ends the read, and
  // before fromChrome_ is closed, since the thread still reads from it.
  if (reader_.joinable()) reader_.join();
  if (fromChrome_ >= 0) ::close(fromChrome_);
  std::error_code ec;
  // The stderr file goes too, so log() has to be called earlier. The error code keeps a failed
  // removal from throwing out of the destructor.
  std::filesystem::remove_all(profile_, ec);
}

void HeadlessChromium::readLoop() {
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fromChrome_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read may end inside a message or bring several. Complete ones are handled below, and the
    // rest stays here until more bytes arrive.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      auto message = parseJSON(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!message) continue;
      std::lock_guard lock(mu_);
      // Answers repeat the id of their command; events have none.
      if (message->contains("id")) {
        // The key first: json's assignment takes its operand by value, and
        // that operand would be moved from before the key was read.
        const int id = static_cast<int>(numberValue(*message, "id"));
        answers_[id] = std::move(*message);
      } else {
        const std::string method = stringValue(*message, "method");
        const Json& params = (*message)["params"];
        if (method == "Runtime.exceptionThrown") {
          const Json& details = params["exceptionDetails"];
          problems_.push_back("exception: " + stringValue(details, "text") + " " +
                              stringValue(details["exception"], "description"));
        } else if (method == "Runtime.consoleAPICalled" &&
                   (stringValue(params, "type") == "error" || stringValue(params, "type") == "assert")) {
          problems_.push_back("console." + stringValue(params, "type") + ": " + params["args"].dump());
        } else if (method == "Log.entryAdded" && stringValue(params["entry"], "level") == "error") {
          problems_.push_back("log: " + stringValue(params["entry"], "text") + " " +
                              stringValue(params["entry"], "url"));
        }
      }
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Wakes callers still waiting for an answer, so they fail at once instead of sitting out their
  // timeout.
  closed_ = true;
  cv_.notify_all();
}

// Gives the `result` of the answer, or nothing when the write fails, the time runs out, the
// browser has gone or the answer is an error.
std::optional<Json> HeadlessChromium::call(const std::string& method, Json params, std::chrono::milliseconds timeout) {
  if (toChrome_ < 0) return std::nullopt;
  int id;
  {
    std::lock_guard lock(mu_);
    id = ++nextId_;
  }
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  // Target commands are addressed to the browser itself; the others need the session id to reach
  // the attached page.
  if (!session_.empty() && !method.starts_with("Target.")) message["sessionId"] = session_;
  std::string text = message.dump();
  text.push_back('\0');
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(toChrome_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::unique_lock lock(mu_);
  // An answer that comes after the timeout stays in answers_ under its own id, and a later call,
  // having a new id, cannot pick it up by mistake.
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || answers_.contains(id); })) return std::nullopt;
  // Looked up even when the pipe has closed, because the answer may have arrived just before.
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  Json answer = std::move(it->second);
  answers_.erase(it);
  if (answer.contains("error")) return std::nullopt;
  return answer["result"];
}

bool HeadlessChromium::open(const std::string& url) {
  using namespace std::chrono_literals;
  auto target = call("Target.createTarget", {{"url", "about:blank"}}, 60s);
  if (!target) return false;
  // The flat form lets call() name the session in an ordinary message instead of wrapping each
  // command in another one.
  auto attached = call("Target.attachToTarget", {{"targetId", stringValue(*target, "targetId")}, {"flatten", true}}, 30s);
  if (!attached) return false;
  session_ = stringValue(*attached, "sessionId");
  // Enabled before navigating, so that errors during the page's loading already reach problems().
  for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"}) {
    if (!call(domain, Json::object(), 30s)) return false;
  }
  // True means the navigation command was answered, not that the page has finished loading;
  // waitUntil() can wait for that.
  return call("Page.navigate", {{"url", url}}, 30s).has_value();
}

std::optional<Json> HeadlessChromium::evaluate(const std::string& expression) {
  using namespace std::chrono_literals;
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, 30s);
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const Json& value = (*result)["result"];
  // An expression that yields undefined has no `value` and gives a JSON null, which differs from
  // the empty optional of a failed evaluation.
  return value.contains("value") ? value["value"] : Json();
}

// Only a boolean true ends the wait; 1 or "yes" does not. A failed evaluation is tried again. The
// deadline is checked between evaluations, so the last one can run past it, and a timeout of zero
// gives false without evaluating.
bool HeadlessChromium::waitUntil(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = evaluate(expression);
    if (value && value->is_boolean() && value->get<bool>()) return true;
    // Polling the page: it changes on its own timer, not on an event here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool HeadlessChromium::screenshot(const std::filesystem::path& file) {
  using namespace std::chrono_literals;
  auto shot = call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, 60s);
  if (!shot) return false;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream outFile(file, std::ios::binary | std::ios::trunc);
  // The image arrives as base64 text inside the JSON answer.
  outFile << decodeBase64(stringValue(*shot, "data"));
  return static_cast<bool>(outFile);
}

std::vector<std::string> HeadlessChromium::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

std::string HeadlessChromium::log() const {
  // A file that does not exist reads as an empty string.
  std::ifstream in(profile_ / "stderr.txt");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vantrel::testing

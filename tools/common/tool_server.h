// Shared plumbing of the development tools (vantrel-devbridge,
// vantrel-simcomfy): command-line flags, the loopback listener with its
// announcement line, a clean stop on SIGINT/SIGTERM, and JSON answers.
//
// Header-only so that tools/common builds no executable of its own.
//
// The announcement "<tool> listening on http://HOST:PORT" is the only line a
// serving tool writes to standard output; scripts and tests read it to learn
// the port when the tool was asked for port 0 (a free one picked by the
// system, which avoids the race of choosing a port beforehand).
#pragma once

#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/json.h"

namespace vantrel::tools {

// "--name value" pairs after the subcommand; repeated flags keep every value.
class Flags {
 public:
  // Fails on a flag without value or an argument that is no flag.
  static Result<Flags> parse(const std::vector<std::string>& args) {
    Flags flags;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (!arg.starts_with("--") || arg.size() < 3) return fail(format("unexpected argument: {}", arg));
      if (i + 1 >= args.size()) return fail(format("{} needs a value", arg));
      flags.values_[arg.substr(2)].push_back(args[++i]);
    }
    return flags;
  }

  bool has(const std::string& name) const { return values_.count(name) > 0; }
  std::string get(const std::string& name, std::string fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second.back();
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }
  Result<long long> number(const std::string& name, long long fallback) const {
    if (!has(name)) return fallback;
    std::string text = get(name);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
      return fail(format("--{} needs a whole number, not {}", name, text));
    }
    return value;
  }
  // Flags given but not in `known`, for a clear message on typos.
  std::optional<std::string> unknown(std::initializer_list<std::string_view> known) const {
    for (const auto& [name, _] : values_) {
      bool found = false;
      for (std::string_view k : known) found = found || k == name;
      if (!found) return "--" + name;
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "HOST:PORT"; port 0 asks the system for a free port. Only loopback hosts
// are accepted: these tools have no authentication worth the name.
inline Result<ListenAddress> parseListen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(format("--listen needs HOST:PORT, not {}", text));
  ListenAddress address{std::string(text.substr(0, colon)), 0};
  std::string_view port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (ec != std::errc() || end != port.data() + port.size() || address.port < 0 || address.port > 65535) {
    return fail(format("--listen has a bad port: {}", text));
  }
  if (address.host != "127.0.0.1" && address.host != "localhost") {
    return fail(format("--listen must be a loopback address (127.0.0.1), not {}", address.host));
  }
  return address;
}

// Writes `value` as the answer body; a value the writer refuses (NaN) gives
// a plain 500, which only a bug in the tool can cause.
inline void sendJSON(httplib::Response& res, int status, const Json& value) {
  auto text = writeJSON(value);
  if (!text) {
    res.status = 500;
    res.set_content(text.error().message() + "\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = status;
  res.set_content(*text, "application/json");
}

// Binds, announces the address on standard output and serves until SIGINT or
// SIGTERM. `onStop` runs first on stop, so that handlers parked in long waits
// can return before the server joins its threads. Returns the exit status.
inline int serveUntilSignalled(httplib::Server& server, const ListenAddress& address, std::string_view tool,
                               const std::function<void()>& onStop) {
  // Block the stop signals before any thread exists, so every thread
  // inherits the mask and only the waiter below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int port = address.port;
  if (port == 0) {
    port = server.bind_to_any_port(address.host);
    if (port <= 0) {
      std::fprintf(stderr, "%.*s: cannot listen on %s\n", static_cast<int>(tool.size()), tool.data(),
                   address.host.c_str());
      return 1;
    }
  } else if (!server.bind_to_port(address.host, port)) {
    std::fprintf(stderr, "%.*s: cannot listen on %s:%d (port taken?)\n", static_cast<int>(tool.size()),
                 tool.data(), address.host.c_str(), port);
    return 1;
  }
  std::printf("%.*s listening on http://%s:%d\n", static_cast<int>(tool.size()), tool.data(),
              address.host.c_str(), port);
  std::fflush(stdout);

  std::thread waiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (onStop) onStop();
    server.stop();
  });
  bool ok = server.listen_after_bind();
  if (waiter.joinable()) {
    // The server ended on its own (not through a signal): wake the waiter.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  }
  return ok ? 0 : 1;
}

// A thread pool large enough for long polls parked by several clients plus
// idle keep-alive connections, each of which holds a worker thread.
inline void useWidePool(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
}

}  // namespace vantrel::tools

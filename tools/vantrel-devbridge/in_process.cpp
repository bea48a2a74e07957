#include "in_process.h"

#include <httplib.h>

#include <chrono>

#include "../common/tool_server.h"

namespace vantrel::devbridge {

InProcessBridge::InProcessBridge(Settings settings, std::string token, RouteHooks hooks)
    : bridge_(std::move(settings)), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  tools::useWidePool(*server_);
  installRoutes(*server_, bridge_, token_, std::move(hooks));
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  url_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that came before the server runs would be lost, and the
  // destructor would wait for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

InProcessBridge::~InProcessBridge() {
  bridge_.stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel::devbridge

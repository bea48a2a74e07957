#include "outputserver/relay.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/env.h"

namespace vantrel::outputserver {

namespace {

// Relays alive in the process; the last one to end gives the memory the
// burst left free back to the system.
std::atomic<int> liveRelays{0};

}  // namespace

Relay::Relay(std::unique_ptr<http::Stream> upstream, Context ctx)
    : upstream_(std::move(upstream)), ctx_(std::move(ctx)) {
  liveRelays.fetch_add(1);
  pump_ = std::thread([this] { pump(); });
}

Relay::~Relay() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  space_.notify_all();
  upstream_->cancel();
  ctx_.cancel();
  pump_.join();
  if (liveRelays.fetch_sub(1) == 1) platform::releaseFreedMemory();
}

void Relay::pump() {
  for (;;) {
    auto chunk = upstream_->read();
    MutexLock lock(mu_);
    if (!chunk || !*chunk) {
      failed_ = !chunk;
      ended_ = true;
      ready_.notify_all();
      return;
    }
    if ((*chunk)->empty()) continue;
    // A chunk always fits into an empty queue, whatever its size.
    while (!queue_.empty() && queuedBytes_ + (*chunk)->size() > kRelayQueuedBytes && !stopping_) {
      space_.wait(lock.native());
    }
    if (stopping_) return;
    queuedBytes_ += (*chunk)->size();
    queue_.push_back(std::move(**chunk));
    ready_.notify_all();
  }
}

bool Relay::fill(httplib::DataSink& sink) {
  MutexLock lock(mu_);
  for (;;) {
    if (ctx_.done()) return false;
    if (!queue_.empty()) {
      pending_ = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= pending_.size();
      space_.notify_all();
      return true;
    }
    if (ended_) return false;
    if (ready_.wait_for(lock.native(), kBrowserCheck) == std::cv_status::timeout) {
      // ComfyUI is quiet: make sure someone still wants the bytes. The
      // check looks for the browser's end of stream on the socket.
      lock.unlock();
      bool present = sink.is_writable();
      lock.lock();
      if (!present) return false;
    }
  }
}

Relay::Step Relay::next(httplib::DataSink& sink, std::size_t limit) {
  if (pending_.empty() && !fill(sink)) {
    MutexLock lock(mu_);
    return ended_ && !failed_ && queue_.empty() && !ctx_.done() ? Step::End : Step::Abort;
  }
  std::size_t n = std::min(limit, pending_.size());
  if (!sink.write(pending_.data(), n)) return Step::Abort;
  pending_.erase(0, n);
  return Step::Wrote;
}

void streamUpstreamBody(httplib::Response& response, std::unique_ptr<http::Stream> upstream, Context ctx,
                        std::optional<std::uint64_t> length, const std::string& contentType) {
  // The provider lives in the response; the relay ends (and the transfer with
  // it) when the library destroys the response after writing or failing.
  auto relay = std::make_shared<Relay>(std::move(upstream), std::move(ctx));
  if (length) {
    response.set_content_provider(
        static_cast<std::size_t>(*length), contentType,
        [relay](std::size_t, std::size_t left, httplib::DataSink& sink) {
          return relay->next(sink, left) == Relay::Step::Wrote;
        });
    return;
  }
  // Without a length the end of the body is the end of the connection: the
  // provider reports failure after the last byte so the library closes it.
  response.set_header("Connection", "close");
  response.set_content_provider(contentType, [relay](std::size_t, httplib::DataSink& sink) {
    return relay->next(sink, SIZE_MAX) == Relay::Step::Wrote;
  });
}

}  // namespace vantrel::outputserver

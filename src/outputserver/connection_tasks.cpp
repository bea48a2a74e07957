#include "outputserver/connection_tasks.h"

#include <algorithm>
#include <system_error>

#include "platform/connection_socket.h"

namespace vantrel::outputserver {

namespace {
thread_local bool tRefusing = false;
}  // namespace

bool ConnectionTable::refusing() { return tRefusing; }
void ConnectionTable::setRefusing(bool on) { tRefusing = on; }

bool ConnectionTable::admit() {
  MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + kEnterWait;
  for (;;) {
    if (active_ < capacity_) {
      ++active_;
      return true;
    }
    auto oldest = entries_.end();
    std::size_t entered = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->evicted) continue;
      ++entered;
      if (!it->readingHead) continue;
      if (oldest == entries_.end() || it->since < oldest->since) oldest = it;
    }
    if (oldest != entries_.end()) {
      // Its thread wakes from the read, finds the end of the stream and
      // leaves; from now on it no longer counts.
      oldest->evicted = true;
      platform::shutdownConnection(oldest->socket);
      return true;  // the evicted one's place goes to the new one
    }
    // A place may belong to a connection whose thread has not registered
    // yet; it will be waiting for its head, so it can make room once it has.
    if (entered >= active_ || closing_) return false;
    if (changed_.wait_until(lock.native(), until) == std::cv_status::timeout) return false;
  }
}

void ConnectionTable::withdraw() {
  MutexLock lock(mu_);
  --active_;
  changed_.notify_all();
}

ConnectionTable::Handle ConnectionTable::enter(platform::NativeSocket socket) {
  MutexLock lock(mu_);
  entries_.push_back(Entry{socket, true, std::chrono::steady_clock::now(), false});
  if (closing_) platform::shutdownConnection(socket);
  changed_.notify_all();
  return std::prev(entries_.end());
}

void ConnectionTable::closeAll() {
  MutexLock lock(mu_);
  closing_ = true;
  for (const Entry& entry : entries_) platform::shutdownConnection(entry.socket);
  changed_.notify_all();
}

void ConnectionTable::readingHead(Handle handle, bool reading) {
  MutexLock lock(mu_);
  handle->readingHead = reading;
  if (reading) {
    handle->since = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
}

void ConnectionTable::leave(Handle handle) {
  MutexLock lock(mu_);
  if (!handle->evicted) --active_;
  entries_.erase(handle);
  changed_.notify_all();
}

std::size_t ConnectionTable::active() const {
  MutexLock lock(mu_);
  return active_;
}

ConnectionTasks::~ConnectionTasks() { shutdown(); }

void ConnectionTasks::refuse(const std::function<void()>& fn) {
  ConnectionTable::setRefusing(true);
  fn();
  ConnectionTable::setRefusing(false);
}

void ConnectionTasks::enqueue(std::function<void()> fn) {
  if (table_ && !table_->admit()) return refuse(fn);
  MutexLock lock(mu_);
  reapLocked();
  try {
    threads_.emplace_back([this, fn] {
      fn();
      MutexLock done(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  } catch (const std::system_error&) {
    // Never served on this thread: that would stall every other client.
    lock.unlock();
    if (!table_) return fn();
    table_->withdraw();
    refuse(fn);
  }
}

void ConnectionTasks::reapLocked() {
  // A thread that has recorded its end no longer needs mu_, so joining it
  // here cannot deadlock; it only waits for the thread to return.
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (done == finished_.end()) {
      ++it;
      continue;
    }
    finished_.erase(done);
    it->join();
    it = threads_.erase(it);
  }
}

void ConnectionTasks::shutdown() {
  std::list<std::thread> running;
  {
    MutexLock lock(mu_);
    running.swap(threads_);
    finished_.clear();
  }
  for (auto& thread : running) thread.join();
}

}  // namespace vantrel::outputserver

#include "outputserver/connection_tasks.h"

#include <algorithm>
#include <system_error>

namespace vantrel::outputserver {

ConnectionTasks::~ConnectionTasks() { shutdown(); }

void ConnectionTasks::enqueue(std::function<void()> fn) {
  MutexLock lock(mu_);
  reapLocked();
  try {
    threads_.emplace_back([this, fn] {
      fn();
      MutexLock done(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  } catch (const std::system_error&) {
    lock.unlock();
    fn();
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

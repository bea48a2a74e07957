// The output server's task queue: one thread per connection.
//
// The HTTP library's default is a fixed pool of about eight threads, which a
// few browsers holding video streams open would exhaust, leaving every other
// request waiting. Here each accepted connection gets a thread of its own
// that ends with the connection.
#pragma once

#include <functional>
#include <list>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/mutex.h"

namespace vantrel::outputserver {

// enqueue() is called by the library's accept loop, shutdown() once when
// that loop ends; both may run while connection threads finish.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  ConnectionTasks() = default;
  ~ConnectionTasks() override;
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  // Starts `fn` on a new thread; when no thread can be made, runs it on the
  // caller's thread rather than dropping the connection.
  void enqueue(std::function<void()> fn) override;
  // Waits for every connection thread to end.
  void shutdown() override;

 private:
  // Joins the threads that have announced their end. Needs mu_.
  void reapLocked() VANTREL_REQUIRES(mu_);

  Mutex mu_;
  std::list<std::thread> threads_ VANTREL_GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ VANTREL_GUARDED_BY(mu_);
};

}  // namespace vantrel::outputserver

// The output server's connections: one thread each, at most a fixed number
// at once.
//
// The HTTP library's default is a fixed pool of about eight threads, which a
// few browsers holding video streams open would exhaust, leaving every other
// request waiting. Here each accepted connection gets a thread of its own
// that ends with the connection, up to ConnectionTable's capacity. When the
// table is full, the connection that has waited longest for its request
// head is ended to make room (a slow-header client cannot crowd out a
// browser, whose head arrives at once); when every connection is busy
// answering, the new one is refused at once with 503, on the accepting
// thread and without reading from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/mutex.h"
#include "platform/listen_socket.h"

namespace vantrel::outputserver {

// Shared by the task queue (accepting thread) and the connection threads.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

  struct Entry {
    platform::NativeSocket socket;
    bool readingHead = true;
    std::chrono::steady_clock::time_point since;
    bool evicted = false;
  };
  using Handle = std::list<Entry>::iterator;

  // Accepting thread: whether a new connection may have a thread, ending
  // the longest wait for a head when the table is full.
  bool admit();
  // The admitted connection that got no thread after all.
  void withdraw();

  // Connection thread: registers the connection, marks when it waits for a
  // request head and when it is answering, and leaves.
  Handle enter(platform::NativeSocket socket);
  void readingHead(Handle handle, bool reading);
  void leave(Handle handle);

  // Connections counted against the capacity (tests).
  std::size_t active() const;

  // Ends every connection, now and any that enters later (server stop).
  void closeAll();

  // True on the accepting thread while it refuses a connection; the server
  // then answers 503 and closes instead of serving.
  static bool refusing();
  static void setRefusing(bool on);

 private:
  // Longest the accepting thread waits for an admitted connection's thread
  // to register, when only such connections hold the places.
  static constexpr std::chrono::milliseconds kEnterWait{250};

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // an entry came or went
  std::size_t active_ VANTREL_GUARDED_BY(mu_) = 0;  // admitted, not left, not evicted
  std::list<Entry> entries_ VANTREL_GUARDED_BY(mu_);
  bool closing_ VANTREL_GUARDED_BY(mu_) = false;
};

// enqueue() is called by the library's accept loop, shutdown() once when
// that loop ends; both may run while connection threads finish.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  // Without a table every connection gets a thread (test servers).
  explicit ConnectionTasks(ConnectionTable* table = nullptr) : table_(table) {}
  ~ConnectionTasks() override;
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  // Starts `fn` on a new thread when the table admits the connection;
  // otherwise (or when no thread can be made) runs it on the caller's
  // thread in refusing mode, which answers 503 and closes at once.
  void enqueue(std::function<void()> fn) override;
  // Waits for every connection thread to end.
  void shutdown() override;

 private:
  // Joins the threads that have announced their end. Needs mu_.
  void reapLocked() VANTREL_REQUIRES(mu_);
  void refuse(const std::function<void()>& fn);

  ConnectionTable* table_;
  Mutex mu_;
  std::list<std::thread> threads_ VANTREL_GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ VANTREL_GUARDED_BY(mu_);
};

}  // namespace vantrel::outputserver

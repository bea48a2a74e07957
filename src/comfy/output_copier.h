// Copies each output of a stored result from ComfyUI's /view into the
// store's local copies, one file at a time on a thread of its own, so the
// result's delivery waits for nothing.
//
// A copy is kept only when it is whole and checked: ComfyUI answered 200,
// the bytes received match its Content-Length, and, when it gave an ETag,
// a second look at the file shows the same ETag (the file did not change
// while it was copied). What fails is left out; the output is then relayed
// from ComfyUI as before. A copy whose transfer got no answer (ComfyUI
// stopped or restarting) waits, and is tried again once ComfyUI is back.
//
// Thread-safety: enqueue may be called from any thread. The destructor
// stops the copy in progress and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comfy/endpoint.h"
#include "core/context.h"
#include "core/mutex.h"
#include "store/output_copies.h"
#include "store/store.h"

namespace vantrel {

class OutputCopier {
 public:
  // Told after each output, with its id and whether a copy was kept (tests
  // wait on it); called on the copier's thread.
  using Done = std::function<void(const std::string& resultId, const Status& outcome)>;

  OutputCopier(ComfyEndpoint& comfy, OutputCopies& copies, Done done = {});
  ~OutputCopier();
  OutputCopier(const OutputCopier&) = delete;
  OutputCopier& operator=(const OutputCopier&) = delete;

  void enqueue(std::vector<LocalOutput> outputs);
  // ComfyUI answers again: the copies that found it gone are tried again.
  void comfyBack();

 private:
  // Bounds what waits for ComfyUI's return (a few hundred bytes each).
  static constexpr std::size_t kMaxWaiting = 1'000;

  void run();
  Status copyOne(const LocalOutput& output);

  ComfyEndpoint& comfy_;
  OutputCopies& copies_;
  Done done_;
  Context lifetime_ = Context::background().withCancel();
  Mutex mu_;
  std::condition_variable ready_;
  std::deque<LocalOutput> queue_ VANTREL_GUARDED_BY(mu_);
  std::vector<LocalOutput> waiting_ VANTREL_GUARDED_BY(mu_);
  bool stopping_ VANTREL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vantrel

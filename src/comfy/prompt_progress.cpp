/*
 * Turns a prompt's event stream into a RunProgress. The constructor records the prompt's nodes,
 * take() moves ids between running_, cached_ and done_, and update() then derives the counts, the
 * share and the time left from those sets. Because update() runs after each event that is not a
 * preview, the derived numbers are recomputed rather than adjusted step by step.
 */
#include "comfy/prompt_progress.h"

#include <algorithm>

namespace vantrel {

// Without a prompt object known_ stays false, and ids are then accepted unchecked; an empty object
// is known and has a total of 0.
PromptProgress::PromptProgress(const Json* prompt) {
  if (!prompt || !prompt->is_object()) return;
  known_ = true;
  for (const auto& [id, node] : prompt->items()) {
    if (!node.is_object()) continue;
    Node entry{.nodeClass = stringValue(node, "class_type"), .title = {}};
    if (const Json* meta = member(node, "_meta"); meta && meta->is_object()) entry.title = stringValue(*meta, "title");
    nodes_.emplace(id, std::move(entry));
  }
  current_.nodesTotal = nodes_.size();
}

void PromptProgress::enter(const std::string& id, const std::string& shownId) {
  // Repeated events for the running node must not reset its steps or its pace.
  if (id == running_) return;
  if (!running_.empty()) finish(running_);
  running_ = id;
  firstStep_.reset();
  current_.step = 0;
  current_.steps = 0;
  // A node that a prompt's node expanded into at run time has an id of its
  // own; ComfyUI names the node it shows for it.
  auto found = nodes_.find(id);
  if (found == nodes_.end() && !shownId.empty()) found = nodes_.find(shownId);
  // running_ keeps the event's own id while current_ shows the prompt's node, so the two can
  // differ for a node made at run time.
  current_.node = found != nodes_.end() ? found->first : !shownId.empty() ? shownId : id;
  current_.nodeClass = found != nodes_.end() ? found->second.nodeClass : std::string();
  current_.nodeTitle = found != nodes_.end() ? found->second.title : std::string();
}

void PromptProgress::finish(const std::string& id) {
  // Cached nodes are outside the total and run-time nodes are not in the prompt, so neither may
  // count as done.
  if (id.empty() || cached_.contains(id)) return;
  if (known_ && !nodes_.contains(id)) return;
  done_.insert(id);
}

void PromptProgress::take(const ComfyEvent& event, Clock::time_point at, const Time& wallAt) {
  using Kind = ComfyEvent::Kind;
  if (event.kind == Kind::preview) return;
  current_.lastEvent = wallAt;
  switch (event.kind) {
    case Kind::executionStart:
      cached_.clear();
      done_.clear();
      running_.clear();
      firstStep_.reset();
      // This clears the total too; update() restores it from nodes_, which outlives a restart of
      // the run.
      current_ = RunProgress{};
      current_.lastEvent = wallAt;
      break;
    case Kind::executionCached:
      for (const std::string& id : event.nodes) {
        if (!known_ || nodes_.contains(id)) {
          cached_.insert(id);
          // An id is in cached_ or in done_, not in both: finish() refuses cached ids, and one
          // finished earlier is taken out here.
          done_.erase(id);
        }
      }
      break;
    case Kind::executing:
      if (event.node.empty()) {
        // The end, as older ComfyUI tells it.
        finish(running_);
        running_.clear();
        current_.node.clear();
        current_.nodeClass.clear();
        current_.nodeTitle.clear();
      } else {
        enter(event.node, stringValue(event.data, "display_node"));
      }
      break;
    case Kind::progress:
      if (!event.node.empty()) enter(event.node, stringValue(event.data, "display_node"));
      // Steps counting from the start again: the node began another round.
      if (firstStep_ && event.value < firstStep_->first) firstStep_.reset();
      if (!firstStep_) firstStep_.emplace(event.value, at);
      current_.step = event.value;
      current_.steps = event.max;
      break;
    case Kind::executed:
      finish(event.node);
      break;
    case Kind::success:
      // Nodes that sent no event of their own are counted as done too, so the count reaches the
      // total.
      for (const auto& [id, node] : nodes_) finish(id);
      if (!known_) finish(running_);
      running_.clear();
      firstStep_.reset();
      current_.node.clear();
      current_.nodeClass.clear();
      current_.nodeTitle.clear();
      break;
    case Kind::error:
    case Kind::interrupted:
    case Kind::preview:
      break;
  }
  update(at);
  if (event.kind == Kind::success) {
    // Set after update(), which would leave the share empty when there is no total.
    current_.fraction = 1.0;
    current_.timeLeft = std::chrono::milliseconds(0);
  }
}

void PromptProgress::update(Clock::time_point at) {
  // With a known prompt cached_ holds only ids from nodes_, so the subtraction cannot wrap below
  // zero.
  current_.nodesTotal = known_ ? nodes_.size() - cached_.size() : 0;
  current_.nodesDone = known_ ? std::min(done_.size(), current_.nodesTotal) : done_.size();
  // A node already in done_ counts in full, so its steps must not be added on top.
  const bool stepping = !running_.empty() && !done_.contains(running_) && current_.steps > 0;
  const double partial = stepping ? std::clamp(current_.step / current_.steps, 0.0, 1.0) : 0.0;
  if (current_.nodesTotal > 0) {
    // With 10 nodes, 2 cached, 3 done and the running one at step 5 of 20, this is (3 + 0.25) / 8,
    // about 0.41.
    current_.fraction = std::min(1.0, (static_cast<double>(current_.nodesDone) + partial) /
                                          static_cast<double>(current_.nodesTotal));
  } else if (stepping) {
    current_.fraction = partial;
  } else {
    current_.fraction.reset();
  }
  current_.timeLeft.reset();
  // The first step seen only sets the base, and the comparison also rules out a division by zero.
  // From step 2 to step 6 in 8 s is 2000 ms a step, so 20 steps leave 14 × 2000 = 28000 ms.
  if (stepping && firstStep_ && current_.step > firstStep_->first) {
    const double perStep = std::chrono::duration<double, std::milli>(at - firstStep_->second).count() /
                           (current_.step - firstStep_->first);
    const double left = std::max(0.0, current_.steps - current_.step) * perStep;
    current_.timeLeft = std::chrono::milliseconds(static_cast<std::int64_t>(left + 0.5));
  }
}

}  // namespace vantrel

/*
 * Finds a prompt in ComfyUI's queue and withdraws it. findInQueue only reads an answer, askQueue
 * fetches one for it, and releasePrompt acts on the place found. Each answer is a snapshot that
 * may be out of date when the next request goes out, which is why a deletion is followed by a
 * second question.
 */
#include "comfy/queue.h"

#include <string_view>

namespace vantrel {

namespace {

bool namesPrompt(const Json& entry, const std::string& promptId) {
  return entry.is_array() && entry.size() >= 2 && entry[1].is_string() &&
         entry[1].get_ref<const std::string&>() == promptId;
}

const Json* list(const Json& answer, const char* name) {
  const Json* entries = member(answer, name);
  return entries && entries->is_array() ? entries : nullptr;
}

Status post(const Context& ctx, ComfyEndpoint& comfy, std::string_view path, const Json& body) {
  return comfy.exchange(ctx, "POST", path, &body, nullptr);
}

}  // namespace

QueuePlace findInQueue(const Json& answer, const std::string& promptId) {
  QueuePlace place;
  std::size_t runningCount = 0;
  if (const Json* running = list(answer, "queue_running")) {
    for (const Json& entry : *running) {
      if (namesPrompt(entry, promptId)) place.running = true;
      ++runningCount;
    }
  }
  // Running wins over pending, and `ahead` stays 0.
  if (place.running) return place;
  const Json* pending = list(answer, "queue_pending");
  if (!pending) return place;
  const Json* mine = nullptr;
  for (const Json& entry : *pending) {
    if (namesPrompt(entry, promptId)) mine = &entry;
  }
  if (!mine) return place;
  place.pending = true;
  place.ahead = runningCount;
  const double number = numberValue((*mine)[0]);
  for (const Json& entry : *pending) {
    // The entries are not sorted by number, so all are compared: with one prompt running and
    // pending numbers 7, 3 and 5, the prompt numbered 5 has 1 + 1 = 2 ahead.
    if (&entry != mine && entry.is_array() && !entry.empty() && numberValue(entry[0]) < number) ++place.ahead;
  }
  return place;
}

std::optional<QueuePlace> askQueue(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId) {
  Json answer;
  if (!comfy.queue(ctx, &answer)) return std::nullopt;
  return findInQueue(answer, promptId);
}

Result<QueuePlace> releasePrompt(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId) {
  auto first = askQueue(ctx, comfy, promptId);
  if (!first) return fail("ComfyUI 没有回答队列查询");
  if (first->pending) {
    VANTREL_TRY(post(ctx, comfy, "/queue", Json{{"delete", Json::array({promptId})}}));
    // It may have started between the question and the deletion, which
    // then found nothing to delete.
    auto after = askQueue(ctx, comfy, promptId);
    if (!after || !after->running) return *first;
  }
  // Also reached by a prompt first seen pending that has started since; the result still reports
  // it as pending.
  if (first->held()) {
    VANTREL_TRY(post(ctx, comfy, "/interrupt", Json{{"prompt_id", promptId}}));
  }
  return *first;
}

}  // namespace vantrel

// The outbox clean-up handshake as the execute poll sees it. The recovery
// store implements it; the poll only asks for one candidate and reports the
// bridge service's confirmation back.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace vantrel {

struct CleanupItem {
  std::string requestId;
  std::string leaseToken;
};

class OutboxCleanup {
 public:
  virtual ~OutboxCleanup() = default;
  // The first acknowledged, not lease-rejected item in listing order.
  virtual std::optional<CleanupItem> cleanupCandidate() = 0;
  // The bridge service confirmed the clean-up of `item`: forget it, unless
  // its lease token has changed meanwhile.
  virtual Status confirmCleanup(const CleanupItem& item) = 0;
};

}  // namespace vantrel

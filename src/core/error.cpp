/*
 * Builds the nodes behind Error handles and searches the trees they form: wrap() hangs one cause
 * below a new node, join() hangs several parts, and is() walks both.
 */
#include "core/error.h"

namespace vantrel {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::fromCode(std::error_code code, std::string message) {
  return withDetail<std::error_code>(code, std::move(message));
}

Error wrap(std::string_view context, Error cause) {
  std::string message;
  // The 3 is the full-width colon's length in UTF-8 bytes.
  message.reserve(context.size() + 3 + cause.message().size());
  message.append(context);
  message.append("：");
  message.append(cause.message());
  Error e(std::move(message));
  // The move comes last, since cause's message is read above.
  e.node_->cause = std::make_shared<Error>(std::move(cause));
  return e;
}

Error join(std::vector<Error> errors) {
  // Returning the sole part itself keeps its identity for sameAs().
  if (errors.size() == 1) return std::move(errors.front());
  std::string message;
  for (const Error& part : errors) {
    if (!message.empty()) message.push_back('\n');
    message.append(part.message());
  }
  Error e(std::move(message));
  e.node_->parts = std::move(errors);
  return e;
}

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  if (const Error* cause = err.cause(); cause && is(*cause, target)) return true;
  for (const Error& part : err.parts()) {
    if (is(part, target)) return true;
  }
  return false;
}

bool isNotFound(const Error& err) {
  const std::error_code* code = as<std::error_code>(err);
  // Comparing with std::errc goes through error conditions, so a platform's own code can match.
  return code && *code == std::errc::no_such_file_or_directory;
}

}  // namespace vantrel

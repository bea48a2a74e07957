// Errors as values.
//
// An Error is an immutable, cheaply copyable handle to a message and an
// optional cause. Wrapping adds context without losing identity: a fixed
// error (a sentinel such as errLeaseExpired) is recognised with is() anywhere
// in a chain, and a typed error carrying fields (an HTTP status, an OS error
// code) is found with as<T>(). A joined error prints its parts on separate
// lines and matches each of them.
//
// Thread-safety: Error values may be copied and read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vantrel {

class Error {
 public:
  // A plain error with a message and no cause. Every call makes a new
  // identity, so a sentinel is one Error object kept and compared with is().
  explicit Error(std::string message);

  // An error carrying a typed detail, recognised later with as<T>().
  template <class T>
  static Error withDetail(T detail, std::string message) {
    Error e(std::move(message));
    e.node_->detail = std::make_shared<Holder<T>>(std::move(detail));
    return e;
  }

  // An OS or library error keeping its std::error_code, so "does not exist"
  // is one check on every platform.
  static Error fromCode(std::error_code code, std::string message);

  const std::string& message() const { return node_->message; }

  // The direct cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // Parts of a joined error; empty otherwise.
  const std::vector<Error>& parts() const { return node_->parts; }

  // True when this very error (not a copy of its text) is `target`.
  bool sameAs(const Error& target) const { return node_ == target.node_; }

  friend Error wrap(std::string_view context, Error cause);
  friend Error join(std::vector<Error> errors);
  template <class T>
  friend const T* as(const Error& err);

 private:
  struct DetailBase {
    virtual ~DetailBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
  };
  template <class T>
  struct Holder final : DetailBase {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    const void* get() const override { return &value; }
    T value;
  };
  struct Node {
    std::string message;
    std::shared_ptr<Error> cause;
    std::vector<Error> parts;
    std::shared_ptr<const DetailBase> detail;
  };

  std::shared_ptr<Node> node_;
};

// "context：cause", keeping cause as the cause.
Error wrap(std::string_view context, Error cause);

// Joins errors: the message is their messages on separate lines, and is()/as()
// match each part. A single error is returned as it is.
Error join(std::vector<Error> errors);

// True when `target` is err itself, one of its causes, or part of a join
// anywhere in the chain.
bool is(const Error& err, const Error& target);

// The first detail of type T in the chain (depth first through joins).
template <class T>
const T* as(const Error& err) {
  if (err.node_->detail && err.node_->detail->type() == typeid(T)) {
    return static_cast<const T*>(err.node_->detail->get());
  }
  if (err.node_->cause) {
    if (const T* found = as<T>(*err.node_->cause)) return found;
  }
  for (const Error& part : err.node_->parts) {
    if (const T* found = as<T>(part)) return found;
  }
  return nullptr;
}

// True when the chain holds an OS error meaning "no such file or directory".
bool isNotFound(const Error& err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Hands on the error of a Result or Status from the enclosing function
// (which returns a Result or Status), unchanged; otherwise the expression
// has the Result's value:
//   JsonMap workflow = VANTREL_TRY(loadWorkflow(ctx, payload, dir, defs));
//   VANTREL_TRY(store.saveJob(job));
// A statement expression (g++ and clang), so it may stand where a value is
// needed. Errors that need context are wrapped by hand instead.
#define VANTREL_TRY(expr)                                                      \
  ({                                                                           \
    auto&& vantrelTried_ = (expr);                                             \
    if (!vantrelTried_) return std::unexpected(std::move(vantrelTried_).error()); \
    std::move(vantrelTried_).value();                                          \
  })

}  // namespace vantrel

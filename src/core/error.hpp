#pragma once
// Errors are values. An Error carries its message, optionally a typed detail
// that callers can look for (a refusal by an outside service, a rate limit, an
// expired deadline), and optionally the error it wraps, so that `problem` can
// look through the whole chain the way a user-facing sentence needs.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qa {

// An outside service refused the request.
struct HTTPError {
  int status = 0;
  std::string code;          // the service's error code, may be empty
  std::string reason;        // the service's reason word, may be empty
  std::string dashboardURL;  // where the user can settle the problem, may be empty
  std::string message;       // the human message

  // `message`, or "HTTP <status>" when there is none.
  std::string text() const;
};

// An outside service asked us to slow down.
struct RateLimited {
  std::string service;  // "Zernio" or "Gemini"
  std::chrono::milliseconds wait{0};

  // "<service> rate limited for <duration>", e.g. "Zernio rate limited for 1m30s".
  std::string text() const;
};

// A context's deadline passed before the work finished.
struct DeadlineExceeded {};
// A context was cancelled before the work finished.
struct Canceled {};

class [[nodiscard]] Error {
 public:
  using Detail = std::variant<std::monostate, HTTPError, RateLimited, DeadlineExceeded, Canceled>;

  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Detail detail) : message_(std::move(message)), detail_(std::move(detail)) {}

  static Error http(HTTPError e);
  static Error rateLimited(RateLimited e);
  static Error deadlineExceeded();
  static Error canceled();

  // A new error whose message is `prefix` followed by the cause's message and
  // which keeps the cause in its chain ("save config.json: " + cause).
  static Error wrap(std::string prefix, Error cause);

  const std::string& message() const { return message_; }
  const Detail& detail() const { return detail_; }
  const Error* cause() const { return cause_.get(); }

  // The first detail of type T along the chain, starting with this error.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::get_if<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  Detail detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Declares `var` holding the value of `expr` (a Result), or returns its error
// from the enclosing function, which must return a Result or a Status:
//
//   QA_TRY(profile, defaultProfile(ctx));  // `profile` is the std::string
//
// A statement, not an expression, so the early return stays visible where it
// is written; it declares two names and so cannot stand alone under an `if`.
#define QA_TRY(var, expr)                                                    \
  auto var##QaResult_ = (expr);                                              \
  if (!var##QaResult_) return ::qa::fail(std::move(var##QaResult_).error()); \
  auto var = std::move(*var##QaResult_)

// Returns the error of `expr` (a Status or a Result whose value is not
// needed) from the enclosing function.
#define QA_TRY_STATUS(expr)                            \
  do {                                                 \
    if (auto qaStatus_ = (expr); !qaStatus_) {         \
      return ::qa::fail(std::move(qaStatus_).error()); \
    }                                                  \
  } while (false)

// Go-style duration text: 30s, 1m30s, 1h0m0s; fractions of a second as
// decimals (1.5s), anything under a second in ms.
std::string durationText(std::chrono::milliseconds d);

// The one sentence the user reads for a failed outside call to `service`.
std::string problem(const std::string& service, const Error& err);

}  // namespace qa

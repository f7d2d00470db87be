#pragma once
// A Context bounds an outside call: a deadline plus a cancellation flag that
// derived contexts share with their parent. Work that takes a Context checks
// `err()` often enough to give up promptly once it is set.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace qa {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never expires and is never cancelled unless `cancel` is called.
  static Context background();

  // A child that expires at the earlier of the parent's deadline and now + d.
  // Every child has its own cancellation flag and is also cancelled whenever
  // its parent is.
  Context withTimeout(Clock::duration d) const;
  Context withCancel() const;

  // Cancels this context and every context derived from it, from any thread.
  void cancel() const;

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Time left before the deadline (none when there is no deadline); zero or
  // less once it has passed.
  std::optional<Clock::duration> remaining() const;

  // DeadlineExceeded or Canceled once the context is done, else nothing.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

 private:
  struct Flag {
    std::atomic<bool> canceled{false};
    std::shared_ptr<Flag> parent;
    bool isSet() const;
  };

  Context(std::shared_ptr<Flag> flag, std::optional<Clock::time_point> deadline)
      : flag_(std::move(flag)), deadline_(deadline) {}

  std::shared_ptr<Flag> flag_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace qa

/*
 * Tracks when work must stop, through a chain of cancellation flags and an optional deadline. Each
 * derived context gets a new flag pointing at its parent's, so cancelling reaches down to children
 * but not up.
 */
#include "core/context.hpp"

namespace qa {

bool Context::Flag::isSet() const {
  for (const Flag* f = this; f != nullptr; f = f->parent.get()) {
    if (f->canceled.load(std::memory_order_acquire)) return true;
  }
  return false;
}

Context Context::background() { return Context(std::make_shared<Flag>(), std::nullopt); }

Context Context::withTimeout(Clock::duration d) const {
  auto until = Clock::now() + d;
  // A child cannot outlive its parent: 60 seconds asked with 10 left gives 10.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  Context child = withCancel();
  child.deadline_ = until;
  return child;
}

Context Context::withCancel() const {
  auto flag = std::make_shared<Flag>();
  flag->parent = flag_;
  return Context(std::move(flag), deadline_);
}

void Context::cancel() const { flag_->canceled.store(true, std::memory_order_release); }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

std::optional<Error> Context::err() const {
  // Cancellation is tested first, so it wins when the deadline has passed as well.
  if (flag_->isSet()) return Error::canceled();
  if (deadline_ && Clock::now() >= *deadline_) return Error::deadlineExceeded();
  return std::nullopt;
}

}  // namespace qa

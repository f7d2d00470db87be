#include "home/recorder.hpp"

#include <algorithm>

namespace qa::home {

Recorder::Recorder(CheckInStore& store, RecorderOptions options,
                   std::function<void(const std::vector<Recorded>&)> written,
                   std::function<void(const Error&, std::size_t)> failed)
    : store_(store), options_(options), written_(std::move(written)), failed_(std::move(failed)) {
  for (int i = 0; i < std::max(options_.writers, 1); ++i) threads_.emplace_back([this] { work(); });
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Recorder::submit(Recorded r) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(r));
    ++accepted_;
  }
  ready_.notify_one();
  return true;
}

std::size_t Recorder::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Recorder::work() {
  std::vector<Recorded> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // What is still queued at the end is written first: a server that
      // stops cleanly loses nothing it answered.
      if (queue_.empty()) return;
      const std::size_t n = std::min(queue_.size(), std::max<std::size_t>(options_.batch, 1));
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // Writers running at once take the rows' locks in one order, so two
    // batches holding the same installations cannot deadlock; and a batch
    // keeps only the latest check-in of each.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Recorded& a, const Recorded& b) { return a.checkIn.id < b.checkIn.id; });
    const std::size_t before = batch.size();
    for (std::size_t i = 0; i + 1 < batch.size();) {
      if (batch[i].checkIn.id == batch[i + 1].checkIn.id) {
        // An outcome in the earlier one is not lost with it.
        if (!batch[i + 1].checkIn.update) batch[i + 1].checkIn.update = std::move(batch[i].checkIn.update);
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    const auto merged = static_cast<std::int64_t>(before - batch.size());
    // No lock is held while the store works.
    if (auto s = store_.recordAll(batch); s) {
      // Counted once what follows a write is done too, so a count that
      // has caught up means the work on it has.
      if (written_) written_(batch);
      stored_ += static_cast<std::int64_t>(batch.size()) + merged;
    } else {
      lost_ += static_cast<std::int64_t>(batch.size()) + merged;
      if (failed_) failed_(s.error(), batch.size());
      // Stopping with a store that fails: what is left is given up rather
      // than tried batch by batch at each one's time limit.
      std::lock_guard lock(mu_);
      if (stopping_) {
        lost_ += static_cast<std::int64_t>(queue_.size());
        queue_.clear();
      }
    }
  }
}

}  // namespace qa::home

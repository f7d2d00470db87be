#pragma once
// Keeps check-ins without holding their answers: the answer goes out first
// and the check-in waits in a bounded queue for a writer. A database that
// stalls or is down fills the queue and the check-ins past it are dropped and
// counted, so memory stays bounded; the installations check in again fifteen
// minutes later.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "home/store.hpp"

namespace qa::home {

struct RecorderOptions {
  // Check-ins waiting at most; about 200 bytes each.
  std::size_t capacity = 100'000;
  // Writers at once (each takes one connection of the store while writing).
  int writers = 1;
  // Check-ins written in one transaction at most.
  std::size_t batch = 256;
};

class Recorder {
 public:
  // `written` runs on a writer after each batch stored, with that batch.
  // `failed` after a batch that could not be stored (it is dropped).
  Recorder(CheckInStore& store, RecorderOptions options, std::function<void(const std::vector<Recorded>&)> written,
           std::function<void(const Error&, std::size_t)> failed);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Never waits: false when the queue is full and the check-in was dropped.
  bool submit(Recorded r);

  std::int64_t accepted() const { return accepted_.load(); }
  std::int64_t stored() const { return stored_.load(); }
  std::int64_t dropped() const { return dropped_.load(); }
  std::int64_t lost() const { return lost_.load(); }  // in batches that failed
  std::size_t waiting() const;

 private:
  void work();

  CheckInStore& store_;
  RecorderOptions options_;
  std::function<void(const std::vector<Recorded>&)> written_;
  std::function<void(const Error&, std::size_t)> failed_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Recorded> queue_;
  bool stopping_ = false;
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> stored_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> lost_{0};
  std::vector<std::thread> threads_;
};

}  // namespace qa::home

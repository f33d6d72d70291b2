// The pool of threads on which the bodies of long commands run. Threads are started as jobs arrive and
// no idle thread is free, up to a bound; beyond it jobs wait in order. Every job ends exactly once in
// its completion: with the body's result, or with a TaskFault when an exception escaped the body or the
// pool was destroyed before the job started. Completions run on the thread that ran the body (or, for
// a cancelled job, on the destroying thread). Destruction waits for running bodies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tessary::app {

// Why a job did not complete.
struct TaskFault {
  uint64_t task = 0;
  bool cancelled = false;
  std::optional<std::string> message;  // the escaping exception's text, when it had one

  // "task 3 failed with a fault: \"boom\"", "task 3 failed with a fault", "task 3 was cancelled".
  [[nodiscard]] std::string text() const;
};

using TaskBody = std::function<Result<Json>()>;
using TaskOutcome = std::expected<Result<Json>, TaskFault>;
using TaskCompletion = std::function<void(TaskOutcome)>;

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues body; returns the pool's number for the job (1, 2, ...).
  uint64_t spawn(TaskBody body, TaskCompletion done);

  [[nodiscard]] size_t thread_count() const;

 private:
  struct Job {
    uint64_t id;
    TaskBody body;
    TaskCompletion done;
  };

  void worker();
  static void run(Job& job);

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace tessary::app

#include "app/blocking_pool.h"

#include <fmt/format.h>

#include <exception>

namespace tessary::app {
namespace {

// A completion that throws must not take the pool thread down with it.
void finish(const TaskCompletion& done, TaskOutcome outcome) noexcept {
  try {
    done(std::move(outcome));
  } catch (...) {
  }
}

// The answer of a task that never ran. Built member by member: g++ 12 at -O1 under the sanitizers
// takes the aggregate's empty optional string for an uninitialised one (-Wmaybe-uninitialized).
TaskOutcome cancelled_before_start(uint64_t id) {
  TaskFault fault;
  fault.task = id;
  fault.cancelled = true;
  return std::unexpected(std::move(fault));
}

}  // namespace

std::string TaskFault::text() const {
  if (cancelled) return fmt::format("task {} was cancelled", task);
  if (message) return fmt::format("task {} failed with a fault: \"{}\"", task, *message);
  return fmt::format("task {} failed with a fault", task);
}

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queue_);
  }
  wake_.notify_all();
  for (Job& job : left) finish(job.done, cancelled_before_start(job.id));
  threads_.clear();  // joins
}

uint64_t BlockingPool::spawn(TaskBody body, TaskCompletion done) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (stopping_) {
      // Not queued: answered as cancelled below, outside the lock.
    } else {
      queue_.push_back(Job{id, std::move(body), std::move(done)});
      if (idle_ < queue_.size() && threads_.size() < max_threads_)
        threads_.emplace_back([this] { worker(); });
      wake_.notify_one();
      return id;
    }
  }
  finish(done, cancelled_before_start(id));
  return id;
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::run(Job& job) {
  TaskOutcome outcome = std::unexpected(TaskFault{job.id, false, std::nullopt});
  try {
    outcome = job.body();
  } catch (const std::exception& e) {
    outcome = std::unexpected(TaskFault{job.id, false, std::string(e.what())});
  } catch (...) {
  }
  // What the body held is released before the answer goes out.
  job.body = nullptr;
  finish(job.done, std::move(outcome));
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run(job);
    lock.lock();
  }
}

}  // namespace tessary::app

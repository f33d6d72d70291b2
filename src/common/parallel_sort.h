// Work side by side on the cores. A sort of a large range: parts sorted on threads of their own, then
// merged pairwise, the pairs of one round again side by side. Small ranges, a one-core machine and a failed
// thread start sort on the calling thread. Not stable; the order of elements no less than each other is
// unspecified.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

namespace tessary {

// Runs every job, the last on the calling thread and the others on threads of their own (inline when a
// thread cannot start), and returns when all are done.
inline void run_side_by_side(std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i + 1 < jobs.size(); ++i) {
    try {
      threads.emplace_back(jobs[i]);
    } catch (const std::system_error&) {
      jobs[i]();
    }
  }
  if (!jobs.empty()) jobs.back()();
  for (std::thread& t : threads) t.join();
}

// Ranges shorter than this sort on the calling thread.
inline constexpr size_t kParallelSortMin = size_t{1} << 15;

template <typename It, typename Less>
void parallel_sort(It first, It last, Less less) {
  const auto n = static_cast<size_t>(std::distance(first, last));
  const unsigned cores = std::thread::hardware_concurrency();
  size_t parts = 1;
  while (parts * 2 <= std::min<size_t>(cores, 8) && n / (parts * 2) >= kParallelSortMin / 2) parts *= 2;
  if (parts < 2) {
    std::sort(first, last, less);
    return;
  }
  std::vector<It> bounds;
  for (size_t k = 0; k <= parts; ++k) bounds.push_back(first + static_cast<std::ptrdiff_t>(n * k / parts));
  std::vector<std::function<void()>> jobs;
  for (size_t k = 0; k < parts; ++k) jobs.emplace_back([&, k] { std::sort(bounds[k], bounds[k + 1], less); });
  run_side_by_side(jobs);
  for (size_t width = 1; width < parts; width *= 2) {
    jobs.clear();
    for (size_t k = 0; k + width < parts; k += 2 * width)
      jobs.emplace_back([&, k, width] {
        std::inplace_merge(bounds[k], bounds[k + width], bounds[std::min(k + 2 * width, parts)], less);
      });
    run_side_by_side(jobs);
  }
}

}  // namespace tessary

// Overhead of the child-process runner per short child, against a bare spawn-and-wait of the same
// program in the same go. The ratio of the two times is the figure that matters.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "services/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

void BM_BareSpawnWait(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnWait)->UseRealTime();

void BM_RunWithTimeout(benchmark::State& state) {
  for (auto _ : state) {
    auto r = tessary::run_with_timeout(tessary::Command("/bin/true"), 10s);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RunWithTimeout)->UseRealTime();

// A child with a little output on both streams and line forwarding to a sink that drops it.
class NullSink final : public tessary::EventSink {
 public:
  void emit(std::string_view, const tessary::Json&) override {}
};

void BM_RunChildForwardingLines(benchmark::State& state) {
  auto sink = std::make_shared<NullSink>();
  for (auto _ : state) {
    auto r =
        tessary::run_child(tessary::Command("/usr/bin/seq", {"1", "1000"}), 10s, sink, "log", "> ", 1, {});
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RunChildForwardingLines)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

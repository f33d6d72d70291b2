/*
 * Builds the application context on a thread with a larger stack, clears leftovers of an earlier
 * run and prepares the main window. Failures of the context and of the menu go back to the caller,
 * while those of the sweep are only printed.
 */
#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "app/window_state.h"
#include "backup/frozen_sources.h"
#include "services/operation_guard.h"

namespace tessary::app {

namespace {

// Lives on the stack of build_context_on_thread, which joins before reading it; context stays
// empty when build throws.
struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process, so each is turned into
  // text here.
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_thread(const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(&thread, &attr, build_context_thread, &job) == 0;
    // Destroyed only after a successful init; the running thread does not need it.
    pthread_attr_destroy(&attr);
  }
  if (!started) return fail_text("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context)
    return fail_text(fmt::format("failed to build the generated application context: {}", job.error));
  return std::move(*job.context);
}

void sweep_leftovers() {
  if (auto done = restore::restore_pending_screen_lock_delay(); !done)
    std::fprintf(stderr, "tessary: %s\n", done.error().c_str());
  for (const auto& line : frozen_sources::sweep_stale_views())
    std::fprintf(stderr, "tessary: %s\n", line.c_str());
}

Status run_setup_hook(ShellSetup& shell) {
  if (auto* window = shell.main_window()) {
    if (auto state = get_window_state()) {
      // A saved 1200 x 600 is skipped for its height, yet its position still applies.
      if (state->width >= 960 && state->height >= 660) window->set_inner_size(state->width, state->height);
      window->set_outer_position(state->x, state->y);
    }
  }
  // A failure returns here, before the handler is installed.
  TRY_VOID(shell.build_menu());
  shell.install_menu_handler();
  return {};
}

}  // namespace tessary::app

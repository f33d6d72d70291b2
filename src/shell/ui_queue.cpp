/*
 * A mutex-guarded task queue and a flag saying that an idle source is already due to empty it, so
 * a burst of posts costs the main loop one wake-up.
 */
#include "shell/ui_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace tessary::shell {

namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
bool g_scheduled = false;

gboolean run_tasks(gpointer) {
  drain_ui_queue();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_ui(std::function<void()> task) {
  std::lock_guard lock(g_mutex);
  g_tasks.push_back(std::move(task));
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_tasks, nullptr, nullptr);
  }
}

void drain_ui_queue() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(g_mutex);
      if (g_tasks.empty()) {
        g_scheduled = false;
        return;
      }
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    // Runs with the mutex released, so a task may itself call post_to_ui.
    task();
  }
}

}  // namespace tessary::shell

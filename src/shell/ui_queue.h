// The one hop onto the GTK main thread. Tasks posted from any thread run on the main loop in the order
// they were posted; none is dropped while the loop runs.
#pragma once

#include <functional>

namespace tessary::shell {

void post_to_ui(std::function<void()> task);

// Runs the tasks posted so far and those they post, on the calling (main) thread; for tests.
void drain_ui_queue();

}  // namespace tessary::shell

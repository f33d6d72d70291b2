// The command dispatcher: the 44 command names, the reading of each command's arguments in its order,
// and the answer. Synchronous commands run inside dispatch on the caller's thread (the main thread);
// the seven long ones read their arguments and check their timestamp there too, then run their body on
// the blocking pool and answer from the pool thread once the body ends. Every handled call is answered
// exactly once through its responder. The operation-control commands live here.
#pragma once

#include <span>
#include <string_view>

#include "app/blocking_pool.h"
#include "app/call.h"
#include "app/commands.h"

namespace tessary::app {

enum class Mode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

// The 44 commands in the order of the command table.
[[nodiscard]] std::span<const CommandInfo> command_list();

// dispatch with the given implementations and pool.
bool dispatch_with(const Commands& commands, BlockingPool& pool, Call call);

// "Command {name} not found", the answer to a name that dispatch did not handle.
[[nodiscard]] std::string not_found_text(std::string_view name);

// The pool of the application's long commands (started on first use, never torn down).
[[nodiscard]] BlockingPool& production_pool();

inline constexpr const char* kAnotherOperationRunning = "Another operation is still running";

}  // namespace tessary::app

// Runs a tool directly and waits for it without a time limit or cancellation: for the `which` steps
// and the listings of installed software, whose output is used whatever happens to the operation.
#pragma once

#include <optional>
#include <string>

#include "services/process.h"

namespace tessary::inventory {

// The child's exit status and standard output (standard input and error are /dev/null); none when it
// cannot be started or waited for.
[[nodiscard]] std::optional<ChildOutput> run_direct(const Command& command);

}  // namespace tessary::inventory

// Finding the user's tools: Homebrew's `brew`, the commands Homebrew installs and the VS Code command.
// A lookup never fails; any problem counts as the tool not being there. `which` steps wait without a
// time limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The Homebrew bin folders' "brew" that exists (links followed), else `which brew`.
[[nodiscard]] std::optional<std::string> find_brew_path();

// The Homebrew bin folders' cmd that exists, else `which {cmd}`.
[[nodiscard]] std::optional<std::string> find_homebrew_command(std::string_view cmd);

// The VS Code command for collecting: its fixed places that exist, else `which code`.
[[nodiscard]] std::optional<std::string> find_vscode_command();

// The VS Code command for reinstalling: its fixed places that are regular files (links followed),
// else find_homebrew_command("code").
[[nodiscard]] std::optional<std::string> find_vscode_command_for_reinstall();

}  // namespace tessary

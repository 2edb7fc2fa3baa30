#pragma once
// Finding the agent program ("claude") and asking it for its version.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {

inline constexpr std::string_view kAgentProgramName = "claude";
inline constexpr const char* kAgentPathInvalid = "Claude Code's path must be an absolute path to the claude program.";
inline constexpr const char* kAgentNotInstalled = "Claude Code isn't installed on this computer.";
inline constexpr const char* kAgentNoVersion = "Claude Code didn't answer --version.";

// The canonical path of an absolute path to a regular file named "claude", or kAgentPathInvalid.
[[nodiscard]] Result<std::filesystem::path> validate_claude_path(std::string_view text);

// None when the text is absent or blank; otherwise validate_claude_path of the trimmed text.
[[nodiscard]] std::optional<Result<std::filesystem::path>> explicit_claude_path(const std::optional<std::string>& text);

// The explicit path when given (never replaced by a found one), else the first valid candidate of
// $PATH, /opt/homebrew/bin, /usr/local/bin, and $HOME's .local/bin, .npm-global/bin, .bun/bin.
[[nodiscard]] Result<std::filesystem::path> find_claude_cli(const std::optional<std::string>& claude_path);

// Runs "<agent> --version" (stdin from /dev/null, TEVRA_*_CLIENT_SECRET removed from its environment)
// and answers its standard output, trimmed, at most 100 characters. The program gets `limit` to
// finish and at most 64 KiB of its output is read; past the limit it is killed with its process group.
[[nodiscard]] Result<std::string> detect_agent_cli(const std::filesystem::path& agent,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tevra

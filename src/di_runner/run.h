#pragma once
// Agent runs: checking a start request, the connector file, the agent's command line, and the
// run's output and exit reporting ("di-runner://line", "di-runner://exit").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

class AppHandle;
struct DiRunnerState;

struct StartRequest {
  std::string run_id;
  std::string di_id;
  std::string wake_id;
  std::string prompt;
  std::optional<std::string> resume_session_id;
  bool use_project_folder = false;
  std::uint32_t timeout_minutes = 0;
  std::optional<std::string> claude_path;
};

// The page's `req` record (object or array form; unknown keys ignored).
[[nodiscard]] Result<StartRequest> read_start_request(const Json& value);

// Where the agent reaches the cloud backend's connector, from the configured cloud address; none
// when that address is not a bare https project address.
[[nodiscard]] std::optional<std::string> connector_address(std::string_view cloud_url);

// {"mcpServers":{"tevra":{"headers":{"Authorization":…,"x-tevra-wake-id":…},"type":"http","url":…}}}
[[nodiscard]] Json build_connector_config(std::string_view connector_url, std::string_view runner_key,
                                          std::string_view wake_id);

// The agent's arguments (without the program itself).
[[nodiscard]] std::vector<std::string> build_agent_args(const StartRequest& req,
                                                        const std::filesystem::path& connector_file,
                                                        const std::optional<std::string>& project_folder);

// Checks the request and starts the run; its threads report through `app`. `time_limit` replaces
// the request's minutes when given (tests).
[[nodiscard]] Status start_di_run(AppHandle& app, const std::shared_ptr<DiRunnerState>& state, const StartRequest& req,
                                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace tevra

/*
 * Runs the agent lookup and the version check against small shell scripts that each test writes
 * into its own temporary folder. write_agent makes the program, then detect_agent_cli runs it or
 * find_claude_cli searches for it. The search depends on PATH and HOME, which belong to the whole
 * process, so tests change them through ScopedEnv and get the old values back at scope end.
 */
#include "di_runner/agent_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace tevra {
namespace {

// A stand-in agent program: a shell script named "claude".
std::filesystem::path write_agent(const std::filesystem::path& folder, const std::string& body) {
  const auto path = folder / "claude";
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Guards unwind in reverse order, so two on the same name, as with HOME in the search test, end
  // at the original value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  // Empty means the variable was not set before, which is restored by unsetting it, not by an
  // empty value.
  std::optional<std::string> old_;
};

TEST(AgentCli, version_check_reads_the_programs_answer) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  struct Case {
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"echo '  2.1.0 (Claude Code)  '", "2.1.0 (Claude Code)"},
      {"echo 'to stderr' >&2; printf '1.0'", "1.0"},
      {"exit 0", ""},
      {"echo 1.0; exit 3", kAgentNoVersion},
      {"printf '%0150d' 0", std::string(100, '0')},
      {"printf '\\303\\251%.0s' $(seq 1 120)", [] {
         // printf repeats its format for each of 120 arguments, giving 120 two-byte characters.
         // The 100 expected are 200 bytes, so the cap counts characters, not bytes.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\u00e9";
         return s;
       }()},
      {"printf 'a\\377b'", "a\uFFFDb"},
      {"head -c 200000 /dev/zero | tr '\\0' x; echo", std::string(100, 'x')},  // more than is read
      {"echo \"$TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET$TEVRA_KEEP\"", "kept"},
  };
  // Both variables are set here, yet the last script must print just "kept": the secret must not
  // reach the agent's environment.
  ScopedEnv secret("TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET", "s3cret");
  ScopedEnv keep("TEVRA_KEEP", "kept");
  for (const auto& c : cases) {
    const auto agent = write_agent(root, c.script);
    auto r = detect_agent_cli(agent);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.script;
  }
}

TEST(AgentCli, a_program_that_never_answers_is_stopped_at_the_limit) {
  test::TempDir dir;
  // The background sleep inherits the output pipe and can hold it open after the shell dies, so
  // waiting for end of file could take 30 seconds.
  const auto agent = write_agent(std::filesystem::canonical(dir.path()), "sleep 30 & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = detect_agent_cli(agent, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAgentNoVersion);
}

TEST(AgentCli, explicit_paths_are_validated_and_never_replaced_by_a_search) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "other" / "claude");  // a folder of that name
  const auto agent = write_agent(root / "bin", "echo 1");
  test::write_file(root / "bin" / "claude-code", "x");
  std::filesystem::create_symlink(agent, root / "link-dir");
  std::filesystem::create_directories(root / "l");
  std::filesystem::create_symlink(agent, root / "l" / "claude");
  // A valid agent is on PATH throughout, so a refused explicit path that fell back to searching
  // would show up as a success.
  ScopedEnv path("PATH", (root / "bin").string());

  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {agent.string(), agent.string()},
      {"  " + agent.string() + "\n", agent.string()},
      {(root / "l" / "claude").string(), agent.string()},  // links resolve to the target
      {"bin/claude", kAgentPathInvalid},
      {(root / "bin" / "claude-code").string(), kAgentPathInvalid},
      {(root / "other" / "claude").string(), kAgentPathInvalid},
      {(root / "missing" / "claude").string(), kAgentPathInvalid},
      {(root / "bin" / "CLAUDE").string(), kAgentPathInvalid},
      {std::nullopt, agent.string()},  // found on PATH
      {"   ", agent.string()},         // blank counts as not given
  };
  for (const auto& [given, expected] : cases) {
    auto r = find_claude_cli(given);
    EXPECT_EQ(r ? r->string() : r.error(), expected) << given.value_or("(none)");
  }
}

TEST(AgentCli, the_search_goes_through_path_then_the_home_folders) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "empty");
  std::filesystem::create_directories(root / "home" / ".bun" / "bin");
  ScopedEnv path("PATH", ":relative:" + (root / "empty").string());
  ScopedEnv home("HOME", (root / "home").string());
  // These fixed locations lie outside the temporary folder, so an agent there could change the
  // expected answers.
  if (std::filesystem::exists("/usr/local/bin/claude") || std::filesystem::exists("/opt/homebrew/bin/claude")) {
    GTEST_SKIP() << "an agent is installed system-wide";
  }
  EXPECT_EQ(find_claude_cli(std::nullopt).error(), kAgentNotInstalled);
  const auto agent = write_agent(root / "home" / ".bun" / "bin", "echo 1");
  EXPECT_EQ(find_claude_cli(std::nullopt)->string(), agent.string());
  // The agent file is still in place; only HOME changed, and a relative value must lead to no
  // result.
  ScopedEnv relative_home("HOME", "home");
  EXPECT_EQ(find_claude_cli(std::nullopt).error(), kAgentNotInstalled);
}

}  // namespace
}  // namespace tevra

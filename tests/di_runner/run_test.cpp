/*
 * Checks the values prepared for an agent run: the connector's address and configuration, the
 * command line, and the start request read from JSON. Each test passes literal input and compares
 * complete results, so a changed order, spelling or error text fails. Nothing is started and no
 * state is shared between the tests.
 */
#include "di_runner/run.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

TEST(DiRun, connector_address_comes_only_from_a_bare_https_project_address) {
  // Outer whitespace and trailing slashes are dropped, while a numeric port and the host's letter
  // case are kept. The evil.com entry ends in the right suffix, but that suffix sits in the path,
  // so checking the end of the whole text would not be enough.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://abc.supabase.co", "https://abc.supabase.co/functions/v1/tevra-mcp"},
      {"  https://abc.supabase.co//\n", "https://abc.supabase.co/functions/v1/tevra-mcp"},
      {"https://abc.supabase.co:8443", "https://abc.supabase.co:8443/functions/v1/tevra-mcp"},
      {"https://ABC.Supabase.CO", "https://ABC.Supabase.CO/functions/v1/tevra-mcp"},
      {"http://abc.supabase.co", std::nullopt},
      {"https://abc.supabase.co/rest/v1", std::nullopt},
      {"https://abc.supabase.co?x=1", std::nullopt},
      {"https://abc.supabase.co#frag", std::nullopt},
      {"https://user@abc.supabase.co", std::nullopt},
      {"https://user:pw@abc.supabase.co", std::nullopt},
      {"https://abc.supabase.co:port", std::nullopt},
      {"https://supabase.co", std::nullopt},
      {"https://evil.com/.supabase.co", std::nullopt},
      {"https://example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cloud, expected] : cases) EXPECT_EQ(connector_address(cloud), expected) << cloud;
}

TEST(DiRun, connector_config_has_its_keys_in_byte_order) {
  // Compared as text because order matters here: "Authorization" precedes "x-tevra-wake-id" since
  // uppercase letters have lower byte values than lowercase ones.
  EXPECT_EQ(json_text(build_connector_config("https://c/functions/v1/tevra-mcp", "rk_1", "w-1")),
            R"({"mcpServers":{"tevra":{"headers":{"Authorization":"Bearer rk_1","x-tevra-wake-id":"w-1"},)"
            R"("type":"http","url":"https://c/functions/v1/tevra-mcp"}}})");
}

TEST(DiRun, agent_arguments_follow_the_project_folder_and_session) {
  StartRequest req;
  req.prompt = "  hi  ";
  // The prompt keeps its outer spaces and stays a single argument.
  const std::vector<std::string> base = {"-p", "  hi  ", "--output-format", "stream-json", "--verbose", "--mcp-config",
                                         "/run/x/mcp-1.json", "--strict-mcp-config", "--permission-mode", "dontAsk",
                                         "--tools"};
  auto plain = build_agent_args(req, "/run/x/mcp-1.json", std::nullopt);
  auto expected = base;
  // Without a project folder, --tools still gets a value, an empty one, and the connector's tools
  // are the only ones allowed.
  expected.insert(expected.end(), {"", "--allowedTools", "mcp__tevra__*"});
  EXPECT_EQ(plain, expected);

  req.resume_session_id = "sess-1_a";
  auto with_folder = build_agent_args(req, "/run/x/mcp-1.json", "/home/u/proj//");
  expected = base;
  expected.insert(expected.end(), {"Read,Glob,Grep", "--allowedTools", "mcp__tevra__*,Read(//home/u/proj/**)",
                                   "--add-dir", "/home/u/proj", "--resume", "sess-1_a"});
  EXPECT_EQ(with_folder, expected);
}

TEST(DiRun, start_request_reads_with_the_record_rules) {
  // A null resumeSessionId counts as absent, a missing useProjectFolder reads as false, and the
  // unknown key "extra" is ignored.
  auto ok = read_start_request(Json::parse(
      R"({"runId":"r","diId":"d","wakeId":"w","prompt":"p","timeoutMinutes":5,"resumeSessionId":null,"extra":1})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->use_project_folder);
  EXPECT_FALSE(ok->resume_session_id.has_value());
  EXPECT_EQ(ok->timeout_minutes, 5u);
  // Each text has a single fault, so the expected message does not depend on the order in which
  // fields are checked.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"runId":"r","diId":"d","wakeId":"w","prompt":"p"})", "missing field `timeoutMinutes`"},
      {R"({"runId":"r","diId":"d","wakeId":"w","prompt":"p","timeoutMinutes":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"runId":"r","diId":"d","wakeId":"w","prompt":"p","timeoutMinutes":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"runId":"r","diId":"d","wakeId":"w","prompt":"p","timeoutMinutes":1,"useProjectFolder":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_start_request(Json::parse(text));
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace tevra

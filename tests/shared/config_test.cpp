// The runtime configuration from the environment: blank and unset values, trimming, the matched
// Google pairs, and the record setup keeps.
#include "shared/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "build_config.h"
#include "ipc/headless_test_app.h"
#include "platform/secret_backend.h"
#include "shared/app_state.h"

namespace tevra {
namespace {

const char* const kVariables[] = {"TEVRA_KEYCHAIN_SERVICE",           "TEVRA_CALENDAR_GOOGLE_CLIENT_ID",
                                  "TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET", "TEVRA_EMAIL_GOOGLE_CLIENT_ID",
                                  "TEVRA_EMAIL_GOOGLE_CLIENT_SECRET",  "TEVRA_CALENDAR_MICROSOFT_CLIENT_ID",
                                  "TEVRA_SUPABASE_URL"};

// Sets exactly the given variables (the others unset) for the test's life, then restores all.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kVariables) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

// The built-in value as the reader takes it: trimmed, none when blank.
std::optional<std::string> builtin(const char* value) {
  std::string v(value);
  const auto start = v.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::nullopt;
  return v.substr(start, v.find_last_not_of(" \t\r\n") - start + 1);
}

using Opt = std::optional<std::string>;

TEST(RuntimeConfig, environment_rules) {
  const Opt cal_id = builtin(TEVRA_BUILTIN_CALENDAR_GOOGLE_CLIENT_ID);
  const Opt cal_secret = builtin(TEVRA_BUILTIN_CALENDAR_GOOGLE_CLIENT_SECRET);
  const Opt ms_id = builtin(TEVRA_BUILTIN_CALENDAR_MICROSOFT_CLIENT_ID);
  const std::string service = builtin(TEVRA_BUILTIN_KEYCHAIN_SERVICE).value_or("com.tevra.desktop.auth");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Opt calendar_id, calendar_secret, mail_id, mail_secret, microsoft_id;
    std::string keychain_service, cloud_url;
  };
  const Case cases[] = {
      {"nothing set: built-in values", {}, cal_id, cal_secret, cal_id, cal_secret, ms_id, service,
       TEVRA_BUILTIN_SUPABASE_URL},
      {"blank values count as unset",
       {{"TEVRA_CALENDAR_GOOGLE_CLIENT_ID", " \t\n"}, {"TEVRA_KEYCHAIN_SERVICE", "  "},
        {"TEVRA_CALENDAR_MICROSOFT_CLIENT_ID", "\r\n"}, {"TEVRA_SUPABASE_URL", " "}},
       cal_id, cal_secret, cal_id, cal_secret, ms_id, service, TEVRA_BUILTIN_SUPABASE_URL},
      {"a calendar id of its own never takes the built-in secret",
       {{"TEVRA_CALENDAR_GOOGLE_CLIENT_ID", " cal-id "}}, "cal-id", std::nullopt, "cal-id", std::nullopt, ms_id,
       service, TEVRA_BUILTIN_SUPABASE_URL},
      {"a calendar secret alone goes with the built-in id",
       {{"TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET", " s3cret "}}, cal_id, "s3cret", cal_id, "s3cret", ms_id, service,
       TEVRA_BUILTIN_SUPABASE_URL},
      {"the mail pair is the mail variables, without the calendar secret",
       {{"TEVRA_CALENDAR_GOOGLE_CLIENT_ID", "cal-id"}, {"TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET", "cal-secret"},
        {"TEVRA_EMAIL_GOOGLE_CLIENT_ID", "mail-id"}},
       "cal-id", "cal-secret", "mail-id", std::nullopt, ms_id, service, TEVRA_BUILTIN_SUPABASE_URL},
      {"a mail secret without a mail id is not read",
       {{"TEVRA_CALENDAR_GOOGLE_CLIENT_ID", "cal-id"}, {"TEVRA_EMAIL_GOOGLE_CLIENT_SECRET", "mail-secret"}},
       "cal-id", std::nullopt, "cal-id", std::nullopt, ms_id, service, TEVRA_BUILTIN_SUPABASE_URL},
      {"the full mail pair",
       {{"TEVRA_EMAIL_GOOGLE_CLIENT_ID", "mail-id"}, {"TEVRA_EMAIL_GOOGLE_CLIENT_SECRET", " mail-secret\t"}}, cal_id,
       cal_secret, "mail-id", "mail-secret", ms_id, service, TEVRA_BUILTIN_SUPABASE_URL},
      {"the service is kept exactly, spaces and all; the cloud address keeps its slash",
       {{"TEVRA_KEYCHAIN_SERVICE", " my.service "}, {"TEVRA_SUPABASE_URL", "  https://proj.supabase.co/ "},
        {"TEVRA_CALENDAR_MICROSOFT_CLIENT_ID", " ms-id "}},
       cal_id, cal_secret, cal_id, cal_secret, "ms-id", " my.service ", "https://proj.supabase.co/"},
      {"a value that is not UTF-8 counts as unset",
       {{"TEVRA_CALENDAR_GOOGLE_CLIENT_ID", "\xff\xfe"}, {"TEVRA_KEYCHAIN_SERVICE", "svc\xc3"}}, cal_id, cal_secret,
       cal_id, cal_secret, ms_id, service, TEVRA_BUILTIN_SUPABASE_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.env);
    const RuntimeConfig config = load_runtime_config();
    EXPECT_EQ(config.calendar_google_client_id, c.calendar_id);
    EXPECT_EQ(config.calendar_google_client_secret, c.calendar_secret);
    EXPECT_EQ(config.mail_google_client_id, c.mail_id);
    EXPECT_EQ(config.mail_google_client_secret, c.mail_secret);
    EXPECT_EQ(config.calendar_microsoft_client_id, c.microsoft_id);
    EXPECT_EQ(config.keychain_service, c.keychain_service);
    EXPECT_EQ(config.cloud_url, c.cloud_url);
  }
}

TEST(RuntimeConfig, setup_keeps_the_record_it_read_at_start) {
  set_secret_backend(make_memory_secret_backend());
  Environment env({{"TEVRA_KEYCHAIN_SERVICE", " kept as set "}, {"TEVRA_EMAIL_GOOGLE_CLIENT_ID", "mail-id"}});
  test::HeadlessTestApp t;
  ASSERT_TRUE(test::start_headless(t.app()));
  ::setenv("TEVRA_KEYCHAIN_SERVICE", "changed later", 1);
  auto state = t.app().states().get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->config.keychain_service, " kept as set ");
  EXPECT_EQ(state->config.mail_google_client_id, "mail-id");
  EXPECT_EQ(state->config.mail_google_client_secret, std::nullopt);
}

}  // namespace
}  // namespace tevra

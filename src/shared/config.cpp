#include "shared/config.h"

#include <cstdlib>

#include "build_config.h"
#include "util/text.h"

namespace tevra {

namespace {

std::optional<std::string> non_blank(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A trimmed value, else the trimmed default, else none.
std::optional<std::string> env_var_or(std::optional<std::string> value, std::string_view fallback) {
  if (value) return value;
  return non_blank(fallback);
}

struct GooglePair {
  std::optional<std::string> id;
  std::optional<std::string> secret;
};

GooglePair load_calendar_google_client() {
  if (auto id = env_var("TEVRA_CALENDAR_GOOGLE_CLIENT_ID")) {
    return {id, env_var("TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET")};
  }
  // Built-in values are empty unless set at build time; an empty one counts as none.
  return {non_blank(TEVRA_BUILTIN_CALENDAR_GOOGLE_CLIENT_ID),
          env_var_or(env_var("TEVRA_CALENDAR_GOOGLE_CLIENT_SECRET"), TEVRA_BUILTIN_CALENDAR_GOOGLE_CLIENT_SECRET)};
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return non_blank(value);
}

RuntimeConfig load_runtime_config() {
  RuntimeConfig config;
  const GooglePair calendar = load_calendar_google_client();
  config.calendar_google_client_id = calendar.id;
  config.calendar_google_client_secret = calendar.secret;
  if (auto mail_id = env_var("TEVRA_EMAIL_GOOGLE_CLIENT_ID")) {
    config.mail_google_client_id = mail_id;
    config.mail_google_client_secret = env_var("TEVRA_EMAIL_GOOGLE_CLIENT_SECRET");
  } else {
    const GooglePair again = load_calendar_google_client();
    config.mail_google_client_id = again.id;
    config.mail_google_client_secret = again.secret;
  }
  const char* service = std::getenv("TEVRA_KEYCHAIN_SERVICE");
  if (service != nullptr && non_blank(service)) {
    config.keychain_service = service;  // kept exactly as set
  } else {
    std::string builtin = TEVRA_BUILTIN_KEYCHAIN_SERVICE;
    config.keychain_service = builtin.empty() ? "com.tevra.desktop.auth" : builtin;
  }
  config.calendar_microsoft_client_id =
      env_var_or(env_var("TEVRA_CALENDAR_MICROSOFT_CLIENT_ID"), TEVRA_BUILTIN_CALENDAR_MICROSOFT_CLIENT_ID);
  if (auto url = env_var("TEVRA_SUPABASE_URL")) {
    config.cloud_url = *url;
  } else {
    config.cloud_url = TEVRA_BUILTIN_SUPABASE_URL;
  }
  return config;
}

}  // namespace tevra

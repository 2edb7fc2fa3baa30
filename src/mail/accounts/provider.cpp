#include "mail/accounts/provider.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "util/text.h"

namespace tevra {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view s) {
  if (!is_valid_utf8(s)) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }
  return trim_unicode_whitespace(s);
}

// Google's consumer mail domains; any other domain signing in with Google is a Workspace domain.
constexpr std::array<std::string_view, 2> kConsumerGoogleDomains = {"gmail.com", "googlemail.com"};

}  // namespace

std::string_view provider_text(Provider p) {
  switch (p) {
    case Provider::Gmail: return "gmail";
    case Provider::GoogleWorkspace: return "google_workspace";
    case Provider::Icloud: return "icloud";
    case Provider::Outlook: return "outlook";
    case Provider::Imap: return "imap";
  }
  return "imap";
}

std::string_view provider_id_label(Provider p) { return is_google(p) ? "gmail" : provider_text(p); }

bool is_google(Provider p) { return p == Provider::Gmail || p == Provider::GoogleWorkspace; }

std::optional<Provider> parse_provider(std::string_view text) {
  for (Provider p : {Provider::Gmail, Provider::GoogleWorkspace, Provider::Icloud, Provider::Outlook, Provider::Imap}) {
    if (provider_text(p) == text) return p;
  }
  return std::nullopt;
}

Result<Provider> parse_provider_input(std::string_view text) {
  std::string t = ascii_lower(trim(text));
  if (t == "imap" || t == "custom") return Provider::Imap;
  if (auto p = parse_provider(t)) return *p;
  return fail("invalid_provider");
}

Provider provider_from_address(std::string_view address) {
  auto at = address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? address : address.substr(at + 1);
  std::string d = unicode_lower(trim(domain));
  for (auto c : kConsumerGoogleDomains) {
    if (d == c) return Provider::Gmail;
  }
  return Provider::GoogleWorkspace;
}

std::string make_account_id(Provider provider, std::string_view address) {
  return std::string(provider_id_label(provider)) + ":" + unicode_lower(trim(address));
}

int account_hue(std::string_view account_id) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : account_id) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % 360u);
}

Result<std::optional<std::int64_t>> parse_history_depth(std::string_view text) {
  if (text == "threeMonths") return std::optional<std::int64_t>(90);
  if (text == "sixMonths") return std::optional<std::int64_t>(180);
  if (text == "twelveMonths") return std::optional<std::int64_t>(365);
  if (text == "everything") return std::optional<std::int64_t>{};
  return fail("invalid_history_depth");
}

bool history_window_grows(std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  if (!from) return false;
  return !to || *to > *from;
}

std::string_view history_depth_text(std::optional<std::int64_t> days) {
  if (!days) return "everything";
  if (*days <= 90) return "threeMonths";
  if (*days <= 180) return "sixMonths";
  return "twelveMonths";
}

std::optional<ProviderEndpoints> preset_provider_endpoints(Provider p) {
  switch (p) {
    case Provider::Gmail:
    case Provider::GoogleWorkspace:
      return ProviderEndpoints{{"imap.gmail.com", 993}, {"smtp.gmail.com", 465}};
    case Provider::Icloud:
      return ProviderEndpoints{{"imap.mail.me.com", 993}, {"smtp.mail.me.com", 587}};
    case Provider::Outlook:
      return ProviderEndpoints{{"outlook.office365.com", 993}, {"smtp.office365.com", 587}};
    case Provider::Imap:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> require_text_field(std::string_view text, std::string_view field) {
  std::string_view t = trim(text);
  if (text.size() > 512 || t.empty()) return fail("invalid_" + std::string(field));
  return std::string(t);
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::ranges::all_of(host, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

Result<std::string> normalize_email(std::string_view address) {
  std::string a = unicode_lower(trim(address));
  auto at = a.find('@');
  if (at == std::string::npos || a.find('@', at + 1) != std::string::npos || at == 0) return fail("invalid_email");
  if (a.find('.', at + 1) == std::string::npos) return fail("invalid_email");
  return a;
}

}  // namespace tevra

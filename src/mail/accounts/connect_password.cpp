#include "mail/accounts/connect_password.h"

#include "mail/accounts/account_commands.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tevra {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trim(std::string_view text) { return is_valid_utf8(text) ? trim_unicode_whitespace(text) : text; }

Result<std::optional<std::uint16_t>> opt_port(FieldReader& reader, std::string_view key) {
  const Json* v = TRY(reader.next(key));
  if (!v || v->is_null()) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(TRY(read_u16(*v)));
}

// Exactly one at sign, a non-empty local part and a domain with a dot.
bool plausible_address(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  return address.substr(at + 1).find('.') != std::string_view::npos;
}

}  // namespace

Result<PasswordConnectIn> read_password_connect_in(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "PasswordConnectIn", 8));
  PasswordConnectIn in;
  in.provider = TRY(reader.text("provider"));
  in.email = TRY(reader.text("email"));
  in.password = TRY(reader.text("password"));
  in.imap_host = TRY(reader.opt_text("imapHost"));
  in.imap_port = TRY(opt_port(reader, "imapPort"));
  in.smtp_host = TRY(reader.opt_text("smtpHost"));
  in.smtp_port = TRY(opt_port(reader, "smtpPort"));
  in.history_depth = TRY(reader.opt_text("historyDepth"));
  return in;
}

bool is_auth_failure(std::string_view text) {
  auto upper = ascii_upper(text);
  return upper.find("AUTHENTICATIONFAILED") != std::string::npos ||
         upper.find("INVALID CREDENTIALS") != std::string::npos || upper.find("[AUTH]") != std::string::npos;
}

Result<PasswordConnectPlan> plan_password_connect(const PasswordConnectIn& in) {
  TRY(require_text_field(in.email, "email"));
  // NUL cannot travel in an IMAP login; anything else goes as a literal.
  if (in.password.empty() || in.password.size() > 1024 || in.password.find('\0') != std::string::npos) {
    return fail("invalid_password");
  }
  auto provider = TRY(parse_provider_input(in.provider));

  std::optional<ProviderEndpoints> typed;
  if (provider == Provider::Imap && in.imap_host && in.smtp_host) {
    typed = ProviderEndpoints{Endpoint2{ascii_lower(trim(*in.imap_host)), in.imap_port.value_or(993)},
                              Endpoint2{ascii_lower(trim(*in.smtp_host)), in.smtp_port.value_or(465)}};
  }
  auto address = normalize_address(in.email);
  if (!plausible_address(address)) return fail("invalid_email");

  if (provider == Provider::Outlook) return fail("oauth_required");
  if ((provider == Provider::Gmail || provider == Provider::GoogleWorkspace) &&
      provider_from_address(address) != Provider::Gmail) {
    return fail("oauth_required");
  }
  auto servers = provider == Provider::Imap ? typed : preset_provider_endpoints(provider);
  if (!servers) return fail("invalid_host");
  const auto& [imap, smtp] = *servers;
  if (!valid_host_name(imap.host) || !valid_host_name(smtp.host) || imap.port == 0 || smtp.port == 0) {
    return fail("invalid_host");
  }
  PasswordConnectPlan plan;
  plan.account = {.id = make_account_id(provider, address), .email = address, .imap = imap, .smtp = smtp,
                  .provider = provider};
  plan.login = {.oauth = false, .user = address, .secret = in.password};
  return plan;
}

boost::asio::awaitable<Result<AccountView>> connect_password(MailHostState& host, PasswordConnectIn in,
                                                             MailEventBus* events, ImapTimeouts timeouts) {
  auto planned = plan_password_connect(in);
  if (!planned) co_return fail(planned.error());
  auto& plan = *planned;
  // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
  ImapServer server{plan.account.imap.host, plan.account.imap.port};
  auto probe = imap_login_probe(server, plan.login, timeouts);
  auto proven = co_await std::move(probe);
  if (!proven) co_return fail(is_auth_failure(proven.error()) ? std::string("auth_rejected") : proven.error());

  ConnectRequest request{.account = plan.account,
                         .display_name = "",
                         .history_depth = in.history_depth,
                         .credential = PasswordCredential{in.password},
                         .expected_user_id = std::nullopt};
  co_return finish_account_connect(host, request, events);
}

}  // namespace tevra

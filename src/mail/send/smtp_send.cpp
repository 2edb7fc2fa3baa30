/*
 * Submits one finished message over a blocking SMTP dialogue and reduces whatever went wrong to a
 * transient, permanent or unknown failure. smtp_send checks addresses and login before opening a
 * connection, then hands the connection to run_dialogue, which goes strictly through greeting,
 * EHLO, TLS, AUTH, envelope and data. The dialogue returns either a raw SMTP error, marked with
 * whether the closing dot line had been attempted, or a failure already classified.
 * classify_smtp_error turns the raw kind into the final class. The in_data flag is shared between
 * the two functions and decides whether QUIT may still be sent.
 */
#include "mail/send/smtp_send.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "mail/send/address_parse.h"
#include "mail/send/mime_encode.h"
#include "net/smtp/client.h"
#include "net/tls/client_tls.h"

namespace tevra::send {

namespace {

using smtp::SmtpError;
using Kind = smtp::SmtpError::Kind;

// Counts answered challenges: ten 334 replies get an answer, and the eleventh ends the exchange.
constexpr int kMaxChallenges = 10;

// The cast to unsigned char matters: where char is signed, a UTF-8 byte such as 0xC3 would be
// negative and never reach 0x80.
bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x80; });
}

// The buffer starts zeroed and gethostname is given one byte less than its size, so a truncated
// name still ends in NUL. A failed call, an empty name or one such as "my_host" falls through to
// the address literal.
std::string greeting_name() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) == 0 && buf[0] != '\0') {
    std::string name(buf.data());
    // Only a plain domain is a valid EHLO argument.
    if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; }))
      return name;
  }
  return "[127.0.0.1]";
}

// Neither of these kinds is a reply class, so classify_smtp_error lets after_data decide: before
// the data is sent, such an error comes out as transient.
SmtpError client_error(std::string detail) { return SmtpError{.kind = Kind::client, .code = 0, .detail = std::move(detail)}; }
SmtpError response_error(std::string detail) { return SmtpError{.kind = Kind::response, .code = 0, .detail = std::move(detail)}; }

// One AUTH exchange. Challenges are answered per mechanism; more than ten end it.
smtp::SmtpResult<void> authenticate(smtp::SmtpConnection& conn, const std::string& mech, const std::string& user,
                                    const std::string& secret) {
  std::string first = "AUTH " + mech;
  // PLAIN and XOAUTH2 send their credentials with the AUTH command itself, saving a round trip;
  // LOGIN sends only the bare command and waits to be asked.
  if (mech == "PLAIN") first += " " + base64(std::string(1, '\0') + user + std::string(1, '\0') + secret);
  if (mech == "XOAUTH2") first += " " + base64("user=" + user + "\x01" + "auth=Bearer " + secret + "\x01\x01");
  auto reply = conn.command(first);
  for (int challenges = 0;; ++challenges) {
    if (!reply) return std::unexpected(reply.error());
    if (reply->code / 100 == 2) return {};
    if (reply->code != 334) return std::unexpected(smtp::reply_error(*reply));
    if (challenges >= kMaxChallenges) return std::unexpected(response_error("Unexpected number of challenges"));
    if (reply->lines.empty()) return std::unexpected(response_error("Expecting a challenge"));
    const auto challenge = base64_decode(reply->lines.front());
    if (!challenge) return std::unexpected(response_error("Could not read auth challenge"));
    std::string answer;
    if (mech == "LOGIN") {
      std::string lower = *challenge;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // LOGIN prompts are told apart by their decoded text: "Username:" is lowered to "username:"
      // and gets the user, while a prompt not starting with "user" gets the secret.
      answer = base64(lower.starts_with("user") ? user : secret);
    } else if (mech == "PLAIN") {
      answer = base64(std::string(1, '\0') + user + std::string(1, '\0') + secret);
    }  // XOAUTH2: a challenge carries the error; the empty answer lets the server end the exchange
    reply = conn.command(answer);
  }
}

// A raw error still to be classified. after_data is carried along because the same lost connection
// is transient before the dot line and unknown after it.
struct Attempt {
  SmtpError error;
  bool after_data = false;
};

// `in_data` is left true when the dialogue stopped inside the message data, where a QUIT would
// be read as more of the message.
std::expected<void, std::variant<Attempt, SendFailure>> run_dialogue(
    smtp::SmtpConnection& conn, bool implicit_tls, const std::string& user, const LoginSecret& login,
    const std::string& from, const std::vector<std::string>& recipients, const std::string& message,
    const std::function<bool()>& at_end_of_data, bool& in_data) {
  using R = std::expected<void, std::variant<Attempt, SendFailure>>;
  const auto fail_with = [](const SmtpError& e, bool after = false) { return R(std::unexpect, Attempt{e, after}); };
  const std::string name = greeting_name();

  auto greeting = conn.read_reply();
  if (!greeting) return fail_with(greeting.error());
  if (greeting->code != 220) return fail_with(smtp::reply_error(*greeting));
  auto ehlo = conn.expect("EHLO " + name);
  if (!ehlo) return fail_with(ehlo.error());
  auto ext = smtp::parse_ehlo(*ehlo);
  if (!implicit_tls) {
    if (!ext.has("STARTTLS")) return fail_with(client_error("STARTTLS is not supported on this server"));
    auto r = conn.expect("STARTTLS");
    if (!r) return fail_with(r.error());
    if (auto ok = conn.start_tls(); !ok) return fail_with(ok.error());
    // What the server offered before TLS no longer counts once the connection is encrypted, so the
    // extensions are read afresh; AUTH is often listed only now.
    ehlo = conn.expect("EHLO " + name);
    if (!ehlo) return fail_with(ehlo.error());
    ext = smtp::parse_ehlo(*ehlo);
  }

  // The order here is the preference: a server offering both LOGIN and PLAIN gets PLAIN, whatever
  // order it lists them in.
  const std::vector<std::string> allowed = login.kind == LoginKind::OAuthToken ? std::vector<std::string>{"XOAUTH2"}
                                                                              : std::vector<std::string>{"PLAIN", "LOGIN"};
  const auto mech = std::find_if(allowed.begin(), allowed.end(), [&](const std::string& m) { return ext.has_auth(m); });
  if (mech == allowed.end()) return fail_with(client_error("No compatible authentication mechanism was found"));
  if (auto ok = authenticate(conn, *mech, user, login.secret); !ok) return fail_with(ok.error());

  std::string mail = "MAIL FROM:<" + from + ">";
  // One non-ASCII address, sender or recipient, is enough to need SMTPUTF8 for the whole
  // transaction. Without the extension the failure is permanent, since a retry would meet the same
  // address.
  if (has_non_ascii(from) || std::any_of(recipients.begin(), recipients.end(), [](const std::string& r) { return has_non_ascii(r); })) {
    if (!ext.has("SMTPUTF8")) return R(std::unexpect, SendFailure{SendFailureKind::permanent, "smtputf8_unsupported"});
    mail += " SMTPUTF8";
  }
  // The message is sent as it is, with no re-encoding here, so a single byte of 0x80 or above
  // needs the server's 8BITMIME.
  if (has_non_ascii(message)) {
    if (!ext.has("8BITMIME")) return R(std::unexpect, SendFailure{SendFailureKind::permanent, "8bitmime_unsupported"});
    mail += " BODY=8BITMIME";
  }
  if (auto r = conn.expect(mail); !r) return fail_with(r.error());
  // One refused recipient fails the whole submission: DATA is never sent, so the recipients
  // accepted before it get nothing either.
  for (const auto& rcpt : recipients)
    if (auto r = conn.expect("RCPT TO:<" + rcpt + ">"); !r) return fail_with(r.error());
  auto data = conn.command("DATA");
  if (!data) return fail_with(data.error());
  if (data->code != 354) return fail_with(smtp::reply_error(*data));
  // Without the closing dot line the server drops what it got, so a failure before it leaves
  // nothing delivered; from the dot line on, the message may have been taken.
  const std::string stuffed = smtp::dot_stuff(message);
  // The split below relies on the stuffed message ending in exactly these three bytes; they are
  // held back so the hook can still stop the submission.
  const std::string_view end_mark = ".\r\n";
  in_data = true;
  if (auto ok = conn.write_raw(std::string_view(stuffed).substr(0, stuffed.size() - end_mark.size())); !ok)
    return fail_with(ok.error());
  if (at_end_of_data && !at_end_of_data())
    return R(std::unexpect, SendFailure{SendFailureKind::transient, "submission_stopped"});
  if (auto ok = conn.write_raw(end_mark); !ok) return fail_with(ok.error(), true);
  // Cleared only once the dot line is written. If either write fails or the hook says stop, it
  // stays true and the caller skips QUIT.
  in_data = false;
  auto done = conn.read_reply();
  if (!done) return fail_with(done.error(), true);
  if (!done->positive()) return fail_with(smtp::reply_error(*done), true);
  return {};
}

}  // namespace

SendFailure classify_smtp_error(const SmtpError& error, bool after_data) {
  // A timeout while waiting for the final answer is unknown, but a reply settles the matter: a
  // permanent or transient refusal after the data means the message was not taken, so the reply
  // class overrides after_data.
  SendFailureKind kind = after_data ? SendFailureKind::unknown : SendFailureKind::transient;
  if (error.kind == Kind::permanent_reply) kind = SendFailureKind::permanent;
  if (error.kind == Kind::transient_reply) kind = SendFailureKind::transient;
  return SendFailure{kind, error.description()};
}

SendOutcome smtp_send(const std::string& host, std::uint16_t port, const std::string& user, const LoginSecret& login,
                      const std::string& from, const std::vector<std::string>& recipients, const std::string& message,
                      const SmtpSendOptions& options, const SubmissionHooks& hooks) {
  const auto permanent = [](std::string text) { return std::unexpected(SendFailure{SendFailureKind::permanent, std::move(text)}); };
  // The addresses are later placed between angle brackets in MAIL and RCPT lines, so each must
  // parse as a bare address before a connection is opened.
  for (const auto& r : recipients)
    if (auto ok = parse_bare_address(r); !ok) return permanent("invalid_address:" + r + ":" + ok.error());
  if (auto ok = parse_bare_address(from); !ok) return permanent("invalid_address:" + from + ":" + ok.error());
  if (recipients.empty()) return permanent("invalid_envelope:missing destination address, invalid envelope");
  // Credentials go on the wire in the AUTH line; a line break there would inject commands.
  if (user.find_first_of("\r\n") != std::string::npos || login.secret.find_first_of("\r\n") != std::string::npos)
    return permanent("invalid_login");

  const bool implicit_tls = port == options.implicit_tls_port;
  auto ctx = tls::make_client_context();
  if (!ctx) return std::unexpected(SendFailure{SendFailureKind::transient, "smtp_tls_setup_failed:" + ctx.error()});
  auto conn = smtp::SmtpConnection::open(host, port, implicit_tls, std::move(*ctx),
                                         {.connect = options.connect_timeout, .io = options.io_timeout});
  if (!conn) return std::unexpected(classify_smtp_error(conn.error(), false));
  bool in_data = false;
  auto result = run_dialogue(**conn, implicit_tls, user, login, from, recipients, message, hooks.at_end_of_data, in_data);
  // The server has the message: the caller settles it now, so a stop while QUIT waits for its
  // answer leaves nothing in doubt.
  if (result && hooks.accepted) hooks.accepted();
  // The answer to QUIT is ignored, as the result is already fixed; the connection is shut down in
  // either case.
  if (!in_data) (void)(*conn)->command("QUIT");
  (*conn)->shutdown();
  if (result) return {};
  // A failure classified inside the dialogue, such as "submission_stopped", is passed on
  // unchanged; only a raw Attempt goes through classification.
  if (auto* f = std::get_if<SendFailure>(&result.error())) return std::unexpected(*f);
  const auto& a = std::get<Attempt>(result.error());
  return std::unexpected(classify_smtp_error(a.error, a.after_data));
}

}  // namespace tevra::send

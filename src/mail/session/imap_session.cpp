/*
 * Builds an authenticated IMAP session and sorts the ways it can fail into texts. Opening runs
 * strictly in order: check the secret, connect, read the greeting, log in, ask CAPABILITY. Only
 * after all of them is the client handed to the session through SessionWire, so a failed stage
 * returns its text and the half-opened connection goes away with the local client. The small
 * functions at the end ask that attached client about its state, and accept a session that has
 * none.
 */
#include "mail/session/imap_session.h"

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/session/session_wire.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"
#include "util/log.h"

namespace tevra {

namespace asio = boost::asio;
using imap::Command;
using imap::ImapError;
using imap::Response;
using imap::ResponseKind;

namespace {

std::string base64_encode(std::string_view in) {
  // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator, so
  // no extra room is needed.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard alphabet with padding; nothing else (no line breaks, no spaces).
bool is_base64(std::string_view s) {
  // An empty string passes, as an empty challenge must.
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      ++pad;
      // Padding may stand only in the last two places: with 8 characters, a '=' at index 5 fails
      // because 5 + 2 < 8. The check below then refuses a letter after a '=', as in "ab=c".
      if (pad > 2 || i + 2 < s.size()) return false;
      continue;
    }
    if (pad > 0) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

// Drives the exchange line by line, because the response may go out only once the server has sent
// a continuation. The caller must already have refused 0x01 in the user and token.
asio::awaitable<std::expected<void, ImapError>> authenticate_xoauth2(imap::ImapClient& client,
                                                                     const LoginSecret& secret) {
  const std::string response = xoauth2_response(secret.user, secret.secret);
  const std::string tag = client.next_tag();
  if (auto w = co_await client.write_line(tag + " AUTHENTICATE XOAUTH2"); !w)
    co_return std::unexpected(std::move(w).error());
  std::size_t continuations = 0;
  for (;;) {
    auto r = co_await client.read_response();
    if (!r) co_return std::unexpected(std::move(r).error());
    if (r->kind != ResponseKind::continuation) {
      // Our tagged line has been consumed here, so the outcome must be decided now; finish would
      // wait for an ending that has already gone by.
      if (r->kind == ResponseKind::tagged && r->tag == tag) {
        if (r->name == "OK") co_return std::expected<void, ImapError>{};
        const auto kind = r->name == "NO" ? ImapError::Kind::no : ImapError::Kind::bad;
        co_return std::unexpected(ImapError{kind, std::move(r->raw_text)});
      }
      // This response is already read and finish won't meet it again, so it is kept for later
      // readers, or dropped once the list is at its capacity.
      if (r->kind == ResponseKind::untagged && client.unsolicited().size() < client.limits().unsolicited_capacity)
        client.unsolicited().push_back(std::move(*r));
      break;
    }
    // A server that keeps asking is not going to accept; stop instead of looping.
    if (++continuations > client.limits().max_continuations)
      co_return std::unexpected(ImapError{ImapError::Kind::parse, "too many continuation requests"});
    if (!is_base64(r->raw_text))
      co_return std::unexpected(ImapError{ImapError::Kind::parse, "challenge is not base64"});
    // The first challenge is empty; a second one carries the server's error
    // report and is answered with the same response, after which the server
    // sends its tagged NO.
    if (auto w = co_await client.write_line(response); !w) co_return std::unexpected(std::move(w).error());
  }
  auto done = co_await client.finish(tag, [](const Response&) { return false; });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::expected<void, ImapError>{};
}

// Kept out of the coroutine: GCC 12 cannot hold an initializer list in a coroutine frame.
imap::UntaggedFilter capability_filter() { return imap::keep_names({"CAPABILITY"}); }

}  // namespace

std::string xoauth2_response(const std::string& user, const std::string& token) {
  // The 0x01 literal stands apart from "auth" because a hex escape takes every hex digit that
  // follows, and would swallow the 'a'. User "u" and token "t" make 22 bytes, so 32 characters
  // once encoded.
  std::string raw = "user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01";
  return base64_encode(raw);
}

// Flags are only ever raised, so order and duplicates don't matter, and unknown names are ignored.
ServerCaps server_caps_from(const std::vector<std::string>& names) {
  ServerCaps caps;
  for (const std::string& raw : names) {
    const std::string n = imap::ascii_upper(raw);
    if (n == "IDLE") caps.idle = true;
    if (n == "CONDSTORE") caps.condstore = true;
    // QRESYNC implies CONDSTORE, so a server that lists only the former gets both flags.
    if (n == "QRESYNC") caps.condstore = caps.qresync = true;
    if (n == "UIDPLUS") caps.uidplus = true;
    if (n == "SPECIAL-USE" || n == "XLIST") caps.special_use = true;
    if (n == "MOVE") caps.move_ext = true;
    if (n == "X-GM-EXT-1") caps.gmail_ext = true;
    if (n == "UTF8=ACCEPT") caps.utf8_accept = true;
  }
  return caps;
}

std::string imap_error_text(const ImapError& error) { return "imap:" + error.description(); }

ImapCommandError imap_command_error(const ImapError& error) {
  if (error.kind == ImapError::Kind::no || error.kind == ImapError::Kind::bad)
    return {ImapCommandError::kRefused, "imap:" + error.text};
  // `held` is always false here: an ImapError comes from the client, while a hold is the gate's
  // decision.
  return {ImapCommandError::kOther, imap_error_text(error), false, error.kind == ImapError::Kind::not_sent};
}

// The endpoint and secret are taken by reference and read after suspensions, so the caller must
// keep both alive until the coroutine ends.
asio::awaitable<Result<ImapSession>> open_imap_session(const Endpoint2& endpoint, const LoginSecret& secret,
                                                       SessionOptions options) {
  // Refused before anything is sent: NUL can't travel in a LOGIN, and 0x01
  // separates the fields of the XOAUTH2 response.
  if (secret.kind == LoginKind::Password && secret.secret.find('\0') != std::string::npos)
    co_return fail(std::string("imap_auth_failed:invalid_password"));
  if (secret.kind != LoginKind::Password &&
      (secret.user.find('\x01') != std::string::npos || secret.secret.find('\x01') != std::string::npos))
    co_return fail(std::string("imap_auth_failed:validate: 0x01 in the XOAUTH2 user or token"));
  const auto ex = co_await asio::this_coro::executor;
  imap::ConnectOptions copts;
  copts.connect_timeout = options.connect_timeout;
  copts.limits.read_timeout = options.read_timeout;
  copts.limits.write_timeout = options.write_timeout;
  copts.limits.frame = options.frame;
  auto connected = co_await imap::ImapClient::connect(ex, endpoint.host, endpoint.port, copts);
  if (!connected) {
    switch (connected.error().stage) {
      case imap::ConnectError::Stage::timeout: co_return fail(std::string("imap_connect_timeout"));
      case imap::ConnectError::Stage::connect: co_return fail("imap_connect_failed:" + connected.error().text);
      case imap::ConnectError::Stage::tls: co_return fail("imap_tls_failed:" + connected.error().text);
    }
  }
  auto client = std::make_unique<imap::ImapClient>(std::move(*connected));

  // The greeting is read and otherwise ignored: even a BYE only shows at login.
  if (auto greeting = co_await client->read_greeting(); !greeting) {
    const ImapError& e = greeting.error();
    if (e.kind == ImapError::Kind::connection_lost) co_return fail(std::string("imap_greeting_failed:connection_lost"));
    co_return fail("imap_greeting_failed:" + (e.kind == ImapError::Kind::io ? e.text : e.description()));
  }

  if (secret.kind == LoginKind::Password) {
    Command login("LOGIN");
    login.astring(secret.user).astring(secret.secret);
    auto r = co_await client->run(login);
    if (!r) co_return fail("imap_auth_failed:" + r.error().description());
  } else {
    auto r = co_await authenticate_xoauth2(*client, secret);
    if (!r) co_return fail("imap_auth_failed:" + r.error().description());
  }

  // Asked after the login because a server may offer other capabilities once the user is
  // authenticated.
  auto caps = co_await client->run(Command("CAPABILITY"), capability_filter());
  if (!caps) co_return fail("imap_capability_failed:" + caps.error().description());
  std::vector<std::string> names;
  // The names may be spread over several untagged responses, so all those kept are gathered before
  // the flags are read.
  for (const Response& r : caps->untagged) {
    auto more = imap::read_capabilities(r);
    names.insert(names.end(), more.begin(), more.end());
  }
  ImapSession session;
  session.caps = server_caps_from(names);
  for (const std::string& n : names)
    if (imap::ascii_upper(n) == "LITERAL+") client->set_literal_plus(true);
  // The local pointer is empty from here on; anything to be set on the client, such as LITERAL+
  // above, must come before.
  SessionWire::attach(session, std::move(client));
  // Lets the first folder command, if sent within kAnsweredJustBefore, count as sent on a
  // connection that was alive.
  session.last_answer = std::chrono::steady_clock::now();  // the login and CAPABILITY, just now
  co_return session;
}

bool session_usable(const ImapSession& session) {
  const imap::ImapClient* client = SessionWire::client(session);
  return client && client->usable();
}

bool session_ended_past_open(const ImapSession& session) {
  return session.broken_by_folder.has_value() && !session.broken_on_open;
}

// Not the opposite of session_usable: without a client both answer false.
bool session_lost(const ImapSession& session) {
  const imap::ImapClient* client = SessionWire::client(session);
  return client && !client->usable();
}

// The client stays attached after closing, so its state can still be asked for.
void close_session(ImapSession& session) {
  if (imap::ImapClient* client = SessionWire::client(session)) client->close();
}

// The session must outlive this coroutine and keep its client until the LOGOUT is done, since only
// a plain pointer is held across the wait.
asio::awaitable<void> logout(ImapSession& session) {
  if (imap::ImapClient* client = SessionWire::client(session)) co_await client->logout();
}

}  // namespace tevra

#pragma once
// One authenticated IMAP session over implicit TLS, and the texts IMAP failures
// become in the mail engine. The connection itself is the session layer's alone: drivers send
// through the folder's door (folder_door.h), which reports every command to the folder it is for.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mail/login.h"
#include "net/imap/client.h"
#include "util/result.h"

namespace tevra {

class FolderGate;
struct FolderVisitRecord;
struct SessionWire;

struct ServerCaps {
  bool idle = false;
  bool condstore = false;  // CONDSTORE or QRESYNC
  bool qresync = false;
  bool uidplus = false;
  bool special_use = false;  // SPECIAL-USE or XLIST
  bool move_ext = false;
  bool gmail_ext = false;  // X-GM-EXT-1
  bool utf8_accept = false;
};

// Reads the flags from capability names (compared after ASCII upper-casing).
ServerCaps server_caps_from(const std::vector<std::string>& names);

// Owns the connection; moved between holders, never shared.
struct ImapSession {
  ServerCaps caps;
  // Whose session it is (the account id, when the pool opened it), for diagnostics, and the
  // mailbox the last SELECT or EXAMINE opened.
  std::string owner;
  std::string selected;
  // Every message of `selected` with a UID below this one was in the session's view when it last
  // looked (the UIDNEXT its SELECT or EXAMINE answered, raised by later answers); 0 when not known.
  // A server answers a FETCH only from that view, so a message above it needs a fresh look first.
  std::uint32_t seen_uid_next = 0;
  // How `selected` was opened: EXAMINE leaves it read-only; and the UIDVALIDITY it answered.
  bool selected_read_only = false;
  std::uint32_t selected_uid_validity = 0;
  // The account's rules for its folders (folder_door.h); none: every folder is open to all work.
  std::shared_ptr<FolderGate> gate;
  // The folder whose work the session is doing: its commands report to the gate.
  std::shared_ptr<FolderVisitRecord> visit;
  // When the server last answered a command on this connection: silence, or the connection closed,
  // right after an answer is the command's doing, not the network's.
  std::optional<std::chrono::steady_clock::time_point> last_answer;
  // The folder whose command ended the session, once one did.
  std::optional<std::string> broken_by_folder;
  // That command was the folder's open (SELECT, EXAMINE, STATUS): the end is the folder's, never
  // that of a message the work was for.
  bool broken_on_open = false;

 private:
  // Reached only through the session layer (session_wire.h): a command sent any other way would
  // go round the folder's door and report to nobody.
  std::unique_ptr<imap::ImapClient> client_;
  friend struct SessionWire;
};

// Whether the session has a connection that can still run commands.
[[nodiscard]] bool session_usable(const ImapSession& session);
// Whether a folder's command past its open ended the session: the work on a message, not the folder.
[[nodiscard]] bool session_ended_past_open(const ImapSession& session);
// Whether the session's connection failed or was closed under it (a session that never had one,
// as in tests, has not lost it).
[[nodiscard]] bool session_lost(const ImapSession& session);
// Closes the connection at once; whatever its command meets then is the closer's doing.
void close_session(ImapSession& session);

// Time limits, as parameters so tests need not wait half a minute.
struct SessionOptions {
  imap::Duration connect_timeout = std::chrono::seconds(15);
  imap::Duration read_timeout = std::chrono::seconds(30);
  imap::Duration write_timeout = std::chrono::seconds(30);
  imap::FrameLimits frame;
};

// Connect, TLS, greeting, LOGIN or AUTHENTICATE XOAUTH2, CAPABILITY. Each
// failure is one text starting with its stage: "imap_connect_timeout",
// "imap_connect_failed:", "imap_tls_failed:", "imap_greeting_failed:",
// "imap_auth_failed:", "imap_capability_failed:"; a password holding NUL, and
// an XOAUTH2 user or token holding 0x01, are refused at the login stage before
// anything is sent.
// Runs on the calling coroutine's executor.
boost::asio::awaitable<Result<ImapSession>> open_imap_session(const Endpoint2& endpoint,
                                                              const LoginSecret& secret,
                                                              SessionOptions options = {});

// "imap:" + the client's description of the error.
std::string imap_error_text(const imap::ImapError& error);

struct ImapCommandError {
  static constexpr std::uint8_t kOther = 0;
  static constexpr std::uint8_t kRefused = 1;  // the server refused with NO or BAD
  std::uint8_t kind = kOther;
  std::string text;
  bool held = false;  // nothing was sent: the folder's gate holds it while it waits out a fault
  bool unsent = false;  // nothing was sent: the connection was lost before the command could go
};
// For a NO or BAD: kind 1 and "imap:" + the server's text alone.
ImapCommandError imap_command_error(const imap::ImapError& error);

// Sends LOGOUT (best effort) and closes the connection.
boost::asio::awaitable<void> logout(ImapSession& session);

// The SASL XOAUTH2 initial client response, base64-encoded with padding.
std::string xoauth2_response(const std::string& user, const std::string& token);

}  // namespace tevra

#pragma once
// The session's connection, as only the session layer reaches it: the session's opening puts it
// there, and the folder's door sends every command through it, so each one reports to the folder
// it is for. Nothing outside src/mail/session/ includes this: the build's layout check says so of
// the includes it can read, and the header itself refuses to compile in any other source, however
// it was reached (a path with "./" or "../", a macro, a continued line).
#include <memory>
#include <string_view>

#include "mail/session/imap_session.h"
#include "net/imap/client.h"

namespace tevra {

namespace session_wire_reach {

// Whether `file` lies directly in a folder whose path ends with `folder` ("src/mail/session/").
consteval bool directly_in(std::string_view file, std::string_view folder) {
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view dir = file.substr(0, slash + 1);
  if (!dir.ends_with(folder)) return false;
  return dir.size() == folder.size() || dir[dir.size() - folder.size() - 1] == '/';
}

// The source being compiled, as the compiler was given it: the session layer's own, or the tests of
// this layer and of the client beneath it.
consteval bool may_reach(std::string_view file) {
  return directly_in(file, "src/mail/session/") || directly_in(file, "tests/mail/session/") ||
         directly_in(file, "tests/net/imap/");
}

}  // namespace session_wire_reach

static_assert(session_wire_reach::may_reach(__BASE_FILE__),
              "session_wire.h is the session layer's own: only sources in src/mail/session/ may include it");

struct SessionWire {
  // The connection, or null for a session that has none (closed and dropped, or a test's).
  static imap::ImapClient* client(ImapSession& session) { return session.client_.get(); }
  static const imap::ImapClient* client(const ImapSession& session) { return session.client_.get(); }
  static void attach(ImapSession& session, std::unique_ptr<imap::ImapClient> client) {
    session.client_ = std::move(client);
  }
};

}  // namespace tevra

#pragma once
// The session's connection, as only the session layer reaches it: the session's opening puts it
// there, and the folder's door sends every command through it, so each one reports to the folder
// it is for. Nothing outside src/mail/session/ includes this (the build's layout check says so).
#include <memory>

#include "mail/session/imap_session.h"
#include "net/imap/client.h"

namespace tevra {

struct SessionWire {
  // The connection, or null for a session that has none (closed and dropped, or a test's).
  static imap::ImapClient* client(ImapSession& session) { return session.client_.get(); }
  static const imap::ImapClient* client(const ImapSession& session) { return session.client_.get(); }
  static void attach(ImapSession& session, std::unique_ptr<imap::ImapClient> client) {
    session.client_ = std::move(client);
  }
};

}  // namespace tevra

#pragma once
// Account "acc" with its inbox in a fresh store, and a session to a scripted server: where a
// folder's sync pass meets answers a real server can't be made to give. Tests derive from it to
// seed the store and read it back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "mail/sync/reconcile.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"
#include "support/scripted_steps.h"

namespace tevra::test {

struct ScriptedInbox {
  MailFixture fx;
  SyncFolder inbox{"acc|INBOX", "INBOX", true, true, MailboxRole::Inbox};
  SyncContext ctx;
  peers::AsyncRunner run;
  std::unique_ptr<peers::ScriptedImap> server;
  std::optional<ImapSession> session;

  ScriptedInbox() {
    fx.account("acc");
    fx.mailbox("acc", "INBOX", "inbox");
    ctx.store = fx.handle();
    ctx.account_id = "acc";
  }
  // Starts a server playing `steps` and logs in to it.
  ::testing::AssertionResult connect(const std::string& steps) {
    auto started = peers::ScriptedImap::start(steps);
    if (!started) return ::testing::AssertionFailure() << started.error();
    server = std::move(*started);
    auto s = run(open_imap_session({"localhost", server->port()}, {LoginKind::Password, "u@x", "pw"},
                                   scripted::quick_session()));
    if (!s) return ::testing::AssertionFailure() << s.error();
    session.emplace(std::move(*s));
    return ::testing::AssertionSuccess();
  }
  // A pass over the inbox: "" on success, else the error's text.
  std::string sync() {
    auto r = run(sync_mailbox(*session, ctx, inbox, std::nullopt, {}));
    return r ? std::string() : fmt_sync_error(r.error());
  }
  // Message "Held <uid>" (Message-ID "held<uid>@x", thread "t<uid>") stored in the inbox under `uid`.
  void held(std::uint32_t uid, std::int64_t flags = 0) {
    const std::string u = scripted::n(uid);
    const std::int64_t id = fx.message({.account = "acc", .thread = "t" + u, .mailboxes = {}, .subject = "Held " + u,
                                        .flags = flags, .message_id = "held" + u + "@x"});
    fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('acc|INBOX', " + u + ", " +
            std::to_string(id) + ")");
    fx.rebuild("t" + u);
  }
  bool in_step() { return session_usable(*session) && run(run_command(*session, imap::Command("NOOP"))).has_value(); }
};

}  // namespace tevra::test

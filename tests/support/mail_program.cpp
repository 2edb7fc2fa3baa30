/*
 * Runs the real program as a child process, drives it through IPC calls and checks the outcome
 * from outside: in its SQLite file, on the Dovecot server, in its events and in its standard
 * error. start() comes first, because the proxy, the SMTP peer and launch() all use what it
 * creates. A proxy or SMTP peer has to be up before connect(), which hands their ports to the
 * account once. Database reads go past the program and can lag behind a call's answer, so tests
 * poll them with eventually().
 */
#include "support/mail_program.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "peers/failure_log.h"
#include "peers/test_ca.h"
#include "support/mail_probe.h"

namespace tevra::test {

using namespace std::chrono_literals;

namespace {
// Far above the usual answer time: a loaded test machine may take seconds.
constexpr auto kCall = 60s;
}  // namespace

Result<std::unique_ptr<IpcChild>> start_signed_in(const std::filesystem::path& data_home, const std::string& bus_address,
                                                  const EnvPairs& extra_env,
                                                  const std::optional<std::filesystem::path>& stderr_file) {
  EnvPairs env = {{"XDG_DATA_HOME", data_home.string()},
                  {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                  {"TEVRA_IPC_DRAIN_SECONDS", "5"}};
  // Appended without looking for duplicates: a name that is also in the base list is passed to
  // IpcChild::start twice.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto ipc = IpcChild::start(env, stderr_file);
  if (!ipc) return ipc;
  // Subscribing before the sign-in gives events caused by the sign-in a channel to go to. The id
  // "u1" must stay the same as the folder name in mail_db().
  const std::pair<const char*, Json> steps[] = {
      {"mail_subscribe", {{"onEvent", "__CHANNEL__:1"}}},
      {"auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}},
  };
  for (const auto& [cmd, args] : steps) {
    auto answer = (*ipc)->call(cmd, args, kCall);
    if (!answer) return fail(std::string(cmd) + ": " + answer.error());
    // Both commands are expected to answer null; any other answer ends the start, and returning
    // here drops the child.
    if (!answer->is_null()) return fail(std::string(cmd) + " answered " + answer->dump());
  }
  return ipc;
}

// If this path and the program's disagree, nothing throws: db_text() just gives "" and db_count()
// gives -1.
std::filesystem::path mail_db(const std::filesystem::path& data_home) {
  return data_home / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
}

Json password_account(const std::string& email, const std::string& password, std::uint16_t imap_port,
                      std::uint16_t smtp_port) {
  return {{"provider", "imap"},      {"email", email},         {"password", password},
          {"imapHost", "localhost"}, {"imapPort", imap_port}, {"smtpHost", "localhost"},
          {"smtpPort", smtp_port},   {"historyDepth", "everything"}};
}

// Numbering starts at 0, so n = 2 gives plain0@x and plain1@x; zero gives an empty list.
std::vector<std::string> plain_messages(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(raw_message("plain" + std::to_string(i) + "@x", "Plain " + std::to_string(i), "body"));
  return out;
}

MailProgram::~MailProgram() {
  if (!ipc_) return;
  // Stopped before the log is shown, so output written during shutdown is included. The log still
  // exists here because home_ is destroyed only after this body.
  ipc_.reset();
  peers::show_tail_on_failure("the program's standard error", stderr_log());
}

::testing::AssertionResult MailProgram::start(const std::string& dovecot_config) {
  peers::TestCa::shared();
  auto keyring = KeyringPeer::start();
  if (!keyring) return ::testing::AssertionFailure() << keyring.error();
  keyring_ = std::move(*keyring);
  // Dovecot normally delays its reply to a failed login; zero keeps wrong-password tests quick.
  // The newline keeps the caller's settings on lines of their own.
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n" + dovecot_config});
  if (!dv) return ::testing::AssertionFailure() << dv.error();
  dv_ = std::move(*dv);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailProgram::start_proxy(const peers::ProxyOptions& options) {
  auto proxy = peers::ImapProxy::start(dv_->port(), options);
  if (!proxy) return ::testing::AssertionFailure() << proxy.error();
  proxy_ = std::move(*proxy);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailProgram::start_smtp(peers::SmtpOptions options) {
  // Replaces any login the caller put in the options: the account carries a single address and
  // password, so both servers must accept the same pair.
  options.user = dv_->user;
  options.password = dv_->password;
  auto smtp = peers::SmtpServer::start(options);
  if (!smtp) return ::testing::AssertionFailure() << smtp.error();
  smtp_ = std::move(*smtp);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailProgram::launch(const EnvPairs& extra_env) {
  auto ipc = start_signed_in(data_home(), keyring_->bus_address(), extra_env, stderr_log());
  if (!ipc) return ::testing::AssertionFailure() << ipc.error();
  ipc_ = std::move(*ipc);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailProgram::connect(const std::string& history_depth) {
  const std::uint16_t port = proxy_ ? proxy_->port() : dv_->port();
  // Without an SMTP peer the account gets 465, where this fixture starts no server; a test that
  // sends mail needs start_smtp() first.
  const std::uint16_t smtp_port = smtp_ ? smtp_->port() : 465;
  Json input = password_account(dv_->user, dv_->password, port, smtp_port);
  input["historyDepth"] = history_depth;
  auto view = call("mail_connect_password", {{"input", std::move(input)}});
  if (!view) return ::testing::AssertionFailure() << view.error();
  // Kept for the later calls that must name the account, such as backfill_until() and
  // queue_to_bob().
  account_id_ = view->value("id", "");
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailProgram::run(const EnvPairs& extra_env) {
  if (auto launched = launch(extra_env); !launched) return launched;
  return connect();
}

Result<Json> MailProgram::call(const std::string& cmd, Json args) { return ipc_->call(cmd, std::move(args), kCall); }

::testing::AssertionResult MailProgram::foreground() {
  if (auto fg = call("mail_set_foreground", {{"foreground", true}}); !fg)
    return ::testing::AssertionFailure() << fg.error();
  return ::testing::AssertionSuccess();
}

// The id is compared as given, without the angle brackets that on_server() adds. An unreadable
// database gives "" just as a missing message does, and apply() then reports "is not stored".
std::string MailProgram::thread_of(const std::string& message_id) {
  return db_text(db(), "SELECT thread_id FROM messages WHERE message_id = '" + message_id + "'");
}

std::string MailProgram::apply(const std::string& kind, const std::string& message_id) {
  const std::string thread = thread_of(message_id);
  if (thread.empty()) return message_id + " is not stored";
  auto done = call("mail_apply_op", {{"input", {{"kind", kind}, {"threadIds", {thread}}}}});
  return done ? std::string() : done.error();
}

std::string MailProgram::on_server(const std::string& message_id) { return test::on_server(dv(), message_id); }

bool MailProgram::backfill_until(const std::function<bool()>& done) {
  // The clock's epoch as the starting value makes the first round normally send a request at once.
  // After that eventually() tries `done` about every 100 ms, some fifty times between two
  // requests. The 120 s limit is checked only between rounds, so a slow call can overrun it.
  auto asked = std::chrono::steady_clock::time_point{};
  return eventually(
      [&] {
        if (std::chrono::steady_clock::now() - asked > 5s) {
          (void)call("mail_backfill", {{"accountId", account_id_}});
          asked = std::chrono::steady_clock::now();
        }
        return done();
      },
      120s);
}

// An unreadable database counts as -1, not 0, so waiting for 0 can't succeed before the file
// exists.
std::int64_t MailProgram::messages() { return db_count(db(), "SELECT count(*) FROM messages"); }

// Counts rows, so a message stored twice shows as 2.
std::int64_t MailProgram::stored(const std::string& message_id) {
  return db_count(db(), "SELECT count(*) FROM messages WHERE message_id = '" + message_id + "'");
}

std::string MailProgram::sync_state() {
  // In SQLite, joining text with NULL gives NULL, which db_text() would return as "". COALESCE
  // keeps the state, so an account without an error reads as its state followed by "/".
  return db_text(db(), "SELECT sync_state || '/' || COALESCE(last_error, '') FROM accounts");
}

// A failed call, an unexpected shape and a thread without messages all give "no answer". A
// bodyState of "none" with bodyMissing null gives "none/-".
std::string MailProgram::first_body(const std::string& thread) {
  auto answer = call("mail_get_thread", {{"threadId", thread}});
  if (!answer || !answer->is_object() || !answer->contains("messages") || (*answer)["messages"].empty())
    return "no answer";
  const Json& m = (*answer)["messages"][0];
  const Json missing = m.value("bodyMissing", Json(nullptr));
  return m.value("bodyState", "") + "/" + (missing.is_string() ? missing.get<std::string>() : "-");
}

int MailProgram::online_samples(int n, std::chrono::milliseconds gap) {
  int online = 0;
  for (int i = 0; i < n; ++i) {
    // No wait before the first sample: 5 samples 200 ms apart span about 800 ms.
    if (i > 0) std::this_thread::sleep_for(gap);
    const std::string state = sync_state();
    // An empty state, meaning no account row or an unreadable database, doesn't count as online.
    // The closing "/" requires an empty last_error, so a state that still carries an error is left
    // out too.
    if (!state.empty() && !state.starts_with("offline") && !state.starts_with("error") && state.ends_with("/"))
      ++online;
  }
  return online;
}

// The draftId from the first answer feeds the second call, and the prefix tells which one failed.
// "" means queued, not delivered; smtp_got() shows the delivery.
std::string MailProgram::queue_to_bob(const std::string& subject) {
  Json doc = {{"fromAddr", dv().user}, {"to", {"Bob <bob@example.org>"}}, {"subject", subject}, {"text", "Hi"}};
  auto saved = call("mail_save_draft", {{"input", {{"accountId", account_id()}, {"doc", doc}}}});
  if (!saved) return "save: " + saved.error();
  auto queued = call("mail_queue_send", {{"input", {{"draftId", (*saved)["draftId"]}, {"undoSeconds", 5}}}});
  return queued ? std::string() : "queue: " + queued.error();
}

// Matches the start of a subject in the raw message: "Plain 1" is also found in "Plain 10", so use
// subjects that don't begin one another.
bool MailProgram::smtp_got(const std::string& subject) {
  for (const auto& m : smtp().messages())
    if (m.data.find("Subject: " + subject) != std::string::npos) return true;
  return false;
}

// Counts over the whole list events() returns, not just what arrived during this wait; to detect a
// new event, compare with an earlier count.
int MailProgram::heard(const std::string& state) {
  (void)ipc_->wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
  int n = 0;
  for (const Json& e : ipc_->events())
    if (e.contains("payload") && e["payload"].value("kind", "") == "sync_status" &&
        e["payload"].value("state", "") == state)
      ++n;
  return n;
}

// Reads the log from its beginning on each call; a log that doesn't exist yet gives no lines.
std::vector<std::string> MailProgram::logged(const std::string& needle) const {
  std::ifstream in(stderr_log());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

std::string MailProgram::folder_error(const std::string& path) {
  auto boxes = call("mail_list_mailboxes", {{"accountId", account_id()}});
  if (!boxes) return "";
  // dump() keeps the JSON form, so an error text comes back inside double quotes. A failed call
  // and an entry without the lastError key also give "".
  for (const Json& b : *boxes)
    if (b.value("path", "") == path) return b.contains("lastError") ? b["lastError"].dump() : "";
  return "";
}

// Needs start_proxy(). Counts lines over all connections; a line holding the text twice counts
// once.
int MailProgram::proxy_sent(const std::string& needle) {
  int n = 0;
  for (const auto& [conn, line] : proxy().received())
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace tevra::test

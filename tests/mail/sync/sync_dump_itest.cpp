// What a sync leaves in the store, row for row: a generated mailbox in Dovecot
// synced the way an account task does it (first pass, backfill, then new mail,
// a reply to a snoozed thread, a reply found by its subject, flag changes), and
// every table compared with the recorded digests. A change that makes sync
// faster must leave these rows as they were.
//
// To record new digests after an intended change of the stored rows, run with
// TEVRA_UPDATE_SYNC_DUMP=1; the full dump of a mismatch is written to the
// build folder for comparison.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "mail/host/ondemand.h"
#include "mail/sync/sync_one.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "support/mail_fixture.h"
#include "support/store_dump.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kGenerated = 450;  // a first pass of 200, then a backfill of three header chunks

const fs::path kSourceDir = TEVRA_TEST_SOURCE_DIR;
const fs::path kDigests = kSourceDir / "tests/mail/sync/fixtures/generated_mailbox.digests";

std::string rfc2822(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::map<std::string, std::string> read_digests() {
  std::map<std::string, std::string> out;
  std::ifstream in(kDigests);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

struct Newest {
  std::string message_id, thread_id, subject, from_email;
  std::int64_t date_ms = 0;
};

TEST(SyncDumpDovecot, generated_mailbox_leaves_the_recorded_rows) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  const fs::path maildir = (*dv)->dir() / "home" / (*dv)->user / "Maildir";
  auto gen = peers::run_command({"/usr/bin/python3", (kSourceDir / "bench/imap_gen_corpus.py").string(),
                                 maildir.string(), std::to_string(kGenerated), "7"},
                                {}, 2min);
  ASSERT_TRUE(gen) << gen.error();
  ASSERT_TRUE((*dv)->add_messages("INBOX", {}));  // hands the files to the mail user

  test::MailFixture fx;
  fx.account("acc", (*dv)->user);
  const std::string inbox_id = fx.mailbox("acc", "INBOX", "inbox");
  const SyncFolder inbox{inbox_id, "INBOX", true, true, MailboxRole::Inbox};
  const std::vector<SyncFolder> folders{inbox};
  auto events = std::make_shared<MailEventBus>(1024);
  SyncContext ctx;
  ctx.store = fx.handle();
  ctx.account_id = "acc";
  ctx.events = events;

  peers::AsyncRunner run(3min);
  SessionOptions o;
  o.connect_timeout = 10s;
  o.read_timeout = 60s;
  o.write_timeout = 60s;
  auto session = run(open_imap_session({"localhost", (*dv)->port()}, {LoginKind::Password, (*dv)->user, (*dv)->password}, o));
  ASSERT_TRUE(session) << session.error();

  auto first = run(sync_one_mailbox(ctx, *session, folders, inbox));
  ASSERT_TRUE(first) << fmt_sync_error(first.error());
  ASSERT_TRUE(first->backfill_pending);
  AccountContext account;
  account.account_id = "acc";
  account.store = fx.handle();
  account.events = events;
  auto backfill = run(run_backfill(*session, folders, account, AccountTaskHooks{}));
  ASSERT_TRUE(backfill) << fmt_sync_error(backfill.error());
  ASSERT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated);

  // New mail after the first sync: a reply in a snoozed thread, and a reply
  // that names no parent and joins by its subject and a shared address.
  Newest newest;
  {
    auto conn = fx.store().read();
    auto st = conn->prepare("SELECT message_id, thread_id, subject, from_email, date_ms FROM messages "
                            "ORDER BY date_ms DESC, id DESC LIMIT 1");
    ASSERT_TRUE(st && *st->step());
    newest = {st->text(0), st->text(1), st->text(2), st->text(3), st->int64(4)};
  }
  fx.thread_state(newest.thread_id, "acc", false, false, newest.date_ms + 30LL * 86'400'000);
  const auto message = [](const std::string& from, const std::string& subject, std::int64_t date_ms,
                          const std::string& id, const std::string& extra) {
    return "From: " + from + "\r\nTo: Test User <user1@example.test>\r\nSubject: " + subject + "\r\nDate: " +
           rfc2822(date_ms) + "\r\nMessage-ID: <" + id + ">\r\n" + extra + "\r\nHello again\r\n";
  };
  ASSERT_TRUE((*dv)->add_messages(
      "INBOX",
      {message("Kofi Mensah <kofi.m@example.org>", "Re: " + newest.subject, newest.date_ms + 3'600'000, "late-reply@x",
               "In-Reply-To: <" + newest.message_id + ">\r\nReferences: <" + newest.message_id + ">\r\n"),
       message("Other <" + newest.from_email + ">", "Re: " + newest.subject, newest.date_ms + 7'200'000,
               "subject-only@x", "")},
      newest.date_ms / 1000 + 7200));
  for (const auto& args : std::vector<std::vector<std::string>>{{"flags", "add", "\\Seen", "mailbox", "INBOX", "uid", "1:40"},
                                                                {"flags", "remove", "\\Seen", "mailbox", "INBOX", "uid", "300:330"},
                                                                {"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "5:9"}}) {
    std::vector<std::string> full{args[0], args[1], "-u", (*dv)->user};
    full.insert(full.end(), args.begin() + 2, args.end());
    auto r = (*dv)->doveadm(full);
    ASSERT_TRUE(r) << r.error();
  }
  auto again = run(sync_one_mailbox(ctx, *session, folders, inbox));
  ASSERT_TRUE(again) << fmt_sync_error(again.error());
  ASSERT_EQ(again->fetched_uids.size(), 2u);
  EXPECT_EQ(fx.scalar("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE message_id IN ('late-reply@x', "
                      "'subject-only@x') AND thread_id = '" + newest.thread_id + "'"),
            1);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'snooze_reply:" + newest.thread_id + "'"), 1);
  (void)run(logout(*session));

  // UIDVALIDITY and the sync time differ from one server instance and run to the next.
  const test::StoreDump dump =
      test::dump_store(fx.store(), {{"mailboxes", {"uidvalidity"}}, {"accounts", {"last_synced_ms"}}});
  const auto digests = dump.digests();
  if (std::getenv("TEVRA_UPDATE_SYNC_DUMP")) {
    std::ofstream out(kDigests);
    for (const auto& [table, digest] : digests) out << table << '\t' << digest << '\n';
    GTEST_SKIP() << "digests recorded in " << kDigests;
  }
  const auto expected = read_digests();
  ASSERT_FALSE(expected.empty()) << "no recorded digests at " << kDigests;
  std::vector<std::string> differing;
  for (const auto& [table, digest] : digests)
    if (!expected.contains(table) || expected.at(table) != digest) differing.push_back(table);
  for (const auto& [table, digest] : expected)
    if (!digests.contains(table)) differing.push_back(table + " (missing)");
  if (!differing.empty()) {
    const fs::path actual = fs::path(TEVRA_TEST_BINARY_DIR) / "sync_dump_actual.txt";
    std::ofstream(actual) << dump.text();
    std::ostringstream list;
    for (const auto& t : differing) list << ' ' << t;
    FAIL() << "tables differ from the recorded sync:" << list.str() << "; full dump in " << actual;
  }
}

}  // namespace
}  // namespace tevra

// Body fetches against a real Dovecot: full and partial fetches, attachments
// stored as blobs, and the failures a user meets (a message gone from the server).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mail/bodies/attachment_fetch.h"
#include "mail/bodies/body_store.h"
#include "mail/bodies/fetch.h"
#include "mail/send/mime_encode.h"
#include "mail/sync/headers.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "support/mail_fixture.h"
#include "support/store_dump.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// Section 1 is HTML with a quoted reply, section 2 a PDF whose base64 line decodes to the eight
// bytes %PDF-1.4. Tests below rely on these numbers, on the file name report.pdf and on the
// decoded text, so a change here has to be carried through to them.
const std::string kWithAttachment =
    "From: Ann <ann@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: report\r\n"
    "Message-ID: <r1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Here it is</p><blockquote type=\"cite\">old</blockquote>\r\n"
    "--m\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQ=\r\n"
    "--m--\r\n";

// A thousand lines of 36 bytes plus the digits of the number come to 38,890 bytes. The text has to
// stay above 32,768 bytes, or the text-only fetch would have nothing to cut and the later full
// fetch could not be told from it.
std::string long_plain() {
  std::string raw =
      "From: c@example.org\r\nSubject: long\r\nMessage-ID: <l1@example.org>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 1000; ++i) raw += "line " + std::to_string(i) + " of a long plain text message\r\n";
  return raw;
}

// Members are destroyed in reverse order, so the session goes before the runner that drives it and
// before the server it talks to. A test that shares one server between two environments passes
// nullptr for dv and keeps the server itself.
struct Env {
  std::unique_ptr<peers::Dovecot> dv;
  test::MailFixture fx;
  peers::AsyncRunner run{30s};
  std::optional<ImapSession> session;
  // Name of the mailbox the connection has open. The fetch functions update it through the
  // BodySession, so it carries over from one call to the next and must always describe this same
  // session.
  std::optional<std::string> selected;

  // Needs session to be filled already, since it dereferences the optional. The result refers to
  // this Env's state, so it is made anew for each call and must not outlive the Env.
  BodySession body_session() { return BodySession{*session, selected}; }

  // Adds a local row only; nothing is put on the server, so a test can describe a message the
  // server does not have. The thread is named after the uid: uid 1 gives thread t1, in whatever
  // mailbox it lies.
  std::int64_t message(const std::string& mailbox_id, std::uint32_t uid, std::int64_t size, std::int64_t date_ms) {
    const auto id = fx.message({.account = "acc", .thread = "t" + std::to_string(uid), .mailboxes = {mailbox_id},
                                .date_ms = date_ms});
    // The uid links the local row to the server's copy, so it has to match the order in which
    // add_messages delivered: the first message of a fresh mailbox is uid 1, the second uid 2.
    fx.exec("UPDATE message_mailboxes SET uid = " + std::to_string(uid) + " WHERE message_id = " + std::to_string(id));
    // The size is taken as given and not measured. Whether a message is fetched whole or cut
    // depends on it, so tests about the limit pass the real length of the raw message.
    fx.exec("UPDATE messages SET size = " + std::to_string(size) + " WHERE id = " + std::to_string(id));
    return id;
  }
};

TEST(FetchBodyDovecot, StoresFullAndTextOnlyBodiesAndAttachments) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  const std::string long_raw = long_plain();
  ASSERT_TRUE(env.dv->add_messages("INBOX", {kWithAttachment, long_raw}));
  env.fx.account("acc");
  const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
  // In milliseconds this is January 2027, while the 1'000'000'000'000 given to the old message is
  // September 2001. The age, together with the priority, decides between a full and a text-only
  // fetch.
  const std::int64_t now = 1'800'000'000'000;
  const auto full_id = env.message(inbox, 1, static_cast<std::int64_t>(kWithAttachment.size()), now);
  const auto old_id = env.message(inbox, 2, static_cast<std::int64_t>(long_raw.size()), 1'000'000'000'000);
  // The server holds two messages, so uid 99 exists locally and nowhere else.
  const auto gone_id = env.message(inbox, 99, 10, now);
  // The row carries a file name but no part number, so the fetch has to find the matching part by
  // name before it can attach the blob to this row.
  const auto pdf = env.fx.attachment(full_id, "report.pdf");

  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));

  auto r = env.run(fetch_body(env.fx.handle(), full_id, env.body_session(), 0));
  ASSERT_TRUE(r) << fetch_error_text(r.error());
  EXPECT_EQ(env.selected, "INBOX");
  EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(full_id)), "full");
  const std::string html = env.fx.scalar_text("SELECT html FROM bodies WHERE message_id = " + std::to_string(full_id));
  const auto quote = env.fx.scalar("SELECT quote_offset FROM bodies WHERE message_id = " + std::to_string(full_id));
  // The offset is checked against the stored HTML and not against the raw message, so it must
  // count from the start of what was written to the database. Eleven is the length of the tag's
  // beginning, "<blockquote".
  EXPECT_EQ(html.substr(static_cast<std::size_t>(quote), 11), "<blockquote");
  auto blob = local_blob_path(env.fx.store(), pdf);
  // Two questions in one: the outer value tells whether the lookup worked, the inner one whether a
  // file is there. Both must hold before the double dereference below.
  ASSERT_TRUE(blob && *blob);
  std::ifstream in(**blob, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4");

  // An old message at a low priority: the beginning of its text only.
  auto old = env.run(fetch_body(env.fx.handle(), old_id, env.body_session(), 3));
  ASSERT_TRUE(old) << fetch_error_text(old.error());
  EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(old_id)), "text_only");
  // SQLite's length() counts characters for text and bytes for a blob, so the cast makes this a
  // byte count. The message has more text than the 32 KiB stored, which is why the result is
  // exactly the limit.
  EXPECT_EQ(env.fx.scalar("SELECT length(CAST(text AS BLOB)) FROM bodies WHERE message_id = " +
                          std::to_string(old_id)),
            32768);
  EXPECT_EQ(env.fx.scalar("SELECT html IS NULL FROM bodies WHERE message_id = " + std::to_string(old_id)), 1);

  // Opened by the user later: fetched again in full.
  auto again = env.run(fetch_body(env.fx.handle(), old_id, env.body_session(), 0));
  ASSERT_TRUE(again) << fetch_error_text(again.error());
  // The text is plain ASCII, so characters and bytes agree and the cast is not needed here. A
  // fetch that treated the text-only body as finished would leave the length at 32,768.
  EXPECT_GT(env.fx.scalar("SELECT length(text) FROM bodies WHERE message_id = " + std::to_string(old_id)), 32768);

  auto gone = env.run(fetch_body(env.fx.handle(), gone_id, env.body_session(), 0));
  ASSERT_FALSE(gone);
  // The row was found and the server had no such uid, while id 12345 below has no row at all. The
  // two cases must keep different texts.
  EXPECT_EQ(fetch_error_text(gone.error()), "gone from the server: uid 99 not on server");
  auto missing = env.run(fetch_body(env.fx.handle(), 12345, env.body_session(), 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(fetch_error_text(missing.error()), "message not found");
}

// A batch of two mailboxes, interleaved, with a full body, a text-only one, a
// message gone from the server and an unknown id: the same results and the
// same stored rows as one fetch per message.
TEST(FetchBodyDovecot, BatchStoresWhatSingleFetchesStore) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  const std::string long_raw = long_plain();
  const std::string archived =
      "From: d@example.org\r\nSubject: kept\r\nMessage-ID: <k1@example.org>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nIn the archive\r\n";
  ASSERT_TRUE((*dv)->add_messages("INBOX", {kWithAttachment, long_raw}));
  ASSERT_TRUE((*dv)->add_messages("Archive", {archived}));
  const std::int64_t now = 1'800'000'000'000;
  std::vector<std::int64_t> ids;
  // Both environments connect to this one server. It is declared before them, so it is still
  // running when their sessions are closed.
  peers::Dovecot& server = **dv;
  // Called once per environment. Each call replaces ids, and both stores start empty and are
  // filled in the same order, so the ids come out equal and the dumps can be compared row by row.
  auto fill = [&](Env& env) {
    env.fx.account("acc");
    const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
    const auto archive = env.fx.mailbox("acc", "Archive", "archive");
    // Inbox and archive alternate, and both have a uid 1 with different content. A batch that
    // mixed up its mailboxes would store the wrong body under one of these ids. The last id,
    // 12345, has no row.
    ids = {env.message(inbox, 1, static_cast<std::int64_t>(kWithAttachment.size()), now),
           env.message(archive, 1, static_cast<std::int64_t>(archived.size()), now),
           env.message(inbox, 2, static_cast<std::int64_t>(long_raw.size()), 1'000'000'000'000),
           env.message(inbox, 99, 10, now), 12345};
    env.fx.attachment(ids[0], "report.pdf");
    auto s = env.run(open_imap_session({"localhost", server.port()},
                                       LoginSecret{LoginKind::Password, server.user, server.password}));
    ASSERT_TRUE(s) << s.error();
    env.session.emplace(std::move(*s));
  };
  // Matched to ids by position. The 3 falls on the message dated 2001, and only that pair of low
  // priority and old date leads to a text-only body.
  const std::vector<std::uint8_t> priorities{0, 0, 3, 0, 0};
  // Turns each outcome into a string, so that the two runs compare as plain vectors and a mismatch
  // prints readable text.
  const auto text = [](const std::expected<void, FetchError>& r) { return r ? std::string("ok") : fetch_error_text(r.error()); };

  Env single{nullptr};
  fill(single);
  std::vector<std::string> single_results;
  for (std::size_t i = 0; i < ids.size(); ++i)
    single_results.push_back(text(single.run(fetch_body(single.fx.handle(), ids[i], single.body_session(), priorities[i]))));

  Env batch{nullptr};
  fill(batch);
  std::vector<BodyRequest> requests;
  for (std::size_t i = 0; i < ids.size(); ++i) requests.push_back({ids[i], priorities[i]});
  // One result comes back per request, in the order of the requests, although the work is grouped
  // by mailbox. The comparison with the single fetches depends on that.
  auto results = batch.run(fetch_bodies(batch.fx.handle(), requests, batch.body_session()));
  std::vector<std::string> batch_results;
  for (const auto& r : results) batch_results.push_back(text(r));

  // Fetched strictly in request order, the last mailbox opened would be INBOX, for uid 99. Ending
  // on Archive shows that the requests were grouped.
  EXPECT_EQ(batch.selected, "Archive") << "the inbox's fetches come first, then the archive's";
  EXPECT_EQ(batch_results, single_results);
  // Spelled out as well, because two runs that failed in the same way would still be equal to each
  // other.
  EXPECT_EQ(batch_results, (std::vector<std::string>{"ok", "ok", "ok", "gone from the server: uid 99 not on server",
                                                     "message not found"}));
  // Access times depend on when each run happened, so they are left out of the comparison. Other
  // columns of the compared tables must match.
  const test::VolatileColumns moments{{"bodies", {"last_access_ms"}}, {"attachments", {"last_access_ms"}}};
  const auto a = test::dump_store(single.fx.store(), moments).tables;
  const auto b = test::dump_store(batch.fx.store(), moments).tables;
  for (const char* table : {"messages", "bodies", "attachments", "messages_fts (terms)"}) EXPECT_EQ(a.at(table), b.at(table)) << table;
}

// A mailbox the server refuses to open leaves the connection with none open:
// the next group of the batch opens its own mailbox again, even the one that
// was open before.
TEST(FetchBodyDovecot, AFailedExamineForgetsTheOpenMailbox) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  ASSERT_TRUE(env.dv->add_messages("INBOX", {kWithAttachment, long_plain()}));
  env.fx.account("acc");
  const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
  // Known to the local store but never created on the server, so opening it fails.
  const auto gone = env.fx.mailbox("acc", "Removed", "");
  const std::int64_t now = 1'800'000'000'000;
  const auto first = env.message(inbox, 1, 1000, now);
  const auto in_gone = env.message(gone, 1, 1000, now);
  const auto second = env.message(inbox, 2, 1000, now);
  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));

  // Puts the connection into the state the test needs: INBOX open and remembered in selected.
  auto opened = env.run(fetch_bodies(env.fx.handle(), {{first, 0}}, env.body_session()));
  ASSERT_TRUE(opened.at(0)) << fetch_error_text(opened.at(0).error());
  ASSERT_EQ(env.selected, "INBOX");
  // The failing mailbox is listed first. In IMAP a failed EXAMINE also closes the mailbox that was
  // open, so if selected still said INBOX, the second fetch would skip opening it and be sent with
  // no mailbox open.
  auto results = env.run(fetch_bodies(env.fx.handle(), {{in_gone, 0}, {second, 0}}, env.body_session()));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(results[1]) << fetch_error_text(results[1].error());
  EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(second)), "full");
  EXPECT_EQ(env.selected, "INBOX");
}

// A message above the full-fetch limit: its beginning is stored as such, and an
// attachment cut by that limit is never stored from it; asked for, the part is
// fetched whole.
TEST(FetchBodyDovecot, TheBeginningOfALargeMessageIsNeitherFullNorASourceOfAttachments) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  std::string payload;
  // Ends at 3,000,015 bytes, the first whole row past the bound. As base64 in lines of 76 that
  // becomes 4,105,284 bytes, so the attachment runs far past the 2 MiB at which a large message is
  // cut.
  for (int i = 0; payload.size() < 3'000'000; ++i) payload += "row " + std::to_string(i) + " of the export\n";
  const std::string one_line = send::base64(payload);
  std::string encoded;
  for (std::size_t i = 0; i < one_line.size(); i += 76) encoded += one_line.substr(i, 76) + "\r\n";
  const std::string raw =
      "From: Ann <ann@example.org>\r\nSubject: export\r\nMessage-ID: <big@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The export is attached</p>\r\n"
      "--m\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"export.csv\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      encoded + "--m--\r\n";
  ASSERT_TRUE(env.dv->add_messages("INBOX", {raw}));
  env.fx.account("acc");
  const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
  const auto id = env.message(inbox, 1, static_cast<std::int64_t>(raw.size()), 1'800'000'000'000);
  const auto csv = env.fx.attachment(id, "export.csv");
  // Gives the row what a body structure would supply. The part number 2 lets the later attachment
  // fetch ask for that section directly, without needing the whole message.
  env.fx.exec("UPDATE attachments SET part_id = '2', mime = 'text/csv', size = " + std::to_string(encoded.size()) +
              " WHERE id = " + std::to_string(csv));
  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));

  auto r = env.run(fetch_body(env.fx.handle(), id, env.body_session(), 0));
  ASSERT_TRUE(r) << fetch_error_text(r.error());
  // A cut body gets a state of its own. Stored as full, it would pass for the whole message.
  EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(id)), "partial");
  // The HTML part stands before the attachment, so it lies inside the stored beginning and must be
  // readable there.
  EXPECT_NE(env.fx.scalar_text("SELECT html FROM bodies WHERE message_id = " + std::to_string(id))
                .find("The export is attached"),
            std::string::npos);
  // The cut leaves part of the CSV in the fetched bytes. Saved as a blob, that piece would later
  // be served as the complete file.
  EXPECT_EQ(env.fx.scalar("SELECT count(*) FROM attachments WHERE blob_hash IS NOT NULL"), 0);
  // Nothing more to fetch for it.
  auto again = env.run(fetch_body(env.fx.handle(), id, env.body_session(), 0));
  ASSERT_TRUE(again);

  auto p = env.run(fetch_attachment_with_session(env.fx.handle(), csv, env.body_session()));
  ASSERT_TRUE(p) << fetch_error_text(p.error());
  std::ifstream in(*p, std::ios::binary);
  const std::string got(std::istreambuf_iterator<char>(in), {});
  // The size is compared first because it gives a short message. The contents go through
  // EXPECT_TRUE, as EXPECT_EQ would print both strings of three megabytes when they differ.
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

// Base64 in lines of 76, as mailers write it.
std::string base64_lines(const std::string& bytes) {
  const std::string one_line = send::base64(bytes);
  std::string out;
  // The last line may be shorter, since substr stops at the end of the string, and it gets its
  // CRLF too. For example, 4,000,020 characters give 52,631 full lines and one of 64.
  for (std::size_t i = 0; i < one_line.size(); i += 76) out += one_line.substr(i, 76) + "\r\n";
  return out;
}

// Stops after a whole row, so the result is at least the size asked for and usually a little more:
// 3,000,000 gives 3,000,015 bytes. The numbered rows let a test tell how far into the data a fetch
// reached.
std::string export_rows(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "row " + std::to_string(i) + " of the export\n";
  return out;
}

// A message over the full-fetch limit is stored from its first 2 MiB. That cut body lists the
// message's parts only where nothing better is known: rows the header sync took from the body
// structure stay as they are; a message without rows gets them from its structure, asked for
// again (the parts past the cut and the whole sizes included); only a message whose structure
// can't be read at all is listed from the cut body itself.
TEST(FetchBodyDovecot, ACutBodyListsPartsOnlyWhereTheStructureIsUnknown) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  const std::string csv = base64_lines(export_rows(3'000'000));
  // The PDF follows about 4.1 MB of CSV, so it lies past the cut. If a message lists report.pdf,
  // that can only have come from the body structure.
  const auto two_parts = [&](const std::string& id) {
    return "From: Ann <ann@example.org>\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
           "--m\r\nContent-Type: text/plain\r\n\r\nThe export and the report\r\n"
           "--m\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"export.csv\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + csv +
           "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--m--\r\n";
  };
  // A megabyte of data, then 12,000 small named parts: a body structure far over the client's line
  // bound, and a message over the full-fetch limit.
  std::string many = "From: Ann <ann@example.org>\r\nSubject: many\r\nMessage-ID: <many@x>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nMany\r\n"
                     "--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(export_rows(1'000'000));
  // Starting the names at 100000 keeps them all the same length. Each part takes about 170 bytes,
  // so the 12,000 parts add roughly 2 MB after the 1.37 MB of data.bin.
  for (int i = 0; i < 12000; ++i) {
    const std::string name = "part-" + std::to_string(100000 + i) + "-with-a-long-enough-name.txt";
    many += "--m\r\nContent-Type: text/plain; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
            name + "\"\r\n\r\n" + std::to_string(i) + "\r\n";
  }
  many += "--m--\r\n";
  const std::vector<std::string> raws{two_parts("listed@x"), two_parts("bare@x"), many};
  ASSERT_TRUE(env.dv->add_messages("INBOX", raws));
  env.fx.account("acc");
  const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
  std::vector<std::int64_t> ids;
  // The index gives uid and thread: the first message is uid 1 in t1, the second, without rows,
  // uid 2 in t2, the third uid 3 in t3.
  for (std::size_t i = 0; i < raws.size(); ++i)
    ids.push_back(env.message(inbox, static_cast<std::uint32_t>(i + 1), static_cast<std::int64_t>(raws[i].size()),
                              1'800'000'000'000));
  // Only the first message gets a row beforehand. Its size, 2,250,000, matches neither the encoded
  // length nor an estimate made from it, so a row that was rewritten would show.
  const auto structure_row = env.fx.attachment(ids[0], "export.csv");
  env.fx.exec("UPDATE attachments SET part_id = '2', mime = 'text/csv', size = 2250000 WHERE id = " +
              std::to_string(structure_row));
  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));

  std::vector<BodyRequest> requests;
  for (const auto id : ids) requests.push_back({id, 0});
  auto results = env.run(fetch_bodies(env.fx.handle(), requests, env.body_session()));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) ASSERT_TRUE(r) << fetch_error_text(r.error());
  // Puts a message's rows into one string, such as "2:export.csv:2250000", in the order of their
  // ids. An extra, missing or changed row then shows in a single comparison.
  const auto rows = [&](std::int64_t id) {
    return env.fx.scalar_text("SELECT group_concat(part_id || ':' || filename || ':' || size, ' ') FROM "
                              "(SELECT * FROM attachments WHERE message_id = " + std::to_string(id) + " ORDER BY id)");
  };
  for (const auto id : ids)
    EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(id)), "partial");
  EXPECT_EQ(rows(ids[0]), "2:export.csv:2250000") << "the structure's row stays, alone";
  // The estimates start from the whole encoded lengths, line ends included: 14 is the twelve
  // characters of the PDF's base64 plus CRLF. Sizes counted from the cut body would be smaller,
  // and part 3 would not appear.
  EXPECT_EQ(rows(ids[1]), "2:export.csv:" + std::to_string(decoded_size_estimate("base64", csv.size())) +
                              " 3:report.pdf:" + std::to_string(decoded_size_estimate("base64", 14)));
  // Thread t2 belongs to the message that had no rows, so listing its parts must also update the
  // flag the thread view keeps.
  EXPECT_EQ(env.fx.scalar("SELECT has_attachments FROM thread_views WHERE thread_id = 't2'"), 1);
  // Structure unknown: what the cut body holds, by section number; the parts past the cut are not there.
  const auto listed = env.fx.scalar("SELECT count(*) FROM attachments WHERE message_id = " + std::to_string(ids[2]));
  // About 1.37 MB of the 2 MiB goes to data.bin, which leaves room for some 4,200 small parts. The
  // whole message has 12,001, so the count must stay below that.
  EXPECT_GT(listed, 1000);
  EXPECT_LT(listed, 12001);
  // A row without a section number could be matched by file name only, so even rows listed from a
  // cut body must carry one.
  EXPECT_EQ(env.fx.scalar("SELECT count(*) FROM attachments WHERE part_id = '' AND message_id = " +
                          std::to_string(ids[2])), 0);
}

// A message whose header alone is more than the client reads in one answer: its body is recorded
// as too large and never asked for again, the message fetched with it is stored, and its source
// still shows its beginning.
TEST(FetchBodyDovecot, ABodyTooLargeToReadIsRecordedAndCostsOnlyItsMessage) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  std::string huge = "From: Ann <ann@example.org>\r\nSubject: huge\r\nMessage-ID: <huge@x>\r\nX-Filler: start";
  while (huge.size() < 70'000'000) huge += "\r\n " + std::string(996, 'f');
  huge += "\r\n\r\nthe body\r\n";
  // Three megabytes of rows put this one over the full-fetch limit as well, so it is fetched by
  // its beginning like the huge one.
  const std::string beside = "From: Ann <ann@example.org>\r\nSubject: beside\r\nMessage-ID: <beside@x>\r\n\r\n" +
                             export_rows(3'000'000);
  ASSERT_TRUE(env.dv->add_messages("INBOX", {huge, beside}));
  env.fx.account("acc");
  const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
  const auto big = env.message(inbox, 1, static_cast<std::int64_t>(huge.size()), 1'800'000'000'000);
  const auto other = env.message(inbox, 2, static_cast<std::int64_t>(beside.size()), 1'800'000'000'000);
  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));

  // Both over the full-fetch limit: asked for in one command.
  auto results = env.run(fetch_bodies(env.fx.handle(), {{big, 0}, {other, 0}}, env.body_session()));
  ASSERT_EQ(results.size(), 2u);
  // The huge message counts as a success too: recording that it is too large is a finished
  // outcome, not an error to retry.
  for (const auto& r : results) ASSERT_TRUE(r) << fetch_error_text(r.error());
  const auto state = [&](std::int64_t id) {
    return env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(state(big), "too_large");
  EXPECT_EQ(state(other), "partial");
  // The state alone marks the message; no empty body is stored that could be shown as its text.
  EXPECT_EQ(env.fx.scalar("SELECT count(*) FROM bodies WHERE message_id = " + std::to_string(big)), 0);
  ASSERT_TRUE(load_fetch_target(env.fx.store(), big).value());
  // Loaded after the fetch, so the target already carries the too_large state that plan_fetch has
  // to respect.
  const FetchTarget target = *load_fetch_target(env.fx.store(), big).value();
  // Priority 0 brought the old text-only message back for a full fetch in the first test. Here
  // even that must plan nothing, or each opening would repeat the failing download.
  EXPECT_FALSE(plan_fetch(target, 0, 1'800'000'000'000)) << "not asked for again";
  // Thread t1 holds just the huge message, so an empty list means it no longer counts as one whose
  // body is missing.
  EXPECT_TRUE(thread_messages_missing_body(env.fx.store(), "t1", "acc").value().empty());

  // The whole message can't be read, and says why; its beginning can.
  auto whole = env.run(fetch_message_bytes(env.body_session(), target, FetchSection::full(), target.size));
  ASSERT_FALSE(whole);
  // The figure is counted in units of 1,048,576 bytes: 70,000,000 divided by that is about 66.76,
  // shown as 66.8.
  EXPECT_EQ(fetch_error_text(whole.error()), "too large to fetch (66.8 MB)");
  auto head = env.run(fetch_message_bytes(env.body_session(), target, FetchSection::prefix(4'194'305), target.size));
  ASSERT_TRUE(head) << fetch_error_text(head.error());
  // One byte more than 4 MiB, all of it inside the endless header. The exact length shows that a
  // prefix is cut by bytes of the raw message, without regard to where header or body ends.
  EXPECT_EQ(head->size(), 4'194'305u);
  EXPECT_TRUE(head->starts_with("From: Ann <ann@example.org>\r\nSubject: huge\r\n"));
  // The session is still in step: the other message is fetched whole after all that.
  auto after = env.run(fetch_message_bytes(env.body_session(), *load_fetch_target(env.fx.store(), other).value(),
                                           FetchSection::full(), 0));
  ASSERT_TRUE(after) << fetch_error_text(after.error());
  EXPECT_TRUE(after->starts_with("From: Ann <ann@example.org>\r\nSubject: beside\r\n"));
  // Row 99999 starts about 2.39 million bytes into the rows, past the 2 MiB that were stored.
  // Finding it proves that the message came whole from the server.
  EXPECT_NE(after->find("row 99999 of the export"), std::string::npos);
}

TEST(FetchBodyDovecot, FetchesOnePartAndEscapesTheMailboxName) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  // A double quote ends a quoted string in IMAP, so the name has to be escaped in the command that
  // opens the mailbox.
  const std::string folder = "Quo\"te";
  ASSERT_TRUE(env.dv->doveadm({"mailbox", "create", "-u", env.dv->user, folder}));
  ASSERT_TRUE(env.dv->save(folder, kWithAttachment));
  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));
  // This call takes the mailbox name and uid directly, so the test adds no account, mailbox or
  // message to the local store.
  auto part = env.run(imap_fetch_body(env.body_session(), folder, 1, FetchSection::part("2")));
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(env.selected, folder);
  // The part comes back with its own MIME header and still in base64. The caller needs that header
  // to learn the encoding and the file name.
  EXPECT_NE(part->find("Content-Disposition: attachment"), std::string::npos);
  EXPECT_NE(part->find("JVBERi0xLjQ="), std::string::npos);
  // The bracket would close the section early and add a second item to the command, so a part
  // number of this form has to end in an error.
  auto bad = env.run(imap_fetch_body(env.body_session(), folder, 1, FetchSection::part("2] BODY[")));
  EXPECT_FALSE(bad);
}

TEST(FetchAttachmentDovecot, FetchesByPartOrByNameAndServesTheFile) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env{std::move(*dv)};
  ASSERT_TRUE(env.dv->add_messages("INBOX", {kWithAttachment}));
  env.fx.account("acc");
  const auto inbox = env.fx.mailbox("acc", "INBOX", "inbox");
  const auto id = env.message(inbox, 1, static_cast<std::int64_t>(kWithAttachment.size()), 1'800'000'000'000);
  // Three rows on one message: one with a part number, one with the right file name only, and one
  // whose name matches no part.
  const auto by_part = env.fx.attachment(id, "report.pdf");
  env.fx.exec("UPDATE attachments SET part_id = '2', mime = 'application/pdf' WHERE id = " + std::to_string(by_part));
  const auto by_name = env.fx.attachment(id, "report.pdf");
  const auto unknown = env.fx.attachment(id, "nowhere.bin");
  auto s = env.run(open_imap_session({"localhost", env.dv->port()},
                                     LoginSecret{LoginKind::Password, env.dv->user, env.dv->password}));
  ASSERT_TRUE(s) << s.error();
  env.session.emplace(std::move(*s));

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (auto att : {by_part, by_name}) {
    auto p = env.run(fetch_attachment_with_session(env.fx.handle(), att, env.body_session()));
    ASSERT_TRUE(p) << fetch_error_text(p.error());
    EXPECT_EQ(read(*p), "%PDF-1.4");
  }
  auto none = env.run(fetch_attachment_with_session(env.fx.handle(), unknown, env.body_session()));
  ASSERT_FALSE(none);
  // An attachment that matches no part of the message gives the same text as an unknown message
  // id.
  EXPECT_EQ(fetch_error_text(none.error()), "message not found");

  // A file removed behind the program's back is fetched again.
  auto p = env.run(fetch_attachment_with_session(env.fx.handle(), by_part, env.body_session()));
  ASSERT_TRUE(p);
  // The database row still names the blob after this, so the next call must look for the file
  // itself and not rely on the row.
  std::filesystem::remove(*p);
  auto again = env.run(fetch_attachment_with_session(env.fx.handle(), by_part, env.body_session()));
  ASSERT_TRUE(again) << fetch_error_text(again.error());
  EXPECT_EQ(read(*again), "%PDF-1.4");

  auto view = attachment_file_json(*again, "application/pdf");
  ASSERT_TRUE(view) << view.error();
  // The same base64 as in the mail, since it encodes the same eight bytes again.
  EXPECT_EQ((*view)["dataUrl"], "data:application/pdf;base64,JVBERi0xLjQ=");
  // Searching backwards from position 0 finds only a match at the very start. The third slash
  // belongs to the absolute path, after an empty host.
  EXPECT_EQ((*view)["fileUrl"].get<std::string>().rfind("file:///", 0), 0u);
  // The file is still the PDF, so it is the type passed in that decides: for SVG there is no data
  // URL, only null.
  EXPECT_TRUE((*attachment_file_json(*again, "image/svg+xml"))["dataUrl"].is_null());
}

TEST(FileUrl, EncodesPathsAndRefusesRelativeOnes) {
  // The space, both UTF-8 bytes of the accented letter, the # and the % are escaped, the slashes
  // are kept. Left alone, # would start a fragment and % would be read as the start of an escape.
  EXPECT_EQ(file_url("/a b/r\xc3\xa9#1%.pdf"), Result<std::string>("file:///a%20b/r%C3%A9%231%25.pdf"));
  EXPECT_EQ(file_url("rel/x"), Result<std::string>(fail("bad_path")));
}

}  // namespace
}  // namespace tevra

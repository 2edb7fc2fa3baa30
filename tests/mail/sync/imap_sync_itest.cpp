// Folder roles, selection and header fetch against Dovecot; the Gmail items
// against a scripted server.
#include <gtest/gtest.h>

#include <map>

#include "mail/sync/headers.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/scripted_imap.h"
#include "support/folder_open.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Short limits make a stuck server fail the test within seconds instead of hanging the run.
SessionOptions quick() {
  SessionOptions o;
  o.connect_timeout = 5s;
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  return o;
}

// Logs in with the server's own test user and waits for the coroutine to finish. It throws because
// the ASSERT macros work just in functions that return void; the test framework reports the
// exception as a failure.
ImapSession must_open(peers::AsyncRunner& run, peers::Dovecot& dv) {
  auto s = run(open_imap_session({"localhost", dv.port()}, {LoginKind::Password, dv.user, dv.password}, quick()));
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// Keyed by display name, so the comparison does not depend on the order in which the server lists
// folders. Two folders with the same display name would leave one entry.
std::map<std::string, std::string> roles_by_display_name(const std::vector<RoledFolder>& roled) {
  std::map<std::string, std::string> out;
  for (const auto& r : roled) out[r.folder.display_name] = std::string(mailbox_role_text(r.role));
  return out;
}

// Runs against folders that already carry special-use attributes, then adds ones whose names alone
// would suggest a role.
TEST(ImapFoldersDovecot, roles_from_special_use_then_names) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  for (const char* name : {"Sent Items", "Entwürfe", "INBOX/Junk", "Projekte/2024"})
    ASSERT_TRUE((*dv)->doveadm({"mailbox", "create", "-u", (*dv)->user, name})) << name;
  // Declared after the server and before the session: objects are destroyed in reverse, so the
  // session goes first, then the runner, then the server.
  peers::AsyncRunner run;
  ImapSession s = must_open(run, **dv);
  auto folders = run(list_folders(s));
  ASSERT_TRUE(folders) << folders.error();
  const auto roles = roles_by_display_name(assign_folder_roles(*folders));
  // Special-use attributes win; the name matches lose to them and stay custom.
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"INBOX", "inbox"}, {"Sent", "sent"}, {"Drafts", "drafts"},
                                                       {"Trash", "trash"}, {"Junk", "spam"}, {"Archive", "archive"},
                                                       {"Sent Items", "custom"}, {"Entwürfe", "custom"},
                                                       {"INBOX/Junk", "custom"}, {"Projekte/2024", "custom"}}));
  // The parent "Projekte" exists only as a name (\NonExistent) and is dropped.
}

TEST(ImapFoldersDovecot, names_give_roles_without_special_use) {
  auto dv = peers::Dovecot::start({.special_use_folders = false});
  ASSERT_TRUE(dv) << dv.error();
  // "Entwürfe" and "ENTWÜRFE" are two mailboxes here. Just the first matches the drafts name,
  // because the capital Ü is not folded to ü.
  for (const char* name : {"Sent Items", "Entwürfe", "INBOX/Junk", "Papierkorb", "ENTWÜRFE"})
    ASSERT_TRUE((*dv)->doveadm({"mailbox", "create", "-u", (*dv)->user, name})) << name;
  peers::AsyncRunner run;
  ImapSession s = must_open(run, **dv);
  auto folders = run(list_folders(s));
  ASSERT_TRUE(folders) << folders.error();
  const auto roled = assign_folder_roles(*folders);
  EXPECT_EQ(roles_by_display_name(roled),
            (std::map<std::string, std::string>{{"INBOX", "inbox"}, {"Sent Items", "sent"}, {"Entwürfe", "drafts"},
                                                {"INBOX/Junk", "spam"}, {"Papierkorb", "trash"}, {"ENTWÜRFE", "custom"}}));
  // The raw path stays as listed, for commands and ids.
  for (const auto& r : roled)
    if (r.folder.display_name == "Entwürfe") EXPECT_EQ(r.folder.path, "Entw&APw-rfe");
  // And it selects as listed.
  for (const auto& r : roled) {
    // Selecting the next mailbox replaces the one selected before, so a single session can try
    // them all without closing any.
    auto sel = run(select_mailbox(s, r.folder.path));
    EXPECT_TRUE(sel) << r.folder.path << ": " << sel.error();
  }
}

// The number i goes into the sender and the Message-ID so that a test can tell which message it is
// holding. extra_headers must end in a line break, because the one added after it forms the blank
// line before the body.
std::string message(int i, const std::string& subject, const std::string& extra_headers, const std::string& body) {
  return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@example.org>\r\n"
         "To: alice@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.org>\r\n" + extra_headers + "\r\n" + body;
}

// Varied messages: plain, multipart with attachments, forwarded messages,
// encoded words, odd and missing dates, calendar invitations.
std::vector<std::string> varied_corpus(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // i % 6 picks the kind of message. The switch in the thousand-message test expects the same
    // numbering, so a kind that is added or moved here must change there as well.
    switch (i % 6) {
      case 0:
        out.push_back(message(i, "Plain " + std::to_string(i), "Date: Tue, 5 Mar 2024 10:00:00 +0000\r\n", "Hello\r\n"));
        break;
      case 1:
        // A two-digit year with a named zone, an encoded subject followed by plain text, and a PDF
        // as the second part.
        out.push_back(message(i, "=?UTF-8?B?R3LDvMOfZQ==?= " + std::to_string(i),
                              "Date: 5 Mar 24 10:00 EST\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n",
                              "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: application/pdf\r\n"
                              "Content-Disposition: attachment; filename=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                              "JVBERi0xLjQK\r\n--b--\r\n"));
        break;
      case 2:
        // The date can't be read. The forwarded message contains a multipart with its own boundary
        // and a named image, which must not show up among the outer message's attachments.
        out.push_back(message(i, "Fwd: " + std::to_string(i),
                              "Date: not a date at all\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n",
                              "--o\r\nContent-Type: text/plain\r\n\r\nforwarding\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
                              "From: x@y.z\r\nSubject: inner\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
                              "--i\r\nContent-Type: text/plain\r\n\r\ninner\r\n--i\r\nContent-Type: image/png; name=\"in.png\"\r\n\r\nxx\r\n--i--\r\n"
                              "\r\n--o--\r\n"));
        break;
      case 3:
        // There is no Date at all and no multipart: the calendar text is the whole message.
        out.push_back(message(i, "=?ISO-8859-1?Q?Caf=E9?= " + std::to_string(i),
                              "Content-Type: text/calendar; method=REQUEST\r\n", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
        break;
      case 4:
        // 23:59:59 at -1200 on 31 December falls on 1 January 2000 in UTC. The image has a content
        // id but no file name, so it belongs to the HTML and is not an attachment.
        out.push_back(message(i, "Related " + std::to_string(i),
                              "Date: Mon, 31 Dec 1999 23:59:59 -1200\r\nIn-Reply-To: <m" + std::to_string(i - 1) +
                                  "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"r\"\r\n",
                              "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:logo>\r\n--r\r\nContent-Type: image/gif\r\n"
                              "Content-ID: <logo>\r\n\r\nGIF\r\n--r--\r\n"));
        break;
      default:
        // Spaces around the subject, a long value and a folded List-Unsubscribe, again without a
        // date.
        out.push_back(message(i, "  Spaces and a very long subject line " + std::string(200, 'x') + "  ",
                              "List-Unsubscribe: <mailto:u@x.org>,\r\n <https://x.org/u>\r\n", "Body\r\n"));
    }
  }
  return out;
}

// Takes a thousand messages the whole way: select, search, fetch, then parse each header and
// compare it with what varied_corpus wrote for that number. The steps share one session and depend
// on INBOX staying selected.
TEST(ImapHeadersDovecot, thousand_varied_messages_come_back_parsed) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  const int n = 1000;
  // The server is given this internal date in seconds; the fetched value is compared in
  // milliseconds further down.
  ASSERT_TRUE((*dv)->add_messages("INBOX", varied_corpus(n), 1709640000));  // 2024-03-05T12:00:00Z
  peers::AsyncRunner run;
  ImapSession s = must_open(run, **dv);
  ASSERT_TRUE(s.caps.condstore);
  auto sel = run(select_mailbox(s, "INBOX"));
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->exists, static_cast<std::uint32_t>(n));
  // In a fresh mailbox the thousand messages get UIDs 1 to 1000, so the next one is 1001. The loop
  // over UIDs below relies on that.
  EXPECT_EQ(sel->uid_next, static_cast<std::uint32_t>(n + 1));
  EXPECT_TRUE(sel->highest_modseq);
  EXPECT_GT(sel->uid_validity, 0u);

  // No start time means no window, so the search returns all messages.
  auto uids = run(search_since(s, std::nullopt));
  ASSERT_TRUE(uids) << uids.error();
  ASSERT_EQ(uids->size(), static_cast<std::size_t>(n));
  // The window is by day: the day of the internal date is in, the day after is not.
  auto same_day = run(search_since(s, 1709596800000));  // 2024-03-05T00:00:00Z
  ASSERT_TRUE(same_day);
  EXPECT_EQ(same_day->size(), static_cast<std::size_t>(n));
  // 1709683200000 is midnight UTC on 6 March, twelve hours after the internal date of the
  // messages.
  auto next_day = run(search_since(s, 1709683200000));
  ASSERT_TRUE(next_day);
  EXPECT_TRUE(next_day->empty());

  // Flags are set from outside the session and before the fetch, so the fetch has to report the
  // server's current state and not what was true at SELECT.
  ASSERT_TRUE((*dv)->doveadm({"flags", "add", "-u", (*dv)->user, "\\Seen \\Flagged", "mailbox", "INBOX", "uid", "2"}));
  auto headers = run(fetch_headers(s, *uids));
  ASSERT_TRUE(headers) << headers.error();
  ASSERT_EQ(headers->size(), static_cast<std::size_t>(n));
  // The map holds pointers into *headers, which must stay alive and unchanged while it is used.
  std::map<std::uint32_t, const FetchedHeader*> by_uid;
  for (const auto& h : *headers) by_uid[h.uid] = &h;
  // Equal sizes mean that no UID came back twice. It matters for the loop too, since by_uid[uid]
  // would insert a null pointer for a missing UID and the next step dereferences it.
  ASSERT_EQ(by_uid.size(), static_cast<std::size_t>(n));
  for (std::uint32_t uid = 1; uid <= static_cast<std::uint32_t>(n); ++uid) {
    const FetchedHeader& h = *by_uid[uid];
    // The header text is parsed here, after the fetch: FetchedHeader carries it raw along with the
    // facts the server reported.
    const ParsedHeaders p = parse_header_fields(h.header);
    // Dovecot numbers the files in its own order; the Message-ID names the message.
    ASSERT_TRUE(p.message_id);
    const int i = std::stoi(p.message_id->substr(1));
    SCOPED_TRACE(i);
    EXPECT_EQ(h.internal_date_ms, 1709640000000);
    // Present because the server offers CONDSTORE, which makes fetch_headers ask for MODSEQ.
    EXPECT_TRUE(h.modseq);
    EXPECT_GT(h.size, 0u);
    EXPECT_TRUE(h.labels.empty());
    EXPECT_EQ(p.message_id, "m" + std::to_string(i) + "@example.org");
    EXPECT_EQ(p.from_email, "sender" + std::to_string(i) + "@example.org");
    switch (i % 6) {
      case 0:
        // 10:00 UTC on 5 March, two hours before the internal date, so mixing up the two dates
        // would be noticed.
        EXPECT_EQ(p.date_ms, 1709632800000);
        EXPECT_TRUE(h.attachments.empty());
        break;
      case 1:
        EXPECT_EQ(p.subject, "Grüße " + std::to_string(i));
        ASSERT_EQ(h.attachments.size(), 1u);
        // The text is part 1 and the PDF part 2. Asserted for size first, because an empty list
        // can't be indexed.
        EXPECT_EQ(h.attachments[0].part_id, "2");
        EXPECT_EQ(h.attachments[0].filename, "r.pdf");
        break;
      case 2:
        EXPECT_FALSE(p.date_ms);
        ASSERT_EQ(h.attachments.size(), 1u);
        // The forwarded message has no name of its own and gets "message.eml". A single entry also
        // shows that the image inside it was not counted.
        EXPECT_EQ(h.attachments[0].filename, "message.eml");
        EXPECT_EQ(h.attachments[0].mime, "message/rfc822");
        break;
      case 3:
        // E9 in ISO-8859-1 is é, converted to UTF-8.
        EXPECT_EQ(p.subject, "Café " + std::to_string(i));
        EXPECT_TRUE(p.is_calendar);
        // A message that consists of a calendar part alone still offers it as a file, under the
        // name "invite.ics".
        ASSERT_EQ(h.attachments.size(), 1u);
        EXPECT_EQ(h.attachments[0].filename, "invite.ics");
        break;
      case 4:
        EXPECT_EQ(p.date_ms, 946727999000);  // 2000-01-01T11:59:59Z
        EXPECT_EQ(p.in_reply_to, "m" + std::to_string(i - 1) + "@example.org");
        EXPECT_TRUE(h.attachments.empty());
        break;
      default:
        // The spaces at both ends are gone, and all 200 letters of the long word are there.
        EXPECT_EQ(p.subject, "Spaces and a very long subject line " + std::string(200, 'x'));
        EXPECT_EQ(p.list_unsubscribe, "<mailto:u@x.org>, <https://x.org/u>");
    }
    // Chosen by UID and not by i, since doveadm flagged UID 2 whichever message the server stored
    // under that number.
    EXPECT_EQ(h.flags, uid == 2 ? (kFlagSeen | kFlagFlagged) : 0u);
  }
  // Asks about a mailbox other than the selected one, which STATUS can do without leaving INBOX.
  auto status = run(status_mailbox(s, "Sent"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->highest_modseq);
  // EXAMINE reads the same numbers without opening the mailbox for writing.
  auto examined = run(examine_mailbox(s, "INBOX"));
  ASSERT_TRUE(examined) << examined.error();
  EXPECT_EQ(examined->uid_validity, sel->uid_validity);
  EXPECT_EQ(examined->exists, static_cast<std::uint32_t>(n));
  // BODY.PEEK left the messages unread.
  auto again = run(fetch_headers(s, {1}));
  // Message 1 was fetched with the whole batch above; a plain BODY fetch would have set \Seen on
  // it.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].flags, 0u);
  run(logout(s));
}

TEST(ImapSelectDovecot, selection_with_and_without_condstore) {
  // The announced capabilities leave out CONDSTORE, so the same calls have to work without a
  // mod-sequence anywhere.
  auto plain = peers::Dovecot::start({.capabilities = "IMAP4rev1 IDLE UIDPLUS"});
  ASSERT_TRUE(plain) << plain.error();
  // The quotes and the backslash in this name must be escaped inside a quoted IMAP string. Both
  // STATUS and SELECT are tried on it below.
  ASSERT_TRUE((*plain)->doveadm({"mailbox", "create", "-u", (*plain)->user, "Odd \"Name\" \\ here"}));
  ASSERT_TRUE((*plain)->add_messages("INBOX", varied_corpus(3)));
  peers::AsyncRunner run;
  ImapSession s = must_open(run, **plain);
  EXPECT_FALSE(s.caps.condstore);
  auto sel = run(select_mailbox(s, "INBOX"));
  ASSERT_TRUE(sel) << sel.error();
  // The missing value is an empty optional and not 0, so later code can tell "not known" from a
  // real number.
  EXPECT_FALSE(sel->highest_modseq);
  EXPECT_EQ(sel->uid_next, 4u);
  EXPECT_EQ(sel->exists, 3u);
  // Unsorted and with UID 2 twice: the set sent is "1:3", so three answers come back and not four.
  auto headers = run(fetch_headers(s, {3, 1, 2, 2}));
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(headers->size(), 3u);
  EXPECT_FALSE((*headers)[0].modseq);
  // No UIDs is a success with an empty list. An empty set is not valid in a FETCH command, so
  // there is nothing to send.
  auto none = run(fetch_headers(s, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto status = run(status_mailbox(s, "INBOX"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->messages, 3u);
  EXPECT_EQ(status->uid_next, 4u);
  EXPECT_EQ(status->uid_validity, sel->uid_validity);
  // STATUS reports no mod-sequence either, in line with the SELECT above.
  EXPECT_FALSE(status->highest_modseq);
  auto odd_status = run(status_mailbox(s, "Odd \"Name\" \\ here"));
  ASSERT_TRUE(odd_status) << odd_status.error();
  EXPECT_EQ(odd_status->messages, 0u);

  auto odd = run(select_mailbox(s, "Odd \"Name\" \\ here"));
  ASSERT_TRUE(odd) << odd.error();
  // An odd name selects like any other, and the new mailbox is empty.
  EXPECT_EQ(odd->exists, 0u);
  auto missing = run(select_mailbox(s, "Nope"));
  // A refusal by the server comes back as an error value. The prefix tells a NO answer apart from
  // other failures; the text after it is the server's own and is not compared.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("imap:no response: ")) << missing.error();
  // A line break inside the name would end the command early and make the server read the rest as
  // a second one. The argument is refused before anything is sent, so the session stays in step.
  auto injected = run(select_mailbox(s, "INBOX\r\nA9 DELETE INBOX"));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "imap:validate: line break or NUL in a string argument");
  // The session is still usable after a refused and an unsent command.
  EXPECT_TRUE(run(select_mailbox(s, "INBOX")));
}

TEST(ImapGmailScripted, labels_message_ids_and_folders) {
  // The script runs in order, a pattern to expect or a line to send. The raw literal keeps its
  // backslashes for the JSON reader, which turns "\\S" into \S and "\r\n" into a line break.
  // Literal lengths count octets and must be kept right when the text changes: "Reisen &ANw-ber"
  // is 15, and "Subject: Hi there" with two line breaks is 21.
  const std::string script = R"JSON([{"send": "* OK Gimap ready"}, {"expect": "\\S+ LOGIN \"u@gmail.com\" \"pw\""},
      {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"},
      {"send": "* CAPABILITY IMAP4rev1 IDLE X-GM-EXT-1 XLIST CONDSTORE UIDPLUS MOVE"}, {"send": "{tag} OK"},
      {"expect": "\\S+ LIST \"\" \\*"},
      {"send": "* LIST (\\HasNoChildren) \"/\" \"INBOX\""},
      {"send": "* LIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\""},
      {"send": "* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\""},
      {"send": "* LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\""},
      {"send": "* LIST (\\HasNoChildren \\Trash) \"/\" \"[Gmail]/Bin\""},
      {"send": "* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\""},
      {"send": "* LIST (\\HasNoChildren) \"/\" {15}\r\nReisen &ANw-ber"},
      {"send": "{tag} OK Success"},
      {"expect": "\\S+ SELECT \"\\[Gmail\\]/All Mail\" \\(CONDSTORE\\)"},
      {"send": "* FLAGS (\\Answered \\Flagged \\Draft \\Deleted \\Seen $NotPhishing $Phishing)"},
      {"send": "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Draft \\Deleted \\Seen \\*)] Flags permitted."},
      {"send": "* OK [UIDVALIDITY 11] UIDs valid."}, {"send": "* 3 EXISTS"}, {"send": "* 0 RECENT"},
      {"send": "* OK [UIDNEXT 120] Predicted next UID."}, {"send": "* OK [HIGHESTMODSEQ 9876543]"},
      {"send": "{tag} OK [READ-WRITE] [Gmail]/All Mail selected. (Success)"},
      {"expect": "\\S+ UID FETCH 101:102,110 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK\\[HEADER\\] MODSEQ X-GM-MSGID X-GM-LABELS\\)"},
      {"send": "* 1 FETCH (X-GM-MSGID 1278455344230334865 X-GM-LABELS (\\Inbox \\Important \"Reisen &ANw-ber\") UID 101 MODSEQ (9000) FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL) BODY[HEADER] {21}\r\nSubject: Hi there\r\n\r\n)"},
      {"send": "* 2 FETCH (X-GM-MSGID 1278455344230334866 X-GM-LABELS () UID 102 MODSEQ (9001) FLAGS () INTERNALDATE \" 6-Mar-2024 10:00:00 +0000\" RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL) BODY[HEADER] NIL)"},
      {"send": "* 2 FETCH (FLAGS (\\Seen))"},
      {"send": "* 3 FETCH (X-GM-MSGID 18446744073709551615 X-GM-LABELS (\\Sent) UID 110 MODSEQ (9002) FLAGS (\\Answered) INTERNALDATE \"07-Mar-2024 10:00:00 +0000\" RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL) BODY[HEADER] \"Subject: q\")"},
      {"send": "{tag} OK Success"}])JSON";
  auto server = peers::ScriptedImap::start(script);
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  // The address and password have to match the LOGIN pattern in the script, or its first expected
  // command is not met.
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@gmail.com", "pw"}, quick()));
  ASSERT_TRUE(s) << s.error();
  // Read from the X-GM-EXT-1 capability. It decides that folders are reached through labels and
  // that the Gmail items are fetched.
  ASSERT_TRUE(s->caps.gmail_ext);

  auto folders = run(list_folders(*s));
  ASSERT_TRUE(folders) << folders.error();
  std::vector<SyncFolder> sync;
  for (const auto& r : assign_folder_roles(*folders)) sync.push_back(make_sync_folder("acc", r, s->caps.gmail_ext));
  ASSERT_EQ(sync.size(), 6u);  // [Gmail] itself can't be selected
  auto map = gmail_label_map(sync);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->all_mail_id, "acc|[Gmail]/All Mail");
  // The keys come from the raw path, lowercased and still encoded, because the FETCH answers name
  // the label in that same form. Bin, Spam and All Mail have no key: they are synced directly.
  EXPECT_EQ(map->labels, (std::map<std::string, std::string>{{"\\inbox", "acc|INBOX"},
                                                             {"\\sent", "acc|[Gmail]/Sent Mail"},
                                                             {"reisen &anw-ber", "acc|Reisen &ANw-ber"}}));

  // The script expects the CONDSTORE parameter on this SELECT, which is sent because the server
  // announced the extension.
  auto sel = run(select_mailbox(*s, "[Gmail]/All Mail"));
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->uid_validity, 11u);
  EXPECT_EQ(sel->uid_next, 120u);
  EXPECT_EQ(sel->highest_modseq, 9876543u);
  EXPECT_EQ(sel->exists, 3u);

  // The UIDs are given in descending order, but the script expects the set "101:102,110". The
  // results follow the server's answers, so index 0 is UID 101.
  auto headers = run(fetch_headers(*s, {110, 102, 101}));
  ASSERT_TRUE(headers) << headers.error();
  ASSERT_EQ(headers->size(), 3u);  // the flag update without UID is not an answer
  const FetchedHeader& a = (*headers)[0];
  EXPECT_EQ(a.uid, 101u);
  EXPECT_EQ(a.gm_msgid, 1278455344230334865u);
  // System labels keep their backslash and letter case here; matching them to the lowercase keys
  // of the label map is a separate step.
  EXPECT_EQ(a.labels, (std::vector<std::string>{"\\Inbox", "\\Important", "Reisen &ANw-ber"}));
  EXPECT_EQ(a.modseq, 9000u);
  EXPECT_EQ(a.flags, kFlagSeen);
  EXPECT_EQ(parse_header_fields(a.header).subject, "Hi there");
  // A NIL header becomes an empty string, and the message is still delivered with its other facts.
  EXPECT_EQ((*headers)[1].header, "");
  EXPECT_EQ((*headers)[1].internal_date_ms, 1709719200000);
  // The largest unsigned 64-bit number: a signed type could not hold it, and a double would round
  // it.
  EXPECT_EQ((*headers)[2].gm_msgid, 18446744073709551615u);
  EXPECT_EQ((*headers)[2].labels, (std::vector<std::string>{"\\Sent"}));
}

TEST(ImapHeadersScripted, one_unreadable_answer_costs_only_its_own_message) {
  // Answer 2 does not parse at all (asked for again without its structure); answer 3
  // has one unreadable item (stored with the rest). The batch and the session go on.
  const std::string script = R"JSON([{"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"},
      {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1 CONDSTORE"}, {"send": "{tag} OK"},
      {"expect": "\\S+ UID FETCH 1:3 .*"},
      {"send": "* 1 FETCH (UID 1 FLAGS (\\Seen) RFC822.SIZE 10 BODY[HEADER] {14}\r\nSubject: one\r\n)"},
      {"send": "* 2 FETCH (UID 2 FLAGS (\\Seen) BODYSTRUCTURE (\"text\" \"plain) RFC822.SIZE 10)"},
      {"send": "* 3 FETCH (UID 3 MODSEQ (not-a-number) FLAGS (\\Flagged) BODY[HEADER] {16}\r\nSubject: three\r\n)"},
      {"send": "{tag} OK done"},
      {"expect": "\\S+ UID FETCH 2 .*"},
      {"send": "* 2 FETCH (UID 2 FLAGS (\\Seen) RFC822.SIZE 10 BODY[HEADER] {14}\r\nSubject: two\r\n)"},
      {"send": "{tag} OK done"},
      {"expect": "\\S+ NOOP"}, {"send": "{tag} OK still here"}])JSON";
  // The script's second FETCH names UID 2 alone, so asking again for UID 3, or for the whole
  // batch, would not match it.
  auto server = peers::ScriptedImap::start(script);
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, quick()));
  ASSERT_TRUE(s) << s.error();
  auto headers = run(fetch_headers(*s, {1, 2, 3}));
  ASSERT_TRUE(headers) << headers.error();
  // The unreadable answer is asked for again without its structure, so all three arrive.
  ASSERT_EQ(headers->size(), 3u);
  // Looked up by UID because UID 2 arrives in a second round and its place in the list is not part
  // of the test.
  std::map<std::uint32_t, const FetchedHeader*> by_uid;
  for (const auto& h : *headers) by_uid[h.uid] = &h;
  ASSERT_EQ(by_uid.size(), 3u);
  EXPECT_EQ(parse_header_fields(by_uid[1]->header).subject, "one");
  EXPECT_EQ(parse_header_fields(by_uid[2]->header).subject, "two");
  EXPECT_EQ(by_uid[3]->flags, kFlagFlagged);
  // The MODSEQ that is not a number is left unset, while the flags before the header and the
  // header itself are kept.
  EXPECT_FALSE(by_uid[3]->modseq);
  EXPECT_EQ(parse_header_fields(by_uid[3]->header).subject, "three");
  // The NOOP needs its own tagged answer, so bytes left over from the broken line or a reply not
  // yet read would show up here.
  auto noop = run(run_command(*s, imap::Command("NOOP")));
  EXPECT_TRUE(noop) << "the session is still in step";
}

// A message whose answer can't be read even with its header cut short is kept back, never stored
// without its header (no Message-ID, subject or sender, for good): it is answered as withheld, to be
// asked for again, and the batch goes on.
TEST(ImapHeadersScripted, a_message_unreadable_with_less_is_kept_back) {
  // Without CONDSTORE the first request carries no MODSEQ. The second asks for UIDs 2 and 3
  // together, drops BODYSTRUCTURE and limits the header to its first 1048576 octets, 1 MiB.
  // Neither answer to it brings a readable header: one has none, the other breaks off inside a
  // quoted string.
  const std::string script = R"JSON([{"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"},
      {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1"}, {"send": "{tag} OK"},
      {"expect": "\\S+ UID FETCH 1:3 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK\\[HEADER\\]\\)"},
      {"send": "* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {14}\r\nSubject: one\r\n)"},
      {"send": "* 2 FETCH (UID 2 BODYSTRUCTURE (\"text\" \"plain)"},
      {"send": "* 3 FETCH (UID 3 BODYSTRUCTURE (\"text\" \"plain)"},
      {"send": "{tag} OK done"},
      {"expect": "\\S+ UID FETCH 2:3 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK\\[HEADER\\]<0.1048576>\\)"},
      {"send": "* 2 FETCH (UID 2 FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" RFC822.SIZE 99)"},
      {"send": "* 3 FETCH (UID 3 BODY[HEADER]<0> \"Subject: cut)"},
      {"send": "{tag} OK done"},
      {"expect": "\\S+ NOOP"}, {"send": "{tag} OK still here"}])JSON";
  auto server = peers::ScriptedImap::start(script);
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, quick()));
  ASSERT_TRUE(s) << s.error();
  std::vector<FetchedHeader> got;
  // Receives each message as it is completed and moves it into got, which has to outlive the fetch
  // because it is captured by reference.
  const std::function<void(FetchedHeader&&)> take = [&](FetchedHeader&& h) { got.push_back(std::move(h)); };
  auto fetched = run(fetch_headers_each(*s, {1, 2, 3}, take));
  ASSERT_TRUE(fetched) << imap_error_text(fetched.error());
  // Message 1 was readable in the first round and is delivered once; the second round must not
  // hand over anything half filled. Asserted because got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].uid, 1u);
  // UID 2 answered its facts alone, UID 3 not at all: both are kept back.
  EXPECT_EQ(fetched->withheld, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(run(run_command(*s, imap::Command("NOOP")))) << "the session is still in step";
}

}  // namespace
}  // namespace tevra

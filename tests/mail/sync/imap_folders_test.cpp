/*
 * Checks the decisions made between listing an account's folders and syncing them, without a
 * server. Listed folders get roles from their attributes or names, become SyncFolder entries, and
 * on Gmail yield a map from labels to mailbox ids. The smaller helpers follow: modified UTF-7
 * names, the date used for searching, and the cursor kept per mailbox. Results are mostly compared
 * as text so that one string shows path, role and where the role came from.
 */
#include <gtest/gtest.h>

#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"

namespace tevra {
namespace {

ImapFolder folder(std::string path, std::vector<std::string> attrs = {}, std::optional<std::string> delim = "/") {
  ImapFolder f{std::move(path), std::move(attrs), std::move(delim), {}};
  // A path that does not decode is shown as it is, so display_name is filled either way.
  f.display_name = decode_modified_utf7(f.path).value_or(f.path);
  return f;
}

std::string roles(const std::vector<RoledFolder>& folders) {
  std::string out;
  for (const auto& r : folders) {
    if (!out.empty()) out += ", ";
    // "@attr" marks a role that came from an attribute; a name match and a custom folder without
    // one carry no mark.
    out += r.folder.path + "=" + std::string(mailbox_role_name(r.role)) +
           (r.role_source == RoleSource::attribute ? "@attr" : "");
  }
  return out;
}

TEST(FolderRoles, single_folders_by_attribute_and_name) {
  struct Case {
    ImapFolder f;
    const char* want;
  };
  // INBOX is the inbox in any letter case, even against a \Sent attribute. Names are matched at
  // the top level or directly below INBOX, [Gmail] or [Google Mail], so "INBOX/Old/Trash" stays
  // custom. With no delimiter the path is one name, so "INBOX/Sent" matches nothing. ASCII letters
  // match in any case but Ü does not match ü, which makes "ENTW&ANw-RFE" custom.
  const Case cases[] = {
      {folder("Inbox", {"\\Sent"}), "Inbox=inbox@attr"},
      {folder("INBOX"), "INBOX=inbox@attr"},
      {folder("Stuff", {"\\HasNoChildren", "\\JUNK"}), "Stuff=spam@attr"},
      {folder("[Gmail]/Alle", {"\\AllMail"}), "[Gmail]/Alle=all@attr"},
      {folder("[Gmail]/Sent Mail"), "[Gmail]/Sent Mail=sent"},
      {folder("[Google Mail]/Bin"), "[Google Mail]/Bin=trash"},
      {folder("INBOX/Junk"), "INBOX/Junk=spam"},
      {folder("Archive/2019"), "Archive/2019=custom"},
      {folder("INBOX/Old/Trash"), "INBOX/Old/Trash=custom"},
      {folder("INBOX.Drafts", {}, "."), "INBOX.Drafts=drafts"},
      {folder("Sent Items", {}, std::nullopt), "Sent Items=sent"},
      {folder("INBOX/Sent", {}, std::nullopt), "INBOX/Sent=custom"},
      {folder("INBOX/", {}), "INBOX/=custom"},
      {folder("Entw&APw-rfe"), "Entw&APw-rfe=drafts"},
      {folder("ENTW&ANw-RFE"), "ENTW&ANw-RFE=custom"},
      {folder("Envoy&AOk-s"), "Envoy&AOk-s=sent"},
      {folder("Junk E-mail"), "Junk E-mail=spam"},
      {folder("Deleted Messages"), "Deleted Messages=trash"},
      {folder("All Mail"), "All Mail=all"},
      {folder("Ab"), "Ab=custom"},
  };
  // Each folder is assigned alone, so the limit of one folder per role can't affect the result.
  for (const Case& c : cases) EXPECT_EQ(roles(assign_folder_roles({c.f})), c.want) << c.f.path;
}

TEST(FolderRoles, one_folder_per_role_attributes_first) {
  const std::vector<ImapFolder> listed = {
      folder("Sent"),                        // a name match, listed first
      folder("Outbox", {"\\Sent"}),          // the attribute wins
      folder("Gone", {"\\NoSelect"}),        // dropped, any letter case
      folder("Other Sent", {"\\Sent"}),      // second attribute: custom
      folder("Missing", {"\\NonExistent"}),  // dropped
      folder("Trash"),
      folder("Papierkorb"),                  // second name match: custom
  };
  // Listed order is kept. "Other Sent" loses the role yet keeps the attribute mark.
  EXPECT_EQ(roles(assign_folder_roles(listed)),
            "Sent=custom, Outbox=sent@attr, Other Sent=custom@attr, Trash=trash, Papierkorb=custom");
}

TEST(FolderRoles, gmail_label_map_keys) {
  // None of these is dropped, so the indexes used below match the listed order.
  const std::vector<ImapFolder> listed = {
      folder("INBOX"), folder("[Gmail]/All Mail", {"\\All"}), folder("[Gmail]/Sent Mail", {"\\Sent"}),
      folder("[Gmail]/Drafts", {"\\Drafts"}), folder("[Gmail]/Trash", {"\\Trash"}), folder("Reisen/ÜBER"),
  };
  std::vector<SyncFolder> sync;
  for (const auto& r : assign_folder_roles(listed)) sync.push_back(make_sync_folder("acc", r, true));
  EXPECT_TRUE(sync[0].live);
  EXPECT_FALSE(sync[0].direct);
  EXPECT_TRUE(sync[1].direct);
  EXPECT_TRUE(sync[4].direct);
  auto map = gmail_label_map(sync);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->all_mail_id, "acc|[Gmail]/All Mail");
  // Keys are lowercased, including Ü, and the drafts folder answers to "\draft" without an s.
  // Direct folders such as Trash are not reached through labels and have no key.
  EXPECT_EQ(map->labels, (std::map<std::string, std::string>{{"\\inbox", "acc|INBOX"},
                                                             {"\\sent", "acc|[Gmail]/Sent Mail"},
                                                             {"\\draft", "acc|[Gmail]/Drafts"},
                                                             {"reisen/über", "acc|Reisen/ÜBER"}}));
  EXPECT_EQ(label_mailbox_ids(*map).size(), 4u);
  // Without a folder of role all there is no map; without the Gmail extension every folder is direct.
  sync.erase(sync.begin() + 1);
  EXPECT_FALSE(gmail_label_map(sync));
  EXPECT_TRUE(make_sync_folder("acc", assign_folder_roles({folder("INBOX")})[0], false).direct);
}

TEST(ModifiedUtf7, decodes_and_rejects) {
  // "APw" is Base64 for the UTF-16 unit 00FC, the letter ü.
  EXPECT_EQ(decode_modified_utf7("Entw&APw-rfe"), "Entwürfe");
  // "&-" is the escape for the ampersand itself.
  EXPECT_EQ(decode_modified_utf7("A&-B"), "A&B");
  EXPECT_EQ(decode_modified_utf7("&ZeVnLIqe-"), "日本語");
  // The units D83D and DE00 combine into U+1F600; the first of them alone is rejected below.
  EXPECT_EQ(decode_modified_utf7("&2D3eAA-"), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(decode_modified_utf7("Entwürfe"), "Entwürfe");           // already UTF-8
  EXPECT_FALSE(decode_modified_utf7("&APw"));                         // no end
  EXPECT_FALSE(decode_modified_utf7("&A*w-"));                        // not base64
  EXPECT_FALSE(decode_modified_utf7("&2D0-"));                        // lone surrogate
}

TEST(SearchDate, utc_calendar_day_of_the_window_start) {
  EXPECT_EQ(imap_search_date(1709769600000), "07-Mar-2024");  // 2024-03-07T00:00:00Z
  EXPECT_EQ(imap_search_date(1709769599000), "06-Mar-2024");  // one second earlier
  EXPECT_EQ(imap_search_date(0), "01-Jan-1970");
  // One millisecond before the epoch belongs to the day before, so the division has to round down
  // and not toward zero.
  EXPECT_EQ(imap_search_date(-1), "31-Dec-1969");
  // A time too large for a calendar date falls back to the epoch day.
  EXPECT_EQ(imap_search_date(INT64_MAX), "01-Jan-1970");
}

TEST(MailboxCursor, after_select_and_reset) {
  // UIDNEXT and the mod-sequence are missing here, and the cursor must leave them unset rather
  // than store zero.
  SelectInfo s{.highest_modseq = std::nullopt, .uid_next = std::nullopt, .uid_validity = 9, .exists = 3};
  MailboxCursor c = cursor_after_select(s, 40, true);
  EXPECT_EQ(c.uidvalidity, 9);
  EXPECT_FALSE(c.uidnext);
  EXPECT_FALSE(c.highestmodseq);
  EXPECT_EQ(c.floor_uid, 40);
  EXPECT_EQ(c.backfill_state, "pending");
  EXPECT_FALSE(uidvalidity_changed(c, s));
  s.uid_validity = 10;
  EXPECT_TRUE(uidvalidity_changed(c, s));
  // Without a stored cursor there is nothing to compare, so a first sync does not count as a
  // change.
  EXPECT_FALSE(uidvalidity_changed(std::nullopt, s));
  const MailboxCursor r = cursor_after_reset(10);
  EXPECT_EQ(r.uidvalidity, 10);
  // Old UIDs mean nothing under a new UIDVALIDITY, so a reset keeps that number alone.
  EXPECT_FALSE(r.floor_uid || r.backfill_state || r.uidnext);
}

}  // namespace
}  // namespace tevra

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mail/bodies/body_store.h"
#include "mail/bodies/fetch.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kDay = 86'400'000;

TEST(PlanFetch, PriorityAgeAndSizeChooseTheSection) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::uint8_t priority;
    std::int64_t age_ms;
    std::int64_t size;
    BodyState stored;
    std::optional<FetchPlan> want;
  } cases[] = {
      {"old low priority", 3, 90 * kDay + 1, 1000, BodyState::None,
       FetchPlan{BodyState::TextOnly, FetchSection::partial(32768)}},
      {"exactly 90 days", 3, 90 * kDay, 1000, BodyState::None, FetchPlan{BodyState::Full, FetchSection::full()}},
      {"visible but old", 1, 5 * 365 * kDay, 1'000'000, BodyState::None,
       FetchPlan{BodyState::Full, FetchSection::full()}},
      {"priority 4 new", 4, 0, 10, BodyState::None, FetchPlan{BodyState::TextOnly, FetchSection::partial(32768)}},
      {"2 MiB", 0, 0, 2'097'152, BodyState::None, FetchPlan{BodyState::Full, FetchSection::full()}},
      {"over 2 MiB", 0, 0, 2'097'153, BodyState::None, FetchPlan{BodyState::Full, FetchSection::partial(2097152)}},
      {"unknown size", 0, 0, 0, BodyState::Evicted, FetchPlan{BodyState::Full, FetchSection::full()}},
      {"text only upgraded", 0, 0, 10, BodyState::TextOnly, FetchPlan{BodyState::Full, FetchSection::full()}},
      {"text only stays", 4, 0, 10, BodyState::TextOnly, std::nullopt},
      {"full stays", 0, 0, 10, BodyState::Full, std::nullopt},
      // The beginning of a large message is all a body fetch takes of it: not fetched again.
      {"partial stays", 0, 0, 50'000'000, BodyState::Partial, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchTarget t;
    t.date_ms = now - c.age_ms;
    t.size = c.size;
    t.body_state = c.stored;
    const auto got = plan_fetch(t, c.priority, now);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->target, c.want->target);
      EXPECT_EQ(got->section, c.want->section);
    }
  }
}

TEST(PlanFetch, AFullPlanWhoseTextCameBackCutStoresPartial) {
  const FetchPlan big{BodyState::Full, FetchSection::partial(2097152)};
  const FetchPlan small{BodyState::Full, FetchSection::full()};
  const FetchPlan excerpt{BodyState::TextOnly, FetchSection::partial(32768)};
  struct Case {
    const FetchPlan& plan;
    bool cut;
    BodyState stored;
  } cases[] = {
      {big, true, BodyState::Partial},   {big, false, BodyState::Full},
      {small, false, BodyState::Full},   {excerpt, true, BodyState::TextOnly},
      {excerpt, false, BodyState::TextOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_state(c.plan, c.cut), c.stored) << c.plan.section.limit << " " << c.cut;
  EXPECT_EQ(parse_body_state("partial"), BodyState::Partial);
  EXPECT_EQ(body_state_text(BodyState::Partial), "partial");
}

TEST(BodyHelpers, CutsNamesAndCommandTexts) {
  std::string text(32767, 'a');
  text += "\xc3\xa9";  // bytes 32767 and 32768: the cut falls inside this character
  text += std::string(40000 - text.size(), 'b');
  const std::string cut = cut_text_only(text);
  EXPECT_EQ(cut.size(), 32767u);
  EXPECT_EQ(cut_text_only("short"), "short");

  EXPECT_EQ(account_files_dir("/s", "a.b+c").filename(), "a%2eb%2bc");
  EXPECT_EQ(account_files_dir("/s", "\xc3\xa9-_Z9").filename(), "%c3%a9-_Z9");
  EXPECT_EQ(account_files_dir("/s", "x"), fs::path("/s/files/x"));

  EXPECT_EQ(fetch_items(FetchSection::partial(32768)), "(BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.32768>)");
  EXPECT_EQ(fetch_items(FetchSection::part("1.2")), "(BODY.PEEK[1.2.MIME] BODY.PEEK[1.2])");

  EXPECT_EQ(parse_body_state("text_only"), BodyState::TextOnly);
  EXPECT_EQ(parse_body_state("FULL"), std::nullopt);
  EXPECT_EQ(fetch_error_text(FetchError::offline("x")), "unavailable offline: x");
  EXPECT_EQ(fetch_error_text(FetchError::not_found()), "message not found");
  EXPECT_EQ(fetch_error_text(FetchError::not_sent("uid 7 not on server")),
            "not sent by the server: uid 7 not on server");
  EXPECT_TRUE(is_not_sent_text(fetch_error_text(FetchError::not_sent("x"))));
  EXPECT_FALSE(is_not_sent_text(fetch_error_text(FetchError::offline("not sent by the server: x"))));
}

TEST(LoadFetchTarget, PrefersAllMailThenInbox) {
  test::MailFixture fx;
  fx.account("acc");
  const auto custom = fx.mailbox("acc", "Custom", "");
  const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
  const auto all = fx.mailbox("acc", "[Gmail]/All Mail", "all");
  const auto both = fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox, all}});
  const auto custom_and_inbox = fx.message({.account = "acc", .thread = "t2", .mailboxes = {custom, inbox}});
  auto a = load_fetch_target(fx.store(), both);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->mailbox_path, "[Gmail]/All Mail");
  auto b = load_fetch_target(fx.store(), custom_and_inbox);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->mailbox_path, "INBOX");
  auto none = load_fetch_target(fx.store(), 9999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(StoreFetchedBody, WritesBodyStateAndIndexOrNothingWhenGone) {
  test::MailFixture fx;
  fx.account("acc");
  const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
  const auto id = fx.message({.account = "acc", .thread = "t", .mailboxes = {inbox}, .subject = "Quarterly"});
  auto t = load_fetch_target(fx.store(), id);
  ASSERT_TRUE(t && *t);
  mime::ParsedBody parsed;
  parsed.html = "<p>hi</p>";
  parsed.text = "zebracorn text";
  parsed.quote_offset = 3;
  parsed.tracker_count = 2;

  // Text only: no html, no quote offset.
  ASSERT_TRUE(store_fetched_body(fx.store(), **t, BodyState::TextOnly, parsed, 42));
  EXPECT_EQ(fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(id)), "text_only");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM bodies WHERE html IS NULL AND quote_offset IS NULL AND bytes = 14 "
                      "AND tracker_count = 2 AND last_access_ms = 42"),
            1);
  ASSERT_TRUE(store_fetched_body(fx.store(), **t, BodyState::Full, parsed, 43));
  EXPECT_EQ(fx.scalar("SELECT bytes + quote_offset FROM bodies"), 9 + 14 + 3);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebracorn'"), 1);

  // Less of the body, answered late (a prefetch of the text alone after the whole was stored), leaves
  // the whole in place; the whole again replaces it.
  ASSERT_TRUE(store_fetched_body(fx.store(), **t, BodyState::TextOnly, parsed, 50));
  ASSERT_TRUE(store_fetched_body(fx.store(), **t, BodyState::Partial, parsed, 51));
  EXPECT_EQ(fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(id)), "full");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM bodies WHERE html = '<p>hi</p>' AND last_access_ms = 43"), 1);
  ASSERT_TRUE(store_fetched_body(fx.store(), **t, BodyState::Full, parsed, 52));
  EXPECT_EQ(fx.scalar("SELECT last_access_ms FROM bodies"), 52);

  // The row vanished while the server answered: nothing is written.
  fx.exec("DELETE FROM messages WHERE id = " + std::to_string(id));
  ASSERT_TRUE(store_fetched_body(fx.store(), **t, BodyState::Full, parsed, 44));
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM bodies"), 0);
}

// A message the header sync stored without parts (its structure was more than the header fetch
// reads) lists the parts its body holds once the body is stored; one that has parts keeps them and
// gains the part the nesting bound cut.
TEST(StoreFetchedBody, AMessageWithoutPartsListsThePartsItsBodyHolds) {
  test::MailFixture fx;
  fx.account("acc");
  const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
  const auto bare = fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox}});
  const auto listed = fx.message({.account = "acc", .thread = "t2", .mailboxes = {inbox}});
  fx.attachment(listed, "from-structure.pdf");
  fx.exec("UPDATE attachments SET part_id = '2' WHERE message_id = " + std::to_string(listed));
  const auto excerpt = fx.message({.account = "acc", .thread = "t3", .mailboxes = {inbox}});
  mime::ParsedBody parsed;
  parsed.text = "the text";
  parsed.attachments = {
      {"report.pdf", "application/pdf", "%PDF", std::nullopt, false, "2", true},
      {"attachment.png", "image/png", "PNG", std::string("logo"), true, "3", false},  // inline, no name
      {"attachment.octet-stream", "application/octet-stream", "cut", std::nullopt, false, "", true},
  };
  for (const auto id : {bare, listed, excerpt}) {
    auto t = load_fetch_target(fx.store(), id);
    ASSERT_TRUE(t && *t);
    ASSERT_TRUE(store_fetched_body(fx.store(), **t, id == excerpt ? BodyState::TextOnly : BodyState::Full, parsed, 1));
    ASSERT_TRUE(store_parsed_attachments(fx.store(), id, parsed.attachments));
  }
  const auto rows = [&](std::int64_t id) {
    return fx.scalar_text("SELECT group_concat(part_id || ':' || filename || ':' || mime || ':' || size || ':' || "
                          "(blob_hash IS NOT NULL), ' ') FROM (SELECT * FROM attachments WHERE message_id = " +
                          std::to_string(id) + " ORDER BY id)");
  };
  EXPECT_EQ(rows(bare), "2:report.pdf:application/pdf:4:1 :attachment.octet-stream:application/octet-stream:3:1");
  EXPECT_EQ(fx.scalar("SELECT has_attachments FROM messages WHERE id = " + std::to_string(bare)), 1);
  EXPECT_EQ(fx.scalar("SELECT has_attachments FROM thread_views WHERE thread_id = 't1'"), 1);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'report'"), 1);
  // The structure's rows stay; the cut part, which no structure shows, is added once.
  EXPECT_EQ(rows(listed), "2:from-structure.pdf:application/octet-stream:0:0 "
                          ":attachment.octet-stream:application/octet-stream:3:1");
  auto again = load_fetch_target(fx.store(), listed);
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE(store_fetched_body(fx.store(), **again, BodyState::Full, parsed, 2));
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM attachments WHERE message_id = " + std::to_string(listed)), 2);
  EXPECT_EQ(rows(excerpt), "");
}

TEST(StoreAttachments, MatchesSlotsOnceAndSharesIdenticalBytes) {
  test::MailFixture fx;
  fx.account("a.b");
  const auto inbox = fx.mailbox("a.b", "INBOX", "inbox");
  const auto id = fx.message({.account = "a.b", .thread = "t", .mailboxes = {inbox}});
  const auto first = fx.attachment(id, "same.txt");
  const auto second = fx.attachment(id, "same.txt");
  const auto logo = fx.attachment(id, "whatever.png");
  fx.exec("UPDATE attachments SET content_id = '<logo1>' WHERE id = " + std::to_string(logo));
  const auto copy = fx.attachment(id, "copy.txt");
  std::vector<mime::ParsedAttachment> parsed = {
      {"same.txt", "text/plain", "one", std::nullopt, false},
      {"same.txt", "text/plain", "two", std::nullopt, false},
      {"image.png", "image/png", "PNG", std::string("logo1"), true},
      {"copy.txt", "text/plain", "one", std::nullopt, false},
      {"unmatched.bin", "application/octet-stream", "zzz", std::nullopt, false},
  };
  ASSERT_TRUE(store_parsed_attachments(fx.store(), id, parsed));
  auto path_of = [&](std::int64_t a) {
    auto p = local_blob_path(fx.store(), a);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : fs::path();
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(path_of(first)), "one");
  EXPECT_EQ(read(path_of(second)), "two");
  EXPECT_EQ(read(path_of(logo)), "PNG");
  EXPECT_EQ(path_of(copy), path_of(first));  // one file per content
  EXPECT_EQ(path_of(first).parent_path().filename(), "a%2eb");
  EXPECT_EQ(path_of(first).filename(), sha256_hex("one"));
  EXPECT_EQ(fx.scalar("SELECT stored_bytes FROM attachments WHERE id = " + std::to_string(second)), 3);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(path_of(first).parent_path())) {
    EXPECT_EQ(e.path().extension(), "");  // no temporary file left behind
    ++files;
  }
  EXPECT_EQ(files, 3u);

  // A hash that is not of the program's own form is never turned into a path.
  fx.exec("UPDATE attachments SET blob_hash = '../../etc/passwd' WHERE id = " + std::to_string(first));
  auto bad = local_blob_path(fx.store(), first);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

TEST(StoreAttachments, FilesArePrivateAndServedOnlyWhenWhole) {
  test::MailFixture fx;
  fx.account("acc");
  const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
  const auto id = fx.message({.account = "acc", .thread = "t", .mailboxes = {inbox}});
  const auto att = fx.attachment(id, "f.bin");
  fx.exec("UPDATE attachments SET size = 16 WHERE id = " + std::to_string(att));
  // A folder left readable by others is made private on the next write.
  fs::create_directories(fx.folder() / "files");
  fs::permissions(fx.folder() / "files", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  const ::mode_t old_mask = ::umask(022);
  const std::string bytes = "0123456789ab";
  auto stored = store_attachment_blob(fx.store(), att, bytes);
  ::umask(old_mask);
  ASSERT_TRUE(stored) << stored.error().text();
  auto path = served_blob_path(fx.store(), att);
  ASSERT_TRUE(path && *path);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(**path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode((*path)->parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(fx.folder() / "files"), fs::perms::owner_all);

  // A file cut short (or grown) behind the program's back is not served.
  fs::resize_file(**path, 5);
  auto cut = served_blob_path(fx.store(), att);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  // Storing the same bytes again mends the file instead of keeping the short one.
  ASSERT_TRUE(store_attachment_blob(fx.store(), att, bytes));
  EXPECT_EQ(fs::file_size(**path), bytes.size());
  auto mended = served_blob_path(fx.store(), att);
  ASSERT_TRUE(mended && *mended);

  // Bytes too few to be the whole part the server listed: the beginning of it, never served.
  fx.exec("UPDATE attachments SET size = 57395742 WHERE id = " + std::to_string(att));
  auto prefix = served_blob_path(fx.store(), att);
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(*prefix);
  struct Size {
    std::int64_t stored, part;
    bool plausible;
  } sizes[] = {
      {41943040, 57395742, true},   // base64 with line breaks
      {1532388, 57395742, false},   // the first 2 MiB of such a message
      {10, 0, true},                // size unknown
      {100, 330, true},             // quoted-printable at its densest
      {0, 0, true},
  };
  for (const auto& c : sizes) EXPECT_EQ(plausible_blob_size(c.stored, c.part), c.plausible) << c.stored << "/" << c.part;
}

TEST(StoreAttachments, ErasedStoreFolderIsReportedAndNothingWritten) {
  test::MailFixture fx;
  fx.account("acc");
  const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
  const auto id = fx.message({.account = "acc", .thread = "t", .mailboxes = {inbox}});
  const auto att = fx.attachment(id, "f.txt");
  const fs::path folder = fx.folder();
  // The database files stay open; only the folder's entry disappears.
  const fs::path moved = folder.string() + ".moved";
  fs::rename(folder, moved);
  auto r = store_attachment_blob(fx.store(), att, "bytes");
  fs::rename(moved, folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mail store: mail_store_erased");
  EXPECT_FALSE(fs::exists(folder / "files"));
}

}  // namespace
}  // namespace tevra

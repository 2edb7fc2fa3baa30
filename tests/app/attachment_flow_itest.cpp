// Attachments through the program's commands against Dovecot: names written outside ASCII are
// listed decoded and matched to the stored body's parts, and a large message's attachment is
// answered whole (or not at all), never as the beginning that fits in its body fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/mail_probe.h"
#include "ipc/headless_test_app.h"
#include "mail/send/mime_encode.h"
#include "peers/dovecot.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::db_text;
using test::eventually;

const std::string kName = "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.pdf";  // zażółć.pdf

std::string base64_lines(std::string_view bytes) {
  const std::string one_line = send::base64(bytes);
  std::string out;
  out.reserve(one_line.size() + one_line.size() / 38 + 2);
  for (std::size_t i = 0; i < one_line.size(); i += 76) out.append(one_line, i, 76).append("\r\n");
  return out;
}

std::string with_attachments(const std::string& id, const std::string& parts) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + id +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Text of " + id + "</p>\r\n" + parts + "--b--\r\n";
}

std::string part(const std::string& headers, const std::string& encoded) {
  return "--b\r\n" + headers + "Content-Transfer-Encoding: base64\r\n\r\n" + encoded;
}

// Bytes that do not repeat (so a cut or a shifted copy never compares equal).
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentFlow : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& inbox) {
    auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
    ASSERT_TRUE(dv) << dv.error();
    dv_ = std::move(*dv);
    ASSERT_TRUE(dv_->add_messages("INBOX", inbox));
    ASSERT_TRUE(test::start_headless(app_.app()));
    ASSERT_EQ(call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}),
              Result<Json>(Json(nullptr)));
    Json input = {{"provider", "imap"},      {"email", dv_->user},      {"password", dv_->password},
                  {"imapHost", "localhost"}, {"imapPort", dv_->port()}, {"smtpHost", "localhost"},
                  {"smtpPort", 465},         {"historyDepth", "everything"}};
    auto view = call("mail_connect_password", {{"input", input}});
    ASSERT_TRUE(view) << view.error();
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM messages") == std::int64_t(inbox.size()); }, 60s))
        << "synced " << count("SELECT count(*) FROM messages") << " of " << inbox.size();
  }
  void TearDown() override {
    if (dv_) (void)call("auth_set_cloud_session", {{"session", nullptr}});
  }

  // Bounds far above the usual answer time: a loaded test machine may take seconds.
  Result<Json> call(const std::string& name, Json args, std::chrono::seconds limit = 60s) {
    return app_.call(name, std::move(args), limit);
  }
  std::int64_t count(const std::string& sql) { return db_count(db(), sql); }
  std::string text(const std::string& sql) { return db_text(db(), sql); }
  std::filesystem::path db() const { return app_.dir() / "data" / "mail" / "u1" / "mail.db"; }
  std::string thread_of(const std::string& message_id) {
    return text("SELECT thread_id FROM messages WHERE message_id = '" + message_id + "'");
  }
  std::string attachment_of(const std::string& message_id) {
    return text("SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.message_id = '" +
                message_id + "' ORDER BY a.id LIMIT 1");
  }

  test::HeadlessTestApp app_{4};
  std::unique_ptr<peers::Dovecot> dv_;
};

TEST_F(AttachmentFlow, names_outside_ascii_are_listed_decoded_and_matched_when_the_body_is_stored) {
  const std::string pdf = base64_lines("%PDF-1.4 one");
  start({with_attachments("rfc2231@x",
                          part("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                               "filename*=utf-8''za%C5%BC%C3%B3%C5%82%C4%87.pdf\r\n",
                               pdf) +
                              part("Content-Type: image/png\r\nContent-Disposition: attachment\r\n",
                                   base64_lines("\x89PNG"))),
         with_attachments("encoded@x", part("Content-Type: application/pdf; name=\"=?UTF-8?B?emHFvMOzxYLEhy5wZGY=?=\"\r\n"
                                            "Content-Disposition: attachment; "
                                            "filename=\"=?UTF-8?Q?za=C5=BC=C3=B3=C5=82=C4=87.pdf?=\"\r\n",
                                            base64_lines("%PDF-1.4 two")))});

  for (const char* id : {"rfc2231@x", "encoded@x"}) {
    auto opened = call("mail_get_thread", {{"threadId", thread_of(id)}});
    ASSERT_TRUE(opened) << opened.error();
    std::vector<std::string> names;
    for (const auto& m : (*opened)["messages"])
      for (const auto& a : m["attachments"]) names.push_back(a["filename"]);
    EXPECT_EQ(names.at(0), kName) << id;
    if (std::string(id) == "rfc2231@x") EXPECT_EQ(names, (std::vector<std::string>{kName, "attachment.png"}));
  }
  // The bodies come in (prefetch, or the opened threads) and bring every attachment's bytes along.
  // The bytes are written after the body's row, each attachment on its own.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM messages WHERE body_state = 'full'") == 2; }, 60s));
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM attachments WHERE blob_hash IS NOT NULL") == 3; }, 60s))
      << text("SELECT group_concat(filename || ':' || coalesce(blob_hash, 'none'), ' ') FROM attachments");
  auto file = call("mail_attachment_file", {{"threadId", thread_of("encoded@x")}, {"attachmentId", attachment_of("encoded@x")}});
  ASSERT_TRUE(file) << file.error();
  const std::filesystem::path stored = (*file)["path"].get<std::string>();
  EXPECT_EQ(read_file(stored), "%PDF-1.4 two");
  // Private like everything else in the data root.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(stored.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(stored.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The page offers an attachment's name as the file name to save to: a name that names a path
// (RFC 2231 or an encoded word), or hides its real extension behind a right-to-left override, is
// stored and answered as a plain file name that shows what it is, and its bytes still come with the
// body.
TEST_F(AttachmentFlow, a_name_that_names_a_path_or_hides_its_extension_is_kept_as_a_plain_file_name) {
  start({with_attachments("path@x",
                          part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                               "filename*=utf-8''..%2F..%2F.bashrc\r\n",
                               base64_lines("echo owned")) +
                              part("Content-Type: application/pdf; name=\"=?UTF-8?Q?=2Fetc=2F=2E=2E=0Apasswd?=\"\r\n"
                                   "Content-Disposition: attachment\r\n",
                                   base64_lines("%PDF-1.4 three")) +
                              part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                                   "filename*=utf-8''invoice%E2%80%AEfdp.exe\r\n",
                                   base64_lines("MZ four")))});
  const std::string thread = thread_of("path@x");
  auto opened = call("mail_get_thread", {{"threadId", thread}});
  ASSERT_TRUE(opened) << opened.error();
  std::vector<std::string> names;
  for (const auto& a : (*opened)["messages"][0]["attachments"]) names.push_back(a["filename"]);
  EXPECT_EQ(names, (std::vector<std::string>{"bashrc", "passwd", "invoicefdp.exe"}));
  EXPECT_EQ(text("SELECT group_concat(filename, ' ') FROM attachments"), "bashrc passwd invoicefdp.exe");
  // Matched to the parsed body's parts by these names: the bytes are stored with the body.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM attachments WHERE blob_hash IS NOT NULL") == 3; }, 60s))
      << text("SELECT group_concat(filename || ':' || coalesce(blob_hash, 'none'), ' ') FROM attachments");
  auto file = call("mail_attachment_file", {{"threadId", thread}, {"attachmentId", attachment_of("path@x")}});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(read_file((*file)["path"].get<std::string>()), "echo owned");
}

// 12,000 parts, each a named attachment: the body structure (over 1 MiB) is more than the header
// fetch reads, so the message is listed without its parts. Once its body is fetched it shows its
// text and its attachments, with their bytes.
std::string many_parts(const std::string& id, int count) {
  std::string parts;
  char name[32];
  for (int i = 1; i < count; ++i) {
    std::snprintf(name, sizeof name, "part-%05d.txt", i);
    parts += std::string("--b\r\nContent-Type: text/plain; name=\"") + name + "\"\r\nContent-Disposition: attachment; "
             "filename=\"" + name + "\"\r\n\r\n" + std::to_string(i) + "\r\n";
  }
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + id +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nReadable text of " + id + "\r\n" + parts + "--b--\r\n";
}

// Multiparts nested `levels` deep, each with a text part first: past the nesting bound the rest
// is one opaque part.
std::string nested_parts(const std::string& id, int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    const std::string b = "n" + std::to_string(i);
    open += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
            "\r\nContent-Type: text/plain\r\n\r\nLevel " + std::to_string(i) + " of " + id + "\r\n--" + b + "\r\n";
    close = "\r\n--" + b + "--\r\n" + close;
  }
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + id +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id + ">\r\nMIME-Version: 1.0\r\n" + open +
         "Content-Type: text/plain\r\n\r\nthe bottom\r\n" + close;
}

TEST_F(AttachmentFlow, hostile_structures_show_their_readable_parts) {
  start({many_parts("many@x", 12000), nested_parts("nested@x", 30000), with_attachments("plain@x", "")});
  struct Shown {
    std::string text;
    std::vector<std::string> names;
  };
  const auto shown = [&](const std::string& id) {
    Shown out;
    auto opened = call("mail_get_thread", {{"threadId", thread_of(id)}});
    if (!opened || opened->is_null()) return out;
    for (const auto& m : (*opened)["messages"]) {
      if (m["text"].is_string()) out.text += m["text"].get<std::string>();
      for (const auto& a : m["attachments"]) out.names.push_back(a["filename"]);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM messages WHERE body_state IN ('full', 'partial')") == 3; },
                         120s))
      << text("SELECT group_concat(message_id || ':' || body_state, ' ') FROM messages");
  const Shown many = shown("many@x");
  EXPECT_NE(many.text.find("Readable text of many@x"), std::string::npos) << many.text.substr(0, 200);
  ASSERT_EQ(many.names.size(), 11999u);
  EXPECT_EQ(many.names.front(), "part-00001.txt");
  EXPECT_EQ(many.names.back(), "part-11999.txt");
  EXPECT_EQ(count("SELECT count(*) FROM attachments a JOIN messages m ON m.id = a.message_id "
                  "WHERE m.message_id = 'many@x' AND a.blob_hash IS NOT NULL"), 11999);

  const Shown nested = shown("nested@x");
  EXPECT_NE(nested.text.find("Level 0 of nested@x"), std::string::npos) << nested.text.substr(0, 200);
  EXPECT_EQ(nested.names, std::vector<std::string>{"attachment.octet-stream"});
  auto cut = call("mail_attachment_file", {{"threadId", thread_of("nested@x")}, {"attachmentId", attachment_of("nested@x")}},
                  180s);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_NE(read_file((*cut)["path"].get<std::string>()).find("Level 29999 of nested@x"), std::string::npos);

  // An ordinary message gains no parts from its body.
  EXPECT_TRUE(shown("plain@x").names.empty());
}

TEST_F(AttachmentFlow, a_large_attachment_is_answered_whole_or_not_at_all) {
  const std::string original = noise(40u << 20);
  start({with_attachments("large@x", part("Content-Type: application/octet-stream\r\n"
                                          "Content-Disposition: attachment; filename=\"archive.bin\"\r\n",
                                          base64_lines(original)))});
  const std::string thread = thread_of("large@x");
  const std::string attachment = attachment_of("large@x");
  ASSERT_FALSE(attachment.empty());

  // Opening the thread stores the beginning of the message: readable, but not a source of the attachment.
  auto opened = call("mail_get_thread", {{"threadId", thread}});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(eventually([&] { return text("SELECT body_state FROM messages") == "partial"; }, 60s))
      << text("SELECT body_state FROM messages");
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE blob_hash IS NOT NULL"), 0);
  auto reopened = call("mail_get_thread", {{"threadId", thread}});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_NE(reopened->dump().find("Text of large@x"), std::string::npos);

  const auto answer_is_whole = [&](const char* when) {
    auto file = call("mail_attachment_file", {{"threadId", thread}, {"attachmentId", attachment}}, 180s);
    if (!file) return ::testing::AssertionSuccess() << "answered an error " << when << ": " << file.error();
    const std::string got = read_file((*file)["path"].get<std::string>());
    if (got.size() != original.size()) return ::testing::AssertionFailure() << when << ": " << got.size() << " bytes";
    if (got != original) return ::testing::AssertionFailure() << when << ": other bytes";
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(answer_is_whole("first"));
  EXPECT_EQ(count("SELECT stored_bytes FROM attachments"), std::int64_t(original.size()));

  // The stored file cut behind the program's back: never served as it is.
  std::filesystem::path stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app_.dir() / "data" / "mail" / "u1" / "files"))
    if (e.is_regular_file()) stored = e.path();
  ASSERT_FALSE(stored.empty());
  std::filesystem::resize_file(stored, 1'532'388);
  EXPECT_TRUE(answer_is_whole("after the file was cut"));
  EXPECT_EQ(std::filesystem::file_size(stored), original.size());
}

}  // namespace
}  // namespace tevra

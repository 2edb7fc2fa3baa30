#pragma once
// Builds mail stores for tests: accounts, mailboxes, messages with their
// memberships, thread state, bodies and attachments, written through the real
// schema so a test sets up its case in a few lines. Failures throw (test code).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mail/store/mail_store.h"

namespace tevra::test {

// A fresh private folder under the system temp dir, removed with its content.
class MailTestDir {
 public:
  MailTestDir();
  ~MailTestDir();
  MailTestDir(const MailTestDir&) = delete;
  MailTestDir& operator=(const MailTestDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct NewMessage {
  std::string account;
  std::string thread;
  std::vector<std::string> mailboxes;  // mailbox ids the message is filed in
  std::string ext_id;                  // generated when empty
  std::string from_name;
  std::string from_email = "sender@example.org";
  std::string subject;
  std::string snippet;
  std::int64_t date_ms = 1'700'000'000'000;
  std::int64_t flags = 0;
  bool has_attachments = false;
  bool has_invite = false;
  std::optional<std::string> tab;
  std::int64_t priority = 0;
  std::string body_state = "none";
  std::optional<std::string> message_id;
  std::optional<std::int64_t> internal_date_ms;
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::optional<std::string> list_unsubscribe;
};

class MailFixture {
 public:
  // Opens (and migrates) a store in a fresh folder.
  MailFixture();
  explicit MailFixture(MailStoreHandle store);

  [[nodiscard]] MailStore& store() { return *store_; }
  [[nodiscard]] const MailStoreHandle& handle() const { return store_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return store_->folder; }

  // Runs SQL on the writer.
  void exec(const std::string& sql);
  // The first column of the first row of a query on the writer, as integer.
  [[nodiscard]] std::int64_t scalar(const std::string& sql);
  [[nodiscard]] std::string scalar_text(const std::string& sql);

  void account(const std::string& id, const std::string& address = "", std::int64_t created_at_ms = 1);
  // Returns the mailbox id "<account>|<path>".
  std::string mailbox(const std::string& account, const std::string& path, const std::string& role);
  // Inserts the message and its memberships (fresh UIDs); rebuilds the thread's
  // views unless told not to. Returns the message row id.
  std::int64_t message(const NewMessage& message, bool rebuild = true);
  // `n` messages of the account, each in a thread of its own, filed in the mailbox and dated a second
  // apart from `newest_ms` back, with the body state given; no thread views. One statement per table:
  // for stores large enough to show a cost that grows with the mailbox.
  void bulk_messages(const std::string& account, const std::string& mailbox, int n, std::int64_t newest_ms,
                     const std::string& body_state = "none");
  void thread_state(const std::string& thread, const std::string& account, bool pinned, bool muted = false,
                    std::optional<std::int64_t> snoozed_until_ms = std::nullopt);
  void rebuild(const std::string& thread);
  void body(std::int64_t message, const std::optional<std::string>& text, std::int64_t bytes = 0,
            std::int64_t last_access_ms = 0, const std::optional<std::string>& html = std::nullopt);
  std::int64_t attachment(std::int64_t message, const std::string& filename,
                          const std::optional<std::string>& blob_hash = std::nullopt, std::int64_t stored_bytes = 0,
                          std::optional<std::int64_t> last_access_ms = std::nullopt);
  void kv(const std::string& key, const std::string& value);
  void draft(const std::string& id, const std::string& account, const std::optional<std::string>& thread,
             const std::string& json = "{}", std::int64_t updated_at_ms = 0);
  void outbox(const std::string& id, const std::string& account, const std::optional<std::string>& draft_id,
              const std::string& state = "pending", std::int64_t created_at_ms = 0);
  // Writes the message's full-text row (subject, addresses, attachment names, body).
  void index(std::int64_t message, const std::optional<std::string>& body = std::nullopt);

 private:
  std::unique_ptr<MailTestDir> dir_;
  MailStoreHandle store_;
  std::int64_t next_uid_ = 1;
  std::int64_t next_ext_ = 1;
};

}  // namespace tevra::test

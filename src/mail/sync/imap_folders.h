#pragma once
// Listing an account's folders and giving them roles: special-use attributes
// first, then well-known names (English, German, French). Folder names arrive in
// modified UTF-7; they are decoded for role detection and display, while the raw
// path is kept for commands and mailbox ids.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/store/mailbox_role.h"
#include "util/result.h"

namespace tevra {


enum class RoleSource : std::uint8_t { attribute, name };

struct ImapFolder {
  std::string path;                      // as listed; used in commands and mailbox ids
  std::vector<std::string> attributes;   // as listed, empty ones skipped
  std::optional<std::string> delimiter;  // absent for NIL
  std::string display_name;              // the path decoded from modified UTF-7 (the path when it can't be)
};

struct RoledFolder {
  ImapFolder folder;
  MailboxRole role = MailboxRole::Custom;
  RoleSource role_source = RoleSource::name;
};

// The id of the account's mailbox at `path`: the account id, "|", the server's path.
[[nodiscard]] std::string mailbox_id_of(std::string_view account_id, std::string_view path);

// The record the sync passes around for one folder. The caller stores it as the
// folder's `mailboxes` row: id = mailbox_id, path, role = mailbox_role_text(role).
struct SyncFolder {
  std::string mailbox_id;  // account id + "|" + path
  std::string path;
  bool live = false;    // inbox, sent, drafts
  bool direct = true;   // false: a Gmail label folder reached through All Mail
  MailboxRole role = MailboxRole::Custom;
};

struct GmailLabelMap {
  std::string all_mail_id;
  std::map<std::string, std::string> labels;  // label (lower case) → mailbox id
};

// LIST "" * on an authenticated session.
boost::asio::awaitable<Result<std::vector<ImapFolder>>> list_folders(ImapSession& session);

std::optional<MailboxRole> special_use_role(const std::vector<std::string>& attributes);
// The role of one folder; none for folders that can't be selected.
std::optional<RoledFolder> folder_role(const ImapFolder& folder);
// Every selectable folder in LIST order; each role other than custom at most once,
// attribute-sourced roles winning over name matches.
std::vector<RoledFolder> assign_folder_roles(const std::vector<ImapFolder>& folders);

SyncFolder make_sync_folder(const std::string& account_id, const RoledFolder& folder, bool gmail_ext);
std::optional<GmailLabelMap> gmail_label_map(const std::vector<SyncFolder>& folders);
std::vector<std::string> label_mailbox_ids(const GmailLabelMap& map);

// Modified UTF-7 (as in IMAP mailbox names) to UTF-8; none when malformed.
// Names already holding 8-bit bytes (servers with UTF8=ACCEPT) pass unchanged.
std::optional<std::string> decode_modified_utf7(std::string_view name);
// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace tevra

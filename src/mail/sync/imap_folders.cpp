#include "mail/sync/imap_folders.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "mail/session/folder_door.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"
#include "util/text.h"

namespace tevra {

namespace asio = boost::asio;
using imap::ascii_lower;

namespace {

imap::UntaggedFilter list_filter() { return imap::keep_names({"LIST"}); }
std::vector<std::string> list_answers() { return {"LIST"}; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// The name table of the fallback rule: ASCII-lowercased leaf → role.
std::optional<MailboxRole> role_by_name(std::string_view leaf) {
  static const std::map<std::string, MailboxRole, std::less<>> table = {
      {"sent", MailboxRole::Sent}, {"sent mail", MailboxRole::Sent}, {"sent items", MailboxRole::Sent},
      {"sent messages", MailboxRole::Sent}, {"gesendet", MailboxRole::Sent}, {"envoyés", MailboxRole::Sent},
      {"draft", MailboxRole::Drafts}, {"drafts", MailboxRole::Drafts}, {"entwürfe", MailboxRole::Drafts},
      {"brouillons", MailboxRole::Drafts}, {"archive", MailboxRole::Archive}, {"archiv", MailboxRole::Archive},
      {"archives", MailboxRole::Archive}, {"all mail", MailboxRole::All}, {"bin", MailboxRole::Trash},
      {"trash", MailboxRole::Trash}, {"deleted", MailboxRole::Trash}, {"deleted items", MailboxRole::Trash},
      {"deleted messages", MailboxRole::Trash}, {"papierkorb", MailboxRole::Trash},
      {"corbeille", MailboxRole::Trash}, {"spam", MailboxRole::Spam}, {"junk", MailboxRole::Spam},
      {"junk email", MailboxRole::Spam}, {"junk e-mail", MailboxRole::Spam}, {"bulk mail", MailboxRole::Spam},
  };
  if (leaf.size() < 3 || leaf.size() > 16) return std::nullopt;
  auto it = table.find(ascii_lower(leaf));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

MailboxRole name_rule(std::string_view path, const std::optional<std::string>& delimiter) {
  std::string_view leaf = path;
  if (delimiter && !delimiter->empty()) {
    const std::string& d = *delimiter;
    std::size_t count = 0;
    for (std::size_t pos = path.find(d); pos != std::string_view::npos; pos = path.find(d, pos + d.size())) ++count;
    if (count >= 2) return MailboxRole::Custom;
    if (count == 1) {
      const std::size_t at = path.find(d);
      const std::string parent = ascii_lower(path.substr(0, at));
      if (parent != "inbox" && parent != "[gmail]" && parent != "[google mail]") return MailboxRole::Custom;
      leaf = path.substr(at + d.size());
    }
  }
  return role_by_name(leaf).value_or(MailboxRole::Custom);
}

}  // namespace

std::optional<std::string> decode_modified_utf7(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    const std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<char16_t> units;
    for (std::size_t j = i + 1; j < end; ++j) {
      const int v = base64_value(name[j]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<char16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;  // leftover bits must be zero padding
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t cp = units[k];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::nullopt;
      }
      append_utf8(out, cp);
    }
    i = end;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

asio::awaitable<Result<std::vector<ImapFolder>>> list_folders(ImapSession& session) {
  imap::Command list("LIST");
  list.atom("\"\"").atom("*");
  // LIST "" * names at least INBOX: an answer naming nothing is one that never
  // came, and taking it as "no folders" would drop every folder and its mail.
  list.requires_answer(list_answers());
  auto r = co_await run_command(session, list, list_filter());
  if (!r) co_return fail(imap_error_text(r.error()));
  std::vector<ImapFolder> folders;
  for (const imap::Response& resp : r->untagged) {
    auto entry = imap::read_list(resp);
    if (!entry) co_return fail(imap_error_text(imap::ImapError{imap::ImapError::Kind::parse, entry.error()}));
    ImapFolder f;
    f.path = std::move(entry->name);
    f.attributes = std::move(entry->attributes);
    f.delimiter = std::move(entry->delimiter);
    f.display_name = decode_modified_utf7(f.path).value_or(f.path);
    folders.push_back(std::move(f));
  }
  co_return folders;
}

std::optional<MailboxRole> special_use_role(const std::vector<std::string>& attributes) {
  static const std::map<std::string, MailboxRole, std::less<>> table = {
      {"\\inbox", MailboxRole::Inbox}, {"\\sent", MailboxRole::Sent},     {"\\drafts", MailboxRole::Drafts},
      {"\\archive", MailboxRole::Archive}, {"\\all", MailboxRole::All},   {"\\allmail", MailboxRole::All},
      {"\\trash", MailboxRole::Trash}, {"\\junk", MailboxRole::Spam},     {"\\spam", MailboxRole::Spam},
  };
  for (const std::string& a : attributes)
    if (auto it = table.find(ascii_lower(a)); it != table.end()) return it->second;
  return std::nullopt;
}

std::optional<RoledFolder> folder_role(const ImapFolder& folder) {
  for (const std::string& a : folder.attributes) {
    const std::string l = ascii_lower(a);
    if (l == "\\noselect" || l == "\\nonexistent") return std::nullopt;
  }
  RoledFolder out{folder, MailboxRole::Custom, RoleSource::name};
  const auto special = special_use_role(folder.attributes);
  const bool is_inbox = ascii_iequals(folder.path, "INBOX");
  out.role_source = special || is_inbox ? RoleSource::attribute : RoleSource::name;
  if (is_inbox) out.role = MailboxRole::Inbox;
  else if (special) out.role = *special;
  else out.role = name_rule(folder.display_name, folder.delimiter);
  return out;
}

std::vector<RoledFolder> assign_folder_roles(const std::vector<ImapFolder>& folders) {
  std::vector<RoledFolder> out;
  for (const ImapFolder& f : folders)
    if (auto r = folder_role(f)) out.push_back(std::move(*r));
  std::set<MailboxRole> taken;
  for (const RoleSource pass : {RoleSource::attribute, RoleSource::name}) {
    for (RoledFolder& r : out) {
      if (r.role_source != pass || r.role == MailboxRole::Custom) continue;
      if (!taken.insert(r.role).second) r.role = MailboxRole::Custom;
    }
  }
  return out;
}

SyncFolder make_sync_folder(const std::string& account_id, const RoledFolder& folder, bool gmail_ext) {
  SyncFolder s;
  s.mailbox_id = mailbox_id_of(account_id, folder.folder.path);
  s.path = folder.folder.path;
  s.role = folder.role;
  s.live = folder.role == MailboxRole::Inbox || folder.role == MailboxRole::Sent || folder.role == MailboxRole::Drafts;
  s.direct = !gmail_ext || folder.role == MailboxRole::All || folder.role == MailboxRole::Trash ||
             folder.role == MailboxRole::Spam;
  return s;
}

std::optional<GmailLabelMap> gmail_label_map(const std::vector<SyncFolder>& folders) {
  auto all = std::find_if(folders.begin(), folders.end(), [](const SyncFolder& f) { return f.role == MailboxRole::All; });
  if (all == folders.end()) return std::nullopt;
  GmailLabelMap map;
  map.all_mail_id = all->mailbox_id;
  for (const SyncFolder& f : folders) {
    if (f.direct) continue;
    std::string key;
    switch (f.role) {
      case MailboxRole::Inbox: key = "\\inbox"; break;
      case MailboxRole::Sent: key = "\\sent"; break;
      case MailboxRole::Drafts: key = "\\draft"; break;
      default: key = unicode_lower(f.path);
    }
    map.labels[key] = f.mailbox_id;
  }
  return map;
}

std::vector<std::string> label_mailbox_ids(const GmailLabelMap& map) {
  std::vector<std::string> out;
  for (const auto& [label, id] : map.labels) out.push_back(id);
  return out;
}

std::string mailbox_id_of(std::string_view account_id, std::string_view path) {
  std::string id(account_id);
  id += '|';
  id += path;
  return id;
}

}  // namespace tevra

#include "mail/sync/sync_types.h"

#include "mail/session/imap_session.h"

namespace tevra {

Classification default_classification(const ParsedHeaders&) { return {}; }

std::string fmt_sync_error(const SyncError& error) {
  struct Text {
    std::string operator()(const SyncErrorImap& e) const { return "imap: " + e.text; }
    std::string operator()(const MailStoreError& e) const { return e.text(); }
    std::string operator()(const SyncErrorCancelled&) const { return "cancelled"; }
    // A held folder: the gate's words, nothing having been sent.
    std::string operator()(const SyncErrorFolder& e) const { return e.held ? e.words : "imap: " + e.text; }
  };
  return std::visit(Text{}, error);
}

SyncError folder_command_error(std::string_view command, const imap::ImapError& error) {
  using Kind = imap::ImapError::Kind;
  std::string text = imap_error_text(error);
  switch (error.kind) {
    case Kind::no:
    case Kind::unreadable:
    case Kind::validate:
      return SyncErrorFolder{std::string(command), error.text, error.kind == Kind::no, std::move(text)};
    default:
      return SyncErrorImap{std::move(text), std::string(command), error.kind};
  }
}

SyncError folder_shut_error(std::string_view command, const FolderShut& shut) {
  if (!shut.held && shut.error) return folder_command_error(command, *shut.error);
  SyncErrorFolder held{std::string(command), shut.words, false, shut.words};
  held.held = true;
  return held;
}

}  // namespace tevra

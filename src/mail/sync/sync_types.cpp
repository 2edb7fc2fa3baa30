#include "mail/sync/sync_types.h"

namespace tevra {

Classification default_classification(const ParsedHeaders&) { return {}; }

std::string fmt_sync_error(const SyncError& error) {
  struct Text {
    std::string operator()(const SyncErrorImap& e) const { return "imap: " + e.text; }
    std::string operator()(const MailStoreError& e) const { return e.text(); }
    std::string operator()(const SyncErrorCancelled&) const { return "cancelled"; }
  };
  return std::visit(Text{}, error);
}

}  // namespace tevra

#pragma once
// The messages a server keeps back from a mailbox: UIDs its header fetch asked for
// twice without an answer (a damaged message file, say). The sync's floor and
// cursors move past them, so they are kept here, at most kWithheldPerMailbox per
// mailbox (the newest), to be asked for again until they come or the server no
// longer lists them. A UIDVALIDITY reset clears them; a deleted mailbox or account
// takes them along.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"

namespace tevra {

inline constexpr std::size_t kWithheldPerMailbox = 1000;

struct WithheldUid {
  std::uint32_t uid = 0;
  bool new_mail = false;  // new mail when first withheld: stored as new once it comes
};

// What one note changed.
struct WithheldNote {
  std::vector<std::uint32_t> added;  // withheld now and not before, ascending
  std::size_t answered = 0;          // withheld before and now stored
  std::size_t let_go = 0;            // the oldest, past the bound
  std::size_t held = 0;              // withheld in the mailbox after the note
};

// One transaction: UIDs withheld before that the mailbox now holds leave the list,
// `withheld` UIDs it does not hold join it (as new mail when at or above `new_from`;
// one already listed keeps its mark), and the oldest past the bound are let go.
[[nodiscard]] StoreResult<WithheldNote> note_withheld(MailStore& store, std::string_view mailbox_id,
                                                      const std::vector<std::uint32_t>& withheld,
                                                      std::uint32_t new_from);
// Ascending by UID.
[[nodiscard]] StoreResult<std::vector<WithheldUid>> load_withheld(MailStore& store, std::string_view mailbox_id);
// The server no longer lists them.
[[nodiscard]] StoreResult<void> forget_withheld(MailStore& store, std::string_view mailbox_id,
                                                const std::vector<std::uint32_t>& uids);
// The account's mailboxes with withheld UIDs, by id.
[[nodiscard]] StoreResult<std::vector<std::string>> mailboxes_with_withheld(MailStore& store,
                                                                            std::string_view account_id);

}  // namespace tevra

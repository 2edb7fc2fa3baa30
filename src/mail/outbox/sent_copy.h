#pragma once
// A delivered message whose copy the server refused to save in the Sent mailbox. It stays in its
// outbox row, marked 'sent' (never sent again), until its Sent copy is saved; its draft goes at
// once, so nothing offers to send it again. Each refusal is kept with the server's words, and the
// copy is tried again after a delay that grows with every refusal. Before the Sent copy is appended again the Sent mailbox is searched for its Message-ID,
// so an APPEND whose answer was lost never leaves two copies.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/drafts/copy_retry.h"
#include "mail/store/mail_store.h"
#include "util/json.h"

namespace tevra::outbox {

// What a look for the Sent copy found. `unknown`: the server did not tell (a refused search, a
// folder held back); `lost`: the connection went under the search, which says nothing of the copy.
enum class SentCopySearch { found, absent, unknown, lost };

// Why a copy waits when the Sent mailbox could not be searched before trying again.
inline constexpr std::string_view kSentCopyUnchecked = "sent_copy_unchecked";
// A copy's APPEND that never left: the connection was gone before it could go. Not the copy's
// fault, so it costs the copy nothing; the next session tries it.
inline constexpr std::string_view kSentCopyNotSent = "sent_copy_not_sent";

// Settles a delivered row whose Sent copy was refused: in one transaction the refusal is counted
// and kept with its words and the time of the next try, and the row's draft goes (its server copy
// too), the row naming none from then on. Answers the conversations that lost the draft's copy.
[[nodiscard]] StoreResult<std::set<std::string>> hold_for_sent_copy(MailStore& store, std::string_view outbox_id,
                                                                    const std::optional<std::string>& draft_id,
                                                                    std::string_view error, std::int64_t now_ms,
                                                                    const CopyRetryDelays& delays);

// A delivered message waiting for its Sent copy as the page is shown it: what the message says
// (its headers and text, read from the bytes that were sent) and the copy's last refusal.
struct HeldSentCopy {
  std::string id;
  std::string account_id;
  std::string subject;
  std::vector<std::string> to;
  std::string text;
  std::int64_t sent_at_ms = 0;
  std::int64_t copy_attempts = 0;
  std::optional<std::string> copy_error;
  std::optional<std::int64_t> copy_due_ms;
};
[[nodiscard]] StoreResult<std::vector<HeldSentCopy>> list_held_sent_copies(MailStore& store,
                                                                          std::string_view account_id);
// The outbox listing's form: state "sent", with sentText, copyError, copyAttempts and copyRetryAtMs.
[[nodiscard]] Json held_sent_copy_json(const HeldSentCopy& held);

}  // namespace tevra::outbox

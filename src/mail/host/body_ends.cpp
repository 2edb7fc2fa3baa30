/*
 * Feeds the outcome of body fetches into the account's message_breaks and has the record saved.
 * Noting an end can yield a delay for the folder, and only then is the folder's body work set
 * aside. A body that came clears what was kept of its message and notes that its folder answered.
 * Without message_breaks the three entry points do nothing.
 */
#include "mail/host/body_ends.h"

#include <set>

#include "mail/bodies/body_store.h"
#include "mail/host/folder_gate.h"
#include "mail/host/message_breaks_kept.h"
#include "util/time.h"

namespace tevra {

namespace {

// No store, a failed read and no target found all give none, so callers can't tell them apart.
std::optional<FetchTarget> target_of(const AccountContext& context, std::int64_t message_id) {
  if (!context.store) return std::nullopt;
  auto target = load_fetch_target(*context.store, message_id);
  if (!target || !*target) return std::nullopt;
  return std::move(**target);
}

void set_folder_aside(const AccountContext& context, const std::optional<FetchTarget>& target,
                      std::optional<std::int64_t> delay_ms, const std::string& error) {
  if (!delay_ms || !target) return;
  // Silence is recognised only by the words "timed out" in the error text, so rewording that
  // message changes what the folder is told.
  const bool silent = error.find("timed out") != std::string::npos;
  folder_body_work_aside(context, target->mailbox_id, target->mailbox_path,
                         "the server drops the connection when asked for its messages' bodies", silent, *delay_ms);
}

}  // namespace

void note_body_ended(const AccountContext& context, std::int64_t message_id, const std::string& error) {
  if (!context.message_breaks) return;
  const std::optional<FetchTarget> target = target_of(context, message_id);
  // Without a target the end is still noted for the message, under an empty folder id, and
  // set_folder_aside then does nothing.
  const std::string mailbox_id = target ? target->mailbox_id : std::string();
  const BodyEnd end =
      context.message_breaks->note_body_end(message_id, mailbox_id, now_ms(), error, context.folder_retry);
  keep_message_breaks(context);
  set_folder_aside(context, target, end.folder_delay_ms, error);
}

void note_bodies_ended_together(const AccountContext& context,
                                const std::vector<std::pair<std::int64_t, std::string>>& bodies) {
  if (!context.message_breaks || bodies.empty()) return;
  context.message_breaks->note_bodies_apart(bodies, now_ms());
  std::set<std::string> folders;
  for (const auto& [id, mailbox_id] : bodies) {
    // Two bodies in folder A and one in B count as one end for A and one for B; the first body met
    // in each folder is the one used to look up its path.
    if (!folders.insert(mailbox_id).second) continue;
    const auto delay = context.message_breaks->note_folder_body_end(mailbox_id, context.folder_retry);
    set_folder_aside(context, target_of(context, id), delay, "");
  }
  keep_message_breaks(context);
}

void note_body_came(const AccountContext& context, std::int64_t message_id) {
  if (!context.message_breaks) return;
  const bool kept = context.message_breaks->forget_body(message_id);
  // Most bodies come with nothing kept of them or their folder: no read for those.
  if (context.message_breaks->any_body_rows())
    if (const auto target = target_of(context, message_id)) context.message_breaks->note_body_answered(target->mailbox_id);
  if (kept || context.message_breaks->any_body_rows()) keep_message_breaks(context);
}

}  // namespace tevra

/*
 * Saves and reloads an account's message-break book as text under a per-account key in the mail
 * store; the book's changed mark decides whether a save does anything.
 */
#include "mail/host/message_breaks_kept.h"

#include "mail/store/kv.h"
#include "util/log.h"

namespace tevra {

namespace {

std::string kept_key(const AccountContext& context) {
  return std::string(kv_keys::kMessageBreaks) + context.account_id;
}

}  // namespace

// The changed mark is taken last in this test, so a call without a store leaves it set for a later
// call.
void keep_message_breaks(const AccountContext& context) {
  if (!context.message_breaks || !context.store || !context.message_breaks->take_changed()) return;
  // A book with nothing in it is kept as no row at all.
  auto written = context.message_breaks->nothing_kept()
                     ? kv_delete(*context.store, kept_key(context))
                     : kv_put(*context.store, kept_key(context), context.message_breaks->text());
  if (written) return;
  log_line("mail", "account " + context.account_id + ": the messages that ended a session could not be kept: " +
                       written.error().text());
  // The mark was used up above; unless it is set again, the next call returns early and this state
  // stays unwritten.
  context.message_breaks->mark_changed();
}

bool restore_kept_message_breaks(const AccountContext& context) {
  if (!context.message_breaks || !context.store) return false;
  auto text = kv_get(*context.store, kept_key(context));
  // A failed read and a missing row end alike: no log line, and the row is left alone.
  if (!text || !*text) return false;
  if (context.message_breaks->restore(**text)) return true;
  log_line("mail", "account " + context.account_id +
                       ": the kept messages that ended a session could not be read; forgotten");
  (void)kv_delete(*context.store, kept_key(context));
  return false;
}

}  // namespace tevra

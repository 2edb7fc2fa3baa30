// Engine query commands: counts and the mailbox list.
#include "ipc/invocation.h"
#include "mail/host/folder_gate.h"
#include "mail/host/host_state.h"
#include "mail/sync/counts.h"
#include "util/ids.h"

namespace tevra::commands {

Result<Json> mail_list_mailboxes(ipc::Invocation& inv) {
  const std::string account_id = TRY(inv.text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  // The id's length is checked before the store is looked up, so a bad id fails the same way
  // whether or not mail is running.
  TRY(check_id_len(account_id));
  auto store = TRY(running_mail_store(*host));
  auto views = TRY(list_mailboxes(*store, account_id));
  // Must stay between the query and the loop below, so that what it does to the views reaches the
  // answer.
  show_folder_faults(*host, account_id, views);
  Json out = Json::array();
  for (const auto& v : views) out.push_back(mailbox_view_json(v));
  return out;
}

Result<Json> mail_counts(ipc::Invocation& inv) {
  auto host = TRY(inv.state<MailHostState>("host"));
  auto store = TRY(running_mail_store(*host));
  return serialize_mail_counts(TRY(compute_counts(*store)));
}

}  // namespace tevra::commands

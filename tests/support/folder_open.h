#pragma once
// Tests and benchmarks open a folder through its door as the program does, with a plain text error:
// SELECT and EXAMINE for a sync's work, STATUS for a poll's.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mail/session/folder_door.h"
#include "util/result.h"

namespace tevra {

inline boost::asio::awaitable<Result<SelectInfo>> select_mailbox(ImapSession& session, std::string path) {
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{{}, std::move(path)};
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::sync, FolderOpen::select);
  if (!visit) co_return fail(folder_shut_text(visit.error()));
  co_return visit->opened();
}

inline boost::asio::awaitable<Result<SelectInfo>> examine_mailbox(ImapSession& session, std::string path) {
  session.selected.clear();  // sent even when the folder is open: the test reads its answer
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{{}, std::move(path)};
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::body, FolderOpen::examine);
  if (!visit) co_return fail(folder_shut_text(visit.error()));
  co_return visit->opened();
}

inline boost::asio::awaitable<Result<MailboxStatus>> status_mailbox(ImapSession& session, std::string path) {
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{{}, std::move(path)};
  auto status = co_await folder_status(session, folder_ref);
  if (!status) co_return fail(folder_shut_text(status.error()));
  co_return *status;
}

}  // namespace tevra

#pragma once
// The server's folder list, asked for and stored: the session's first pass starts from it, and the
// status phase asks for it again when a folder is refused again (it may be gone from the server).
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/actor/running_account.h"
#include "mail/session/imap_session.h"
#include "mail/sync/imap_folders.h"
#include "util/result.h"

namespace tevra {

struct ListedFolders {
  std::vector<SyncFolder> folders;
  bool gmail_labels = false;  // Gmail's labels are read from All Mail
};

// LIST, the rows stored in sync order; a folder that left the list takes its fault along.
boost::asio::awaitable<Result<ListedFolders>> refresh_folders(ImapSession& session, const AccountContext& context);

}  // namespace tevra

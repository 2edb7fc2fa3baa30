#pragma once
// The program's attachment fetcher for the reader commands that read attachments themselves
// (invitations): the stored file, else the part fetched over a session leased from the running
// account. Blocking: called off the task runtime, it runs the fetch on the runtime and waits.
#include <memory>

#include "mail/reader/reader_seams.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tevra {

struct MailHostState;

[[nodiscard]] AttachmentFileFetcher make_attachment_file_fetcher(std::weak_ptr<MailHostState> host,
                                                                 boost::asio::io_context& tasks);

}  // namespace tevra

#pragma once
// The SMTP envelope sender of a draft: the bare address of its From, never the display text.
#include <string>

#include "mail/drafts/draft_doc.h"
#include "util/result.h"

namespace tevra::send {

// "ann@x.org" for a From of "Ann <ann@x.org>" or of "ann@x.org" with a separate name.
// Error: the From header's build error ("invalid_from:…" or "invalid_address:…").
[[nodiscard]] Result<std::string> envelope_sender(const DraftDoc& doc);

}  // namespace tevra::send

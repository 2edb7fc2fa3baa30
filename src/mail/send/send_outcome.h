#pragma once
// How one attempt to submit a message ended, shared by SMTP and Microsoft Graph sending.
#include <cstdint>
#include <string>

#include "util/result.h"

namespace tevra::send {

enum class SendFailureKind : std::uint8_t {
  transient,  // nothing was delivered; a later attempt may succeed
  permanent,  // refused; a retry would not help
  unknown,    // the content went out but the final answer was lost: it may have been delivered
};

struct SendFailure {
  SendFailureKind kind = SendFailureKind::transient;
  std::string text;
  bool operator==(const SendFailure&) const = default;
};

using SendOutcome = std::expected<void, SendFailure>;

}  // namespace tevra::send

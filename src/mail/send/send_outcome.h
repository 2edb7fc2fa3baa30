#pragma once
// How one attempt to submit a message ended, shared by SMTP and Microsoft Graph sending.
#include <cstdint>
#include <functional>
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

// What a submission tells its caller on the way, so that the store says what the server knows at
// each step and a stop anywhere leaves the row true.
struct SubmissionHooks {
  // Called once the whole message but its closing dot line is on the wire, before that line goes:
  // false stops the submission there (nothing is delivered; "submission_stopped").
  std::function<bool()> at_end_of_data;
  // Called as soon as the server accepts the message (its positive answer to the data), before the
  // dialogue ends: the delivery is settled then, whatever the rest of the dialogue does.
  std::function<void()> accepted;
};

}  // namespace tevra::send

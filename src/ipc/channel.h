#pragma once
// A page channel ("__CHANNEL__:<id>"): the core writes JSON messages onto it.
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace tevra::ipc {

// Delivers channel messages to the page (the webview host) or to standard output (tevra-ipc).
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual Status send(std::uint64_t channel_id, const Json& message) = 0;
};

struct Channel {
  std::uint64_t id = 0;
  std::shared_ptr<ChannelSink> sink;

  Status send(const Json& message) const {
    if (!sink) return fail("channel closed");
    return sink->send(id, message);
  }
};

// Reads "__CHANNEL__:<digits>"; nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_channel_id(std::string_view text);

}  // namespace tevra::ipc

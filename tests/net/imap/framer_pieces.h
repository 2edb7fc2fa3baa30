#pragma once
// Feeds a server stream to a framer in pieces of one size, as reads would bring it.
#include <algorithm>
#include <string>
#include <string_view>

#include "net/imap/framer.h"

namespace tevra::imap {

// Hands every response, or its error as "!" + details, to `on` with the framer (to read what
// it says of the response); answers the most bytes the framer held at once.
template <class On>
std::size_t feed_in_pieces(ResponseFramer& framer, std::string_view stream, std::size_t piece, On on) {
  std::size_t most_held = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    framer.feed(stream.substr(at, piece));
    most_held = std::max(most_held, framer.buffered());
    while (auto next = framer.next()) on(*next ? **next : "!" + next->error(), framer);
  }
  return most_held;
}

}  // namespace tevra::imap

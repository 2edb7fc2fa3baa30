#pragma once
// Messages whose body fetch ends the session. A server that drops the connection whenever it reads one
// message's file takes every session that asks for that body down with it. Such a message waits its
// own delay, timed from its last break and growing with each, before it is asked again, alone; the
// prefetch passes over it meanwhile, and the reader says the server did not send it. Messages asked
// for together when a fetch ended a session are asked again one at a time, so only the one at fault
// waits. Kept in memory with the account's context: every session of the account, a restarted task,
// and the openings of its threads share it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/guarded.h"

namespace tevra {

class BodyBreaks {
 public:
  // A message's first wait is `first`, doubled with each further break, never longer than `longest`.
  explicit BodyBreaks(std::chrono::milliseconds first = std::chrono::seconds(30),
                      std::chrono::milliseconds longest = std::chrono::minutes(30))
      : first_(first), longest_(longest) {}
  // Its own fetch ended the session at `now`, as `words` say: answers when it may be asked again.
  std::int64_t note_break(std::int64_t id, std::int64_t now, std::string words);
  // They were asked for together when the fetch ended the session: each is asked alone from now on.
  void note_together(const std::vector<std::int64_t>& ids);
  // Whether the message is asked for alone.
  [[nodiscard]] bool alone(std::int64_t id);
  // The words of its last break while it waits at `now`; none when it may be asked now.
  [[nodiscard]] std::optional<std::string> waiting(std::int64_t id, std::int64_t now);
  // Its body came, or it is gone: nothing more to keep of it.
  void forget(std::int64_t id);

 private:
  struct Entry {
    std::int64_t delay_ms = 0;  // 0: asked for alone, not known to break anything
    std::int64_t next_try_ms = 0;
    std::string words;
  };
  std::chrono::milliseconds first_, longest_;
  Guarded<std::map<std::int64_t, Entry>> entries_;
};

}  // namespace tevra

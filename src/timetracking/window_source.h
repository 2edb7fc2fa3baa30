#pragma once
// What the tracker learns of the foreground window, and where it learns it from.
#include <cstdint>
#include <optional>
#include <string>

namespace tevra {

struct ForegroundSample {
  std::string app_name;
  std::string window_title;
  std::uint32_t process_id = 0;
};

class ForegroundWindowSource {
 public:
  virtual ~ForegroundWindowSource() = default;
  // The foreground window now, or nullopt when none can be read.
  virtual std::optional<ForegroundSample> sample() = 0;
};

// A source for hosts with no way to see the foreground window: every sample fails.
class NoForegroundWindow final : public ForegroundWindowSource {
 public:
  std::optional<ForegroundSample> sample() override { return std::nullopt; }
};

}  // namespace tevra

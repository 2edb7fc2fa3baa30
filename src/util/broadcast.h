#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, in send order.
// The ring holds `capacity` values; a receiver that falls further behind skips the lost ones and is
// told how many. Sending with no receiver discards the value.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tevra {

// What a receive gives besides a value.
struct BroadcastEmpty {};
struct BroadcastLagged {
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::vector<std::optional<T>> ring;  // grown lazily to `capacity`
    std::uint64_t next_seq = 0;          // sequence number of the next value sent
    std::uint64_t next_receiver_id = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> receivers;  // id -> wake-up (may be empty)
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept { *this = std::move(other); }
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, BroadcastEmpty when none is waiting, or BroadcastLagged when values were lost
    // (the following receive continues with the oldest value still held).
    std::variant<T, BroadcastEmpty, BroadcastLagged> try_recv() {
      if (!shared_) return BroadcastEmpty{};
      std::lock_guard lock(shared_->mutex);
      if (next_ >= shared_->next_seq) return BroadcastEmpty{};
      const std::uint64_t held = std::min<std::uint64_t>(shared_->next_seq, shared_->capacity);
      const std::uint64_t oldest = shared_->next_seq - held;
      if (next_ < oldest) {
        BroadcastLagged lag{oldest - next_};
        next_ = oldest;
        return lag;
      }
      T value = *shared_->ring[next_ % shared_->capacity];
      ++next_;
      return value;
    }

    // Called (on the sending thread, outside the channel's lock) after each value sent.
    void set_wake(std::function<void()> wake) {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receivers[id_] = std::move(wake);
    }

    // Stops receiving; the channel forgets this receiver.
    void close() {
      if (!shared_) return;
      std::function<void()> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->receivers.find(id_);
        if (it != shared_->receivers.end()) {
          dropped = std::move(it->second);
          shared_->receivers.erase(it);
        }
      }
      shared_.reset();
    }

   private:
    friend class Broadcast;
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity = 1024) : shared_(std::make_shared<Shared>(capacity ? capacity : 1)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // The channel ends with its sender: receivers keep what is held, and their wake-ups are released
  // (a wake-up may own its receiver).
  ~Broadcast() {
    std::unordered_map<std::uint64_t, std::function<void()>> wakes;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& [id, wake] : shared_->receivers) wakes.emplace(id, std::move(wake));
      for (auto& [id, wake] : shared_->receivers) wake = nullptr;
    }
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() {
    Receiver r;
    std::lock_guard lock(shared_->mutex);
    r.shared_ = shared_;
    r.id_ = shared_->next_receiver_id++;
    r.next_ = shared_->next_seq;
    shared_->receivers.emplace(r.id_, nullptr);
    return r;
  }

  // Sends to every receiver; the number of receivers it reached (0: discarded).
  std::size_t send(T value) {
    std::vector<std::function<void()>> wakes;
    std::size_t count = 0;
    {
      std::lock_guard lock(shared_->mutex);
      count = shared_->receivers.size();
      if (count == 0) return 0;
      const std::size_t slot = shared_->next_seq % shared_->capacity;
      if (shared_->ring.size() <= slot) shared_->ring.resize(slot + 1);
      shared_->ring[slot] = std::move(value);
      ++shared_->next_seq;
      for (const auto& [id, wake] : shared_->receivers) {
        if (wake) wakes.push_back(wake);
      }
    }
    for (auto& wake : wakes) wake();
    return count;
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers.size();
  }

  [[nodiscard]] std::size_t capacity() const { return shared_->capacity; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tevra

#include "platform/linux/libsecret_backend.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tevra {

namespace {

const SecretSchema kSchema = {
    "com.tevra.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// How long an unlock prompt may wait for the user.
constexpr std::chrono::seconds kUnlockWait{120};

// Windows target names are at most 32767 UTF-16 units; keep names sane in the same spirit.
constexpr std::size_t kMaxNameBytes = 32767;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct AttrsFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttrsPtr = std::unique_ptr<GHashTable, AttrsFree>;

bool is_access_error(const GError* e) {
  if (e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR) return true;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return true;
  return false;
}

SecretError to_error(const GError* e) {
  if (e == nullptr) return {SecretFailure::Other, "unknown failure"};
  return {is_access_error(e) ? SecretFailure::NoAccess : SecretFailure::Other, e->message ? e->message : ""};
}

std::optional<SecretError> check_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    return SecretError{SecretFailure::Refused, "invalid credential-store entry name"};
  }
  return std::nullopt;
}

AttrsPtr attributes(std::string_view service, std::optional<std::string_view> user) {
  AttrsPtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(t.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  if (user) g_hash_table_insert(t.get(), g_strdup("user"), g_strndup(user->data(), user->size()));
  return t;
}

// A cancellable that fires after `limit`, so a keyring prompt nobody answers cannot hold a thread
// for ever.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit) : cancel_(g_cancellable_new()) {
    guard_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~CancelAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    guard_.join();
    g_object_unref(cancel_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  GCancellable* get() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread guard_;
};

class LibsecretBackend final : public SecretBackend {
 public:
  LibsecretBackend() = default;
  ~LibsecretBackend() override {
    if (service_) g_object_unref(service_);
  }

  SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    if (auto bad = check_name(service)) return std::unexpected(*bad);
    if (auto bad = check_name(user)) return std::unexpected(*bad);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    ServiceRef ref(*svc);
    auto items = find(*svc, attributes(service, user));
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::optional<std::string>{};
    // A locked keyring is not a missing entry: ask for it to be unlocked, else report no access.
    SecretItem* item = items->front();
    if (auto opened = ensure_unlocked(*svc, item); !opened) return std::unexpected(opened.error());
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) return std::unexpected(failed(ErrorPtr(raw)));
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return std::unexpected(SecretError{SecretFailure::NoAccess, "the keyring is locked"});
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::optional<std::string> out;
    if (bytes != nullptr && g_utf8_validate(bytes, static_cast<gssize>(len), nullptr)) out.emplace(bytes, len);
    secret_value_unref(value);  // libsecret wipes its secure copy
    if (!out) return std::unexpected(SecretError{SecretFailure::Other, "stored secret is not text"});
    return out;
  }

  SecretResult<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
    if (auto bad = check_name(service)) return std::unexpected(*bad);
    if (auto bad = check_name(user)) return std::unexpected(*bad);
    auto units = utf16_length(secret);
    if (!units) return std::unexpected(SecretError{SecretFailure::Other, "secret is not text"});
    if (*units > kMaxSecretUtf16Units) return std::unexpected(SecretError{SecretFailure::Other, "secret too long"});
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    auto attrs = attributes(service, user);
    std::string label = std::string(user) + "." + std::string(service);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* raw = nullptr;
    {
      CancelAfter bound(kUnlockWait);  // storing into a locked keyring asks the user to unlock it
      secret_service_store_sync(*svc, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                bound.get(), &raw);
    }
    secret_value_unref(value);
    g_object_unref(*svc);
    if (raw != nullptr) return std::unexpected(failed(ErrorPtr(raw)));
    return {};
  }

  SecretResult<void> remove(std::string_view service, std::string_view user) override {
    if (auto bad = check_name(service)) return std::unexpected(*bad);
    if (auto bad = check_name(user)) return std::unexpected(*bad);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    ServiceRef ref(*svc);
    auto items = find(*svc, attributes(service, user));
    if (!items) return std::unexpected(items.error());
    for (SecretItem* item : *items) {
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &raw) && raw != nullptr) return std::unexpected(failed(ErrorPtr(raw)));
    }
    return {};
  }

  SecretResult<int> remove_by_prefix(std::string_view service, std::string_view prefix) override {
    if (auto bad = check_name(service)) return std::unexpected(*bad);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    ServiceRef ref(*svc);
    auto found = find(*svc, attributes(service, std::nullopt));
    if (!found) return std::unexpected(found.error());
    int removed = 0;
    std::optional<SecretError> first_error;
    for (SecretItem* item : *found) {
      GHashTable* item_attrs = secret_item_get_attributes(item);
      const auto* user = static_cast<const gchar*>(g_hash_table_lookup(item_attrs, "user"));
      bool match = user != nullptr && std::string_view(user).starts_with(prefix);
      g_hash_table_unref(item_attrs);
      if (!match) continue;
      GError* del = nullptr;
      if (secret_item_delete_sync(item, nullptr, &del)) {
        ++removed;
      } else if (del != nullptr) {
        if (!first_error) first_error = to_error(del);
        g_error_free(del);
      }
    }
    if (first_error) return std::unexpected(*first_error);
    return removed;
  }

 private:
  struct ServiceRef {
    explicit ServiceRef(SecretService* s) : s(s) {}
    ~ServiceRef() { g_object_unref(s); }
    SecretService* s;
  };

  // The matching items (locked ones included), owned.
  class Items {
   public:
    explicit Items(GList* list) : list_(list) {
      for (GList* l = list; l != nullptr; l = l->next) items_.push_back(static_cast<SecretItem*>(l->data));
    }
    Items(Items&& o) noexcept : list_(std::exchange(o.list_, nullptr)), items_(std::move(o.items_)) {}
    ~Items() {
      if (list_) g_list_free_full(list_, g_object_unref);
    }
    bool empty() const { return items_.empty(); }
    SecretItem* front() const { return items_.front(); }
    std::vector<SecretItem*>::const_iterator begin() const { return items_.begin(); }
    std::vector<SecretItem*>::const_iterator end() const { return items_.end(); }

   private:
    GList* list_;
    std::vector<SecretItem*> items_;
  };

  SecretResult<Items> find(SecretService* svc, AttrsPtr attrs) {
    GError* raw = nullptr;
    GList* list = secret_service_search_sync(svc, &kSchema, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
    if (raw != nullptr) {
      g_list_free_full(list, g_object_unref);
      return std::unexpected(failed(ErrorPtr(raw)));
    }
    return Items(list);
  }

  // Unlocking may show the desktop's keyring prompt; the wait for the user is bounded.
  SecretResult<void> ensure_unlocked(SecretService* svc, SecretItem* item) {
    if (!secret_item_get_locked(item)) return {};
    GList* objects = g_list_append(nullptr, item);
    GError* raw = nullptr;
    gint unlocked = 0;
    {
      CancelAfter bound(kUnlockWait);
      unlocked = secret_service_unlock_sync(svc, objects, bound.get(), nullptr, &raw);
    }
    g_list_free(objects);
    ErrorPtr err(raw);
    if (unlocked > 0 && !secret_item_get_locked(item)) return {};
    return std::unexpected(SecretError{SecretFailure::NoAccess,
                                       err && err->message ? std::string("the keyring is locked: ") + err->message
                                                           : std::string("the keyring is locked")});
  }

  // A new reference to the connected service.
  SecretResult<SecretService*> connect() {
    std::lock_guard lock(mutex_);
    if (service_) return static_cast<SecretService*>(g_object_ref(service_));
    GError* raw = nullptr;
    // The program must outlive a vanished session bus; GIO's default would end the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (bus == nullptr) return std::unexpected(access_error(ErrorPtr(raw)));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    if (service_ == nullptr) return std::unexpected(access_error(ErrorPtr(raw)));
    return static_cast<SecretService*>(g_object_ref(service_));
  }

  static SecretError access_error(ErrorPtr e) {
    return {SecretFailure::NoAccess, e && e->message ? e->message : "no Secret Service"};
  }

  // Converts a failure and forgets a connection that went away, so the next call reconnects.
  SecretError failed(ErrorPtr e) {
    SecretError out = to_error(e.get());
    if (e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR) {
      std::lock_guard lock(mutex_);
      if (service_) {
        g_object_unref(service_);
        service_ = nullptr;
        secret_service_disconnect();
      }
    }
    return out;
  }

  std::mutex mutex_;
  SecretService* service_ = nullptr;
};

}  // namespace

std::optional<std::size_t> utf16_length(std::string_view utf8) {
  if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) return std::nullopt;
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences are astral: a surrogate pair
  }
  return units;
}

std::shared_ptr<SecretBackend> make_libsecret_backend() {
  return std::make_shared<LibsecretBackend>();
}

}  // namespace tevra

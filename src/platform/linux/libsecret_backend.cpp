#include "platform/linux/libsecret_backend.h"

#include <libsecret/secret.h>

#include <mutex>

namespace tevra {

namespace {

const SecretSchema kSchema = {
    "com.tevra.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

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
    auto attrs = attributes(service, user);
    GError* raw = nullptr;
    SecretValue* value = secret_service_lookup_sync(*svc, &kSchema, attrs.get(), nullptr, &raw);
    g_object_unref(*svc);
    if (raw != nullptr) return std::unexpected(failed(ErrorPtr(raw)));
    if (value == nullptr) return std::optional<std::string>{};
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
    secret_service_store_sync(*svc, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                              &raw);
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
    auto attrs = attributes(service, user);
    GError* raw = nullptr;
    secret_service_clear_sync(*svc, &kSchema, attrs.get(), nullptr, &raw);  // false without error: none existed
    g_object_unref(*svc);
    if (raw != nullptr) return std::unexpected(failed(ErrorPtr(raw)));
    return {};
  }

  SecretResult<int> remove_by_prefix(std::string_view service, std::string_view prefix) override {
    if (auto bad = check_name(service)) return std::unexpected(*bad);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    auto attrs = attributes(service, std::nullopt);
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(*svc, &kSchema, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
    if (raw != nullptr) {
      g_object_unref(*svc);
      return std::unexpected(failed(ErrorPtr(raw)));
    }
    int removed = 0;
    std::optional<SecretError> first_error;
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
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
    g_list_free_full(items, g_object_unref);
    g_object_unref(*svc);
    if (first_error) return std::unexpected(*first_error);
    return removed;
  }

 private:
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

#include "platform/linux/gui/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace tevra::gui {
namespace {

struct ItemData {
  std::function<void(std::string_view)>* on_menu;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  (*item->on_menu)(item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// An indicator is only shown when a StatusNotifier host watches the session bus; without one the
// library would fall back silently, so its absence is checked first and reported.
Status status_notifier_host_present() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return fail(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    std::string text = err ? err->message : "session bus did not answer";
    if (err) g_error_free(err);
    return fail(text);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return fail("no StatusNotifierWatcher on the session bus");
  return {};
}

class IndicatorTray final : public TrayHost {
 public:
  Status build(const TrayLayout& layout, std::function<void(std::string_view)> on_menu) override {
    TRY(status_notifier_host_present());
    on_menu_ = std::move(on_menu);
    indicator_ = app_indicator_new(layout.id.c_str(), "mail-unread", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("the indicator could not be created");
    app_indicator_set_title(indicator_, layout.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (const auto& item : layout.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ItemData{&on_menu_, item.id}, free_item,
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      if (!first) first = w;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // No left-click event reaches an indicator; its secondary activation opens the window instead.
    if (first) app_indicator_set_secondary_activate_target(indicator_, first);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  std::function<void(std::string_view)> on_menu_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayHost> make_indicator_tray() { return std::make_unique<IndicatorTray>(); }

}  // namespace tevra::gui

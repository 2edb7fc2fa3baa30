// Framework plugin commands the page calls: windows, events, dialogs, notifications, the updater,
// process restart and the application's name and version. Other commands the access table allows
// answer a clear "not available" error.
#include <boost/asio/post.hpp>

#include "context/updater/plugin.h"
#include "ipc/channel.h"
#include "platform/linux/gui/bridge.h"
#include "platform/held_file.h"
#include "platform/linux/gui/gtk_app.h"
#include "shared/runtime.h"
#include "util/json_read.h"
#include "util/startup_trace.h"

namespace tevra::gui {
namespace {

// An absent key, or arguments that aren't an object, give "missing field"; a value of the wrong
// type gets read_string's error instead.
Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail(std::string("missing field `") + key + "`");
  return read_string(args[key]);
}

// Never fails: a missing key and a value that isn't a string both give the fallback.
std::string opt_text_arg(const Json& args, const char* key, std::string fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return fallback;
}

// Desktop notifications over the freedesktop D-Bus interface (no extra library).
Status notify(const std::string& title, const std::string& body) {
  GError* err = nullptr;
  // This and the call below block, so notify() is run from the blocking pool and not on the main
  // thread.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return fail(text);
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // g_variant_new consumes both builders, so they need no clearing. The 0 asks for a new
  // notification rather than replacing one, the -1 leaves the display time to the notification
  // server, and 5000 is the longest wait for a reply in milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Tevra", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    std::string text = err ? err->message : "notification refused";
    if (err) g_error_free(err);
    return fail(text);
  }
  // The reply is only proof of acceptance; the notification id in it isn't kept.
  g_variant_unref(reply);
  return {};
}

// The save dialog's options: {title, defaultPath, filters: [{name, extensions}], canCreateDirectories},
// given as they stand or under "options".
Result<SaveDialog> save_dialog(const Json& args) {
  // Both branches are references into `args`, so nothing is copied and `opts` is valid only as
  // long as `args` is.
  const Json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  SaveDialog d;
  d.title = opt_text_arg(opts, "title");
  // An empty path leaves default_path unset, the same as no path at all.
  if (auto p = opt_text_arg(opts, "defaultPath"); !p.empty()) d.default_path = p;
  if (opts.contains("canCreateDirectories") && opts["canCreateDirectories"].is_boolean()) {
    d.can_create_directories = opts["canCreateDirectories"].get<bool>();
  }
  // Null counts as no filters, while any other value that isn't an array fails the whole command.
  if (opts.contains("filters") && !opts["filters"].is_null()) {
    if (!opts["filters"].is_array()) return fail("invalid args `filters` for command `save`: expected a sequence");
    for (const auto& f : opts["filters"]) {
      // An entry without extensions is still added, with an empty list, and a missing name becomes
      // empty text. Only a malformed extensions list is an error, so {"name": "PDF", "extensions":
      // "pdf"} isn't silently shown as a filter without types.
      FileFilter filter;
      filter.name = opt_text_arg(f, "name");
      if (f.is_object() && f.contains("extensions")) {
        auto exts = read_string_list(f["extensions"]);
        if (!exts) return fail("invalid args `filters` for command `save`: " + exts.error());
        filter.extensions = std::move(*exts);
      }
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

// Works on the window "main" whatever the arguments say, as they aren't passed in. Each path
// answers `respond` once and returns.
void window_command(GtkApp& app, std::string_view cmd, ipc::Responder& respond) {
  auto window = app.window("main");
  if (!window) return respond(fail("window not found"));
  if (cmd == "show") {
    auto r = window->show();
    // For the start-up benchmark: one line when the page first shows its window.
    static bool traced = false;
    if (!traced) {
      traced = true;
      startup_mark("window-show");
    }
    // A success without a value is answered as JSON null; a failure carries the window's own error
    // text.
    return respond(r ? Result<Json>(Json(nullptr)) : fail(r.error()));
  }
  if (cmd == "is_visible") {
    auto r = window->is_visible();
    return respond(r ? Result<Json>(Json(*r)) : fail(r.error()));
  }
  if (cmd == "is_fullscreen") {
    auto r = window->is_fullscreen();
    return respond(r ? Result<Json>(Json(*r)) : fail(r.error()));
  }
  if (cmd == "title") return respond(Json(app.context().config.main_window.title));
  if (cmd == "get_all_windows") return respond(Json::array({"main"}));
  respond(fail("plugin:window|" + std::string(cmd) + " is not available in this build"));
}

}  // namespace

// Picks the handler by plugin, then by command. Each branch that recognises its command returns,
// so an unknown command of a known plugin falls through to the error at the end. `respond` is
// taken by value because dialogs and background work keep copies of it and answer after this
// function has returned.
void handle_plugin_command(GtkApp& app, const std::string& name, const Json& args, ipc::Responder respond) {
  // "plugin:<plugin>|<command>"
  const auto bar = name.find('|');
  // 7 is the length of "plugin:", so the name must begin with that prefix. In
  // "plugin:event|listen" the bar is at 12, which gives the plugin substr(7, 5), "event", and the
  // command "listen". Without a bar the command is empty and matches none of the names below.
  const std::string plugin = bar == std::string::npos ? name.substr(7) : name.substr(7, bar - 7);
  const std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
  const auto& config = app.context().config;

  if (plugin == "window") return window_command(app, cmd, respond);
  if (plugin == "app") {
    if (cmd == "name") return respond(Json(config.product_name));
    if (cmd == "version") return respond(Json(app.context().package.version.text()));
    if (cmd == "identifier") return respond(Json(config.identifier));
    if (cmd == "framework_version") {
      return respond(Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                          "." + std::to_string(webkit_get_micro_version())));
    }
  }
  if (plugin == "event") {
    if (cmd == "listen") {
      auto event = text_arg(args, "event");
      if (!event) return respond(fail("invalid args `event` for command `listen`: " + event.error()));
      // The channel may come as text, which parse_channel_id reads, or as a plain unsigned number.
      // A negative number, another type or unreadable text leaves it unset and is refused.
      std::optional<std::uint64_t> channel;
      if (args.contains("handler") && args["handler"].is_string()) {
        channel = ipc::parse_channel_id(args["handler"].get<std::string>());
      } else if (args.contains("handler") && args["handler"].is_number_unsigned()) {
        channel = args["handler"].get<std::uint64_t>();
      }
      if (!channel) return respond(fail("invalid args `handler` for command `listen`: expected a channel"));
      // The answer is the listener's id, which the page has to give back as `eventId`, with the
      // same event name, to unlisten.
      return respond(Json(app.add_listener(*event, *channel)));
    }
    if (cmd == "unlisten") {
      auto event = text_arg(args, "event");
      if (!event) return respond(fail("invalid args `event` for command `unlisten`: " + event.error()));
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        return respond(fail("invalid args `eventId` for command `unlisten`: expected u64"));
      }
      app.remove_listener(*event, args["eventId"].get<std::uint64_t>());
      return respond(Json(nullptr));
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = text_arg(args, "event");
      if (!event) return respond(fail("invalid args `event` for command `" + cmd + "`: " + event.error()));
      // emit_to goes out the same way as emit, and a missing payload is sent as null.
      app.emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
      return respond(Json(nullptr));
    }
  }
  if (plugin == "dialog") {
    if (cmd == "message") {
      MessageDialog d;
      d.title = opt_text_arg(args, "title", config.product_name);
      d.message = opt_text_arg(args, "message");
      d.ok_label = opt_text_arg(args, "okLabel");
      d.cancel_label = opt_text_arg(args, "cancelLabel");
      // The cancel label alone decides the buttons: with "Keep" there are two, and with no label
      // only the OK button.
      d.buttons = d.cancel_label.empty() ? DialogButtons::Ok : DialogButtons::OkCancel;
      // The answer is sent from the callback, once the user has closed the dialog, and not when
      // this function returns.
      return app.message_dialog(std::move(d), [respond](bool ok) { respond(Json(ok)); });
    }
    if (cmd == "open") {
      const bool directory = args.value("directory", false);
      const bool multiple = args.value("multiple", false);
      const std::string title = opt_text_arg(args, "title");
      // `directory` takes precedence: a single folder is picked even when `multiple` is also true.
      if (directory) {
        return app.pick_folder(title, [respond](std::optional<std::filesystem::path> p) {
          respond(p ? Json(p->string()) : Json(nullptr));
        });
      }
      return app.pick_files(title, multiple, [respond, multiple](std::vector<std::filesystem::path> paths) {
        // The shape follows the request, not the number chosen: null for nothing, a bare string
        // when `multiple` is off, and an array when it is on, so one file then gives ["/a.txt"].
        if (paths.empty()) return respond(Json(nullptr));
        if (!multiple) return respond(Json(paths.front().string()));
        Json list = Json::array();
        for (const auto& p : paths) list.push_back(p.string());
        respond(list);
      });
    }
  }
  if (plugin == "dialog" && cmd == "save") {
    auto dialog = save_dialog(args);
    // Bad options are answered here, before any dialog opens.
    if (!dialog) return respond(fail(dialog.error()));
    // With copyFrom, a file the program holds (a fetched attachment) is written where the user
    // chose: the page itself can't write files.
    std::optional<std::filesystem::path> copy_from;
    if (args.is_object() && args.contains("copyFrom")) {
      // The source is settled before the dialog too, so a file that held_file refuses costs the
      // user no pointless choice of folder.
      auto from = text_arg(args, "copyFrom");
      if (!from) return respond(fail("invalid args `copyFrom` for command `save`: " + from.error()));
      auto held = held_file(app.data_root(), *from);
      if (!held) return respond(fail(held.error()));
      copy_from = std::move(*held);
    }
    // `app` is captured by reference and so must outlive the open dialog; the source path is
    // captured by value.
    return app.save_file(std::move(*dialog), [&app, respond, copy_from](std::optional<std::filesystem::path> p) {
      // A cancelled dialog answers null. Without copyFrom the chosen path is the whole answer and
      // nothing is written.
      if (!p || !copy_from) return respond(p ? Json(p->string()) : Json(nullptr));
      // The copy may be long, so it runs on the blocking pool, and the path is answered only after
      // the copy has succeeded. Both paths are copied into the task because the callback's own
      // values are gone by then.
      boost::asio::post(app.runtime().blocking(), [respond, from = *copy_from, to = *p] {
        auto copied = copy_held_file(from, to);
        respond(copied ? Result<Json>(Json(to.string())) : fail(copied.error()));
      });
    });
  }
  // `respond` can be moved here because this branch returns at once and doesn't use it again.
  if (plugin == "updater") return updater::handle_updater_command(app, cmd, args, std::move(respond));
  if (plugin == "notification") {
    // No prompt is shown for notifications: the three permission commands answer at once with a
    // fixed grant.
    if (cmd == "is_permission_granted") return respond(Json(true));
    if (cmd == "request_permission" || cmd == "permission_state") return respond(Json("granted"));
    if (cmd == "notify" || cmd == "show") {
      const Json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
      // Title and body are copied out as strings because `opts` refers into `args`, which may be
      // gone when the background task runs.
      const std::string title = opt_text_arg(opts, "title", config.product_name);
      const std::string body = opt_text_arg(opts, "body");
      // D-Bus can be slow; keep the main thread free.
      boost::asio::post(app.runtime().blocking(), [title, body, respond] {
        auto r = notify(title, body);
        // Sent from a pool thread once the server has replied or the call has failed, so the page
        // learns whether the notification was accepted.
        respond(r ? Result<Json>(Json(nullptr)) : fail("notification failed: " + r.error()));
      });
      return;
    }
  }
  if (plugin == "process" && cmd == "restart") {
    app.restart();
    return respond(Json(nullptr));
  }
  // Reached by unknown plugins and by unknown commands of the plugins handled above, so they get
  // an answer instead of leaving the page waiting.
  respond(fail(name + " is not available in this build"));
}

}  // namespace tevra::gui

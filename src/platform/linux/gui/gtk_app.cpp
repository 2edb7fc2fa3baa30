/*
 * Runs the desktop program's window and dialogs on the GTK main thread. Work from other threads
 * gets there through post_to_main, which keeps each closure on the heap until it has run;
 * run_on_main also waits for it to finish. Dialogs are shown without blocking, and a response
 * handler later closes the dialog and calls the caller's callback. An event becomes one channel
 * message per listener, delivered as script in the main page. The listener table and the last save
 * folder each have their own lock.
 */
#include "platform/linux/gui/gtk_app.h"

#include <chrono>
#include <thread>

#include "platform/linux/gui/main_window.h"
#include "platform/save_folder.h"
#include "util/bounded_call.h"
#include "util/json.h"
#include "util/log.h"

namespace tevra::gui {
namespace {

// Set by the GtkApp constructor; until then it matches no running thread, so on_main_thread
// returns false.
std::thread::id g_main_thread_id;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// On the thread that owns the default main context GLib calls fn before this returns; from other
// threads it is queued. A caller must therefore not hold a lock that fn takes. free_posted deletes
// the closure afterwards.
void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             free_posted);
}

// Channel messages go to the page's shim dispatcher.
class WebviewChannelSink final : public ipc::ChannelSink {
 public:
  explicit WebviewChannelSink(GtkApp& app) : app_(app) {}
  // The text is JavaScript source, ending in a call such as __deliver(7,{...}); the guard in front
  // skips a page that has no window.__TEVRA__. Success is returned without waiting for the page.
  Status send(std::uint64_t channel_id, const Json& message) override {
    app_.evaluate_in_main("window.__TEVRA__&&window.__TEVRA__.__deliver(" + std::to_string(channel_id) + "," +
                          json_text(message) + ")");
    return {};
  }

 private:
  GtkApp& app_;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::function<void(bool)>*>(data);
  // Closing the dialog's window gives GTK_RESPONSE_DELETE_EVENT, which counts as not confirmed.
  const bool confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES || response == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Moved out and freed before the call, so nothing is left to clean up whatever the callback
  // does.
  auto callback = std::move(*done);
  delete done;
  callback(confirmed);
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread_id; }

Status run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  // Bounded: a main thread stuck in a modal dialog must not hang a task thread for ever. A call
  // given up on never runs later: it may hold references into this frame.
  return call_and_wait(post_to_main, std::move(fn), std::chrono::seconds(10));
}

GtkApp::GtkApp(const context::AppContext& ctx, std::filesystem::path data_root)
    : ctx_(ctx), data_root_(std::move(data_root)), sink_(std::make_shared<WebviewChannelSink>(*this)) {
  // The object must be built on the thread that will run the GTK loop, as this id decides what
  // counts as the main thread.
  g_main_thread_id = std::this_thread::get_id();
  runtime_.set_main_dispatcher([](std::function<void()> fn) { post_to_main(std::move(fn)); });
}

// This body runs before the members are destroyed, so the runtime is told to stop while the state
// its tasks may use still exists.
GtkApp::~GtkApp() { runtime_.stop(); }

namespace {

// Every window of the program (the main window, dialogs) shows the program's own icon. A picture
// that doesn't decode leaves the toolkit's default; start-up goes on.
void set_default_window_icon(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Closed even after a failed write, as a loader must be closed before its last reference goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (written && closed) {
    // The pixbuf belongs to the loader; GTK takes its own reference, so the loader can be dropped
    // below.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

}  // namespace

void GtkApp::create_main_window() {
  // The page is asked for first: the icon reaches the window once it is decoded.
  main_ = build_main_window(*this);
  set_default_window_icon(ctx_.default_window_icon_png);
}

WebKitWebView* GtkApp::main_webview() const { return main_ ? main_->webview() : nullptr; }

void GtkApp::evaluate_in_main(std::string script) {
  auto run = [this, script = std::move(script)] {
    // Looked up when the script runs, not when it is queued, so the view is touched on the main
    // thread. With no window yet the script is dropped.
    if (auto* view = main_webview()) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread()) {
    run();
  } else {
    post_to_main(std::move(run));
  }
}

std::uint64_t GtkApp::add_listener(const std::string& event, std::uint64_t channel_id) {
  std::lock_guard lock(listeners_mutex_);
  // One counter serves all events, so an id is unique across them. It names the registration, and
  // one channel may have several.
  const std::uint64_t id = next_listener_++;
  listeners_[event].push_back(Listener{id, channel_id});
  return id;
}

void GtkApp::remove_listener(const std::string& event, std::uint64_t listener_id) {
  std::lock_guard lock(listeners_mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.id == listener_id; });
}

void GtkApp::emit(std::string_view event, const Json& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    // Copied so that the lock isn't held while sending. A listener removed after the copy may
    // still be sent this event; the page ignores channel ids it no longer knows.
    if (auto it = listeners_.find(std::string(event)); it != listeners_.end()) targets = it->second;
  }
  for (const auto& l : targets) {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["id"] = l.id;
    message["payload"] = payload;
    (void)sink_->send(l.channel_id, message);
  }
}

std::shared_ptr<WindowHandle> GtkApp::window(std::string_view label) {
  if (label == "main" && main_) return main_;
  return nullptr;
}

void GtkApp::message_dialog(MessageDialog dialog, std::function<void(bool)> done) {
  post_to_main([dialog = std::move(dialog), done = std::move(done)]() mutable {
    // The message goes through "%s", so a percent sign in it isn't read as a format.
    GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                          "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
    // An empty label falls back to a stock word. The response ids must agree with
    // on_dialog_response: OK and YES confirm, CANCEL and NO don't.
    switch (dialog.buttons) {
      case DialogButtons::Ok:
        gtk_dialog_add_button(GTK_DIALOG(w), dialog.ok_label.empty() ? "OK" : dialog.ok_label.c_str(), GTK_RESPONSE_OK);
        break;
      case DialogButtons::OkCancel:
        gtk_dialog_add_button(GTK_DIALOG(w), dialog.cancel_label.empty() ? "Cancel" : dialog.cancel_label.c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(w), dialog.ok_label.empty() ? "OK" : dialog.ok_label.c_str(), GTK_RESPONSE_OK);
        break;
      case DialogButtons::YesNo:
        gtk_dialog_add_button(GTK_DIALOG(w), dialog.cancel_label.empty() ? "No" : dialog.cancel_label.c_str(),
                              GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(w), dialog.ok_label.empty() ? "Yes" : dialog.ok_label.c_str(),
                              GTK_RESPONSE_YES);
        break;
    }
    // on_dialog_response owns this heap copy and frees it when the response comes.
    g_signal_connect(w, "response", G_CALLBACK(on_dialog_response), new std::function<void(bool)>(std::move(done)));
    gtk_widget_show(w);
  });
}

namespace {

struct PickRequest {
  bool folder;
  std::function<void(std::vector<std::filesystem::path>)> done;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes the request back, so it is freed on return. A cancelled chooser still calls done, with
  // an empty list.
  std::unique_ptr<PickRequest> req(static_cast<PickRequest*>(data));
  std::vector<std::filesystem::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      // The caller owns both the strings and the list that GTK returns, so each is freed.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  req->done(std::move(paths));
}

void show_chooser(std::string title, bool folder, bool multiple,
                  std::function<void(std::vector<std::filesystem::path>)> done) {
  post_to_main([title = std::move(title), folder, multiple, done = std::move(done)]() mutable {
    // No parent window keeps the native chooser alive; the reference made here lasts until
    // on_pick_response drops it.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    auto* req = new PickRequest{folder, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), req);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace

void GtkApp::pick_files(std::string title, bool multiple,
                        std::function<void(std::vector<std::filesystem::path>)> done) {
  show_chooser(std::move(title), false, multiple, std::move(done));
}

void GtkApp::pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) {
  // The shared chooser returns a list; with multiple selection off it holds one folder at most,
  // and an empty list means cancelled.
  show_chooser(std::move(title), true, false, [done = std::move(done)](std::vector<std::filesystem::path> paths) {
    if (paths.empty()) {
      done(std::nullopt);
    } else {
      done(std::move(paths.front()));
    }
  });
}

namespace {

using SaveDone = std::function<void(std::optional<std::filesystem::path>)>;

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveDone> done(static_cast<SaveDone*>(data));
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  (*done)(std::move(path));
}

}  // namespace

SaveFolders GtkApp::save_folders() {
  SaveFolders folders;
  {
    std::lock_guard lock(save_mutex_);
    folders.last_used = last_save_folder_;
  }
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) folders.downloads = downloads;
  if (const char* home = g_get_home_dir()) folders.home = home;
  return folders;
}

void GtkApp::save_file(SaveDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) {
  // Worked out before the routes part, so scripted and real saves begin from the same folder and
  // name.
  const SaveStart start = save_dialog_start(dialog.default_path, save_folders());
  // The next save opens where this one went.
  auto chosen = [this, done = std::move(done)](std::optional<std::filesystem::path> path) {
    // "/home/a/x.txt" is remembered as "/home/a"; a cancelled save or a bare file name keeps the
    // earlier folder.
    if (path && path->has_parent_path()) {
      std::lock_guard lock(save_mutex_);
      last_save_folder_ = path->parent_path();
    }
    done(std::move(path));
  };
  if (scripted_) {
    std::string answer = scripted_->next();
    std::optional<std::filesystem::path> path;
    if (!answer.empty() && answer != "cancel") path = save_answer_path(answer, start);
    // Goes through the same wrapper on the main thread as a real dialog's answer, so the folder is
    // remembered here too.
    post_to_main([chosen = std::move(chosen), path = std::move(path)]() mutable { chosen(std::move(path)); });
    return;
  }
  post_to_main([dialog = std::move(dialog), start, chosen = std::move(chosen)]() mutable {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.empty() ? nullptr : dialog.title.c_str(), nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* fc = GTK_FILE_CHOOSER(chooser);
    // copy_held_file replaces a file without asking, so the question has to be put here.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, dialog.can_create_directories);
    if (!start.folder.empty()) gtk_file_chooser_set_current_folder(fc, start.folder.c_str());
    if (!start.name.empty()) gtk_file_chooser_set_current_name(fc, start.name.c_str());
    for (const auto& f : dialog.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without the dot: "png" becomes "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), new SaveDone(std::move(chosen)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

Status GtkApp::open_url(std::string_view url) {
  std::string text(url);
  std::string error;
  // Capturing locals by reference relies on run_on_main never running the closure after giving up.
  // ran reports a failed wait, error a failed launch.
  auto ran = run_on_main([&] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
      error = err ? err->message : "no application for this address";
      if (err) g_error_free(err);
    }
  });
  if (!ran) return ran;
  if (!error.empty()) return fail(error);
  return {};
}

void GtkApp::exit(int code) {
  // Stored before the quit is posted, so the code is in place when the loop ends.
  exit_code_.store(code);
  post_to_main([] {
    // gtk_main_quit needs a running loop; without one, just the stored code remains.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkApp::restart() {
  // Set before exit posts the quit, so the flag can be read as soon as the loop returns.
  restart_.store(true);
  exit(0);
}

}  // namespace tevra::gui

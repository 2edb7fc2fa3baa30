/*
 * Creates the program's single GTK window with its webview and carries out the show, hide,
 * fullscreen and print requests made on it. Operations that touch GTK hop to the main thread
 * through run_on_main and hand their result back by captured reference; the fullscreen flag is an
 * atomic, written both by the request and by the window's own state events. build_main_window
 * works in a fixed order: storage and web context, injected bridge script, webview, window, signal
 * handlers, and only then the first load. The handlers receive raw pointers to the app or the
 * window handle, so both must outlive the widgets that emit the signals.
 */
#include "platform/linux/gui/main_window.h"

#include <cairo.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/navigation_guard.h"
#include "app/quit.h"
#include "app/tray.h"
#include "ipc/states.h"
#include "platform/linux/gui/bridge.h"
#include "platform/linux/gui/gtk_app.h"
#include "platform/linux/gui/page_recovery.h"
#include "platform/linux/gui/webview_extension.h"
#include "shared/app_state.h"
#include "shared/config.h"
#include "util/startup_trace.h"

namespace tevra::gui {

// Keeps plain pointers and takes no GObject references, so holding a MainWindow doesn't keep its
// widgets alive.
MainWindow::MainWindow(GtkApp& app, GtkWidget* window, WebKitWebView* webview)
    : app_(app), window_(window), webview_(webview) {}

// A failed hop to the main thread is returned as an error, so callers can tell it from a hidden
// window.
Result<bool> MainWindow::is_visible() {
  bool visible = false;
  TRY(run_on_main([&] { visible = gtk_widget_get_visible(window_); }));
  return visible;
}

// Deiconify undoes a minimise; present then raises the window and also shows it if it was hidden,
// so this one call covers both states.
Status MainWindow::show() {
  return run_on_main([&] {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

// Hiding leaves the widget and its webview in place, so the page keeps its state until show() is
// called.
Status MainWindow::hide() {
  return run_on_main([&] { gtk_widget_hide(window_); });
}

// Reads the atomic directly, so it needs no hop to the main thread and can't wait on it.
Result<bool> MainWindow::is_fullscreen() { return fullscreen_.load(); }

// The flag changes only once the request has reached GTK; if the hop fails, the old value stays. A
// later window-state-event overwrites it through note_fullscreen with what the window really has.
Status MainWindow::set_fullscreen(bool on) {
  TRY(run_on_main([&] {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
  }));
  // The window manager confirms later; the request is the state the caller asked for.
  fullscreen_.store(on);
  return {};
}

namespace {

// A print runs after its dialog closes and ends with "finished", after "failed" when it failed.
struct PrintWait {
  // The null context means the default one, so running this loop also dispatches GTK's own events.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool finished = false;
  std::string error;
  ~PrintWait() { g_main_loop_unref(loop); }
};

// Copies the text because the GError belongs to the emitter. The fallback keeps the string
// non-empty, since print() reads an empty error as success. The loop isn't quit here because
// "finished" still follows.
void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  static_cast<PrintWait*>(data)->error = error && error->message ? error->message : "the print failed";
}

// The flag is needed besides the quit: quitting a loop that isn't running yet has no effect on a
// later run, so print() checks the flag first.
void on_print_finished(WebKitPrintOperation*, gpointer data) {
  auto* wait = static_cast<PrintWait*>(data);
  wait->finished = true;
  g_main_loop_quit(wait->loop);
}

// Leaves `finished` false, which is how print() tells a timeout from a completed job.
gboolean on_print_too_slow(gpointer data) {
  g_main_loop_quit(static_cast<PrintWait*>(data)->loop);
  return G_SOURCE_REMOVE;
}

// A sent print job ends in well under this, however large the page.
constexpr guint kPrintWaitSeconds = 300;

// The test program answers the print dialog from its script: "cancel" (or nothing) cancels, any
// other answer is the path of a PDF file to print to.
bool print_to_scripted_file(WebKitPrintOperation* op, const std::string& answer) {
  if (answer.empty() || answer == "cancel") return false;
  GtkPrintSettings* settings = gtk_print_settings_new();
  // The file printer's name is the toolkit's own text, translated as the toolkit translates it.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(answer.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : answer.c_str());
  g_free(uri);
  webkit_print_operation_set_print_settings(op, settings);
  g_object_unref(settings);
  // Starts the job without a dialog; its outcome arrives later through the signals print() has
  // connected.
  webkit_print_operation_print(op);
  return true;
}

}  // namespace

// Returns only after the job has ended or the time limit has passed. A cancelled dialog leaves the
// error empty and so counts as success.
Status MainWindow::print() {
  std::string error;
  TRY(run_on_main([&] {
    WebKitPrintOperation* op = webkit_print_operation_new(webview_);
    PrintWait wait;
    g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), &wait);
    g_signal_connect(op, "finished", G_CALLBACK(on_print_finished), &wait);
    const bool started =
        app_.scripted_dialogs()
            ? print_to_scripted_file(op, app_.scripted_dialogs()->next())
            : webkit_print_operation_run_dialog(op, GTK_WINDOW(window_)) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT;
    // The job's outcome arrives through the main loop: run it here until the print has ended.
    if (started && !wait.finished) {
      const guint timer = g_timeout_add_seconds(kPrintWaitSeconds, on_print_too_slow, &wait);
      g_main_loop_run(wait.loop);
      // A timer that fired has already removed itself, so only an unfired one is removed here.
      // After a timeout, a message already left by "failed" is kept in preference to the general
      // one.
      if (wait.finished) g_source_remove(timer);
      else if (wait.error.empty()) wait.error = "the print did not finish within " + std::to_string(kPrintWaitSeconds) + " s";
    }
    // `wait` lives on this stack frame, so the handlers must be gone before it ends, even if
    // something else still holds the operation.
    g_signal_handlers_disconnect_by_data(op, &wait);
    g_object_unref(op);
    error = std::move(wait.error);
  }));
  if (!error.empty()) return fail(error);
  return {};
}

namespace {

// FALSE leaves the decision to WebKit's default handling and TRUE says it was settled here. The
// early return also protects the cast below, which is valid only for these two decision types.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (navigation_decision(uri ? uri : "") == Navigation::Deny) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// TRUE stops GTK from destroying the window; FALSE lets the close go on to "destroy", which ends
// the main loop. Without an AppState there is nobody to ask, so the window closes.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  auto state = app->states().get<AppState>();
  if (!state) return FALSE;
  return on_main_window_close(*app, state) == CloseDecision::Proceed ? FALSE : TRUE;
}

// The event carries the full set of state bits, so the fullscreen bit is picked out whatever else
// changed.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<MainWindow*>(data)->note_fullscreen((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

// Ctrl+Q is the window's quit: the "tevra-quit" menu event, the same flow as the tray's "Quit Tevra".
gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  // Until AppState is registered the key does nothing, though it is still consumed.
  if (auto state = app->states().get<AppState>()) on_app_menu_event(*app, state, kAppQuitMenuId);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Indexed by WebKitLoadEvent, so the order must follow that enum: WEBKIT_LOAD_COMMITTED is 2 and
  // picks "load-committed".
  static const char* const names[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
  if (event >= WEBKIT_LOAD_STARTED && event <= WEBKIT_LOAD_FINISHED) startup_mark(names[event]);
}

void on_destroy(GtkWidget*, gpointer) {
  // Outside gtk_main the level is 0, and quitting then would only raise a GTK warning.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// WebKitWebDriver asks the automation session for a browsing context; the program has one
// window, so the driver gets the main webview (created controlled-by-automation for this).
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkApp*>(data)->main_webview();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tevra");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

// Calls GTK directly without run_on_main, so it must itself be called on the main thread.
std::shared_ptr<MainWindow> build_main_window(GtkApp& app) {
  const auto& settings = app.context().config.main_window;
  // The page's own storage (local storage, IndexedDB) lives in the data root with the rest.
  const std::string data_dir = (app.data_root() / "webview").string();
  // With XDG_CACHE_HOME set to /c the cache goes to /c/com.tevra.desktop/webview; otherwise it
  // goes under HOME's .cache. With neither set the path stays empty and WebKit chooses its own
  // place.
  std::string cache_dir;
  if (auto cache = env_var("XDG_CACHE_HOME")) {
    cache_dir = *cache + "/com.tevra.desktop/webview";
  } else if (auto home = env_var("HOME")) {
    cache_dir = *home + "/.cache/com.tevra.desktop/webview";
  }
  WebKitWebsiteDataManager* data_manager =
      cache_dir.empty() ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), nullptr)
                        : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                          "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // Must come before the first load, so that the page's schemes are known when it is requested.
  register_schemes(app, web_context);
  if (app.automation()) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  startup_mark("web-context");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame only, so embedded frames don't get it.
  WebKitUserScript* shim = webkit_user_script_new(bridge_shim_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);

  // These properties can be set only at construction, hence g_object_new rather than setters
  // afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", app.automation() ? TRUE : FALSE,
                                            nullptr));
  startup_mark("webview");
  WebKitSettings* ws = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  // Scales 0 to 255 channels to GDK's 0.0 to 1.0: 51 becomes 0.2.
  GdkRGBA bg{settings.background_red / 255.0, settings.background_green / 255.0, settings.background_blue / 255.0,
             settings.background_alpha / 255.0};
  webkit_web_view_set_background_color(view, &bg);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Showing a window doesn't show its children, so the view is shown now and appears as soon as
  // the window does.
  gtk_widget_show(GTK_WIDGET(view));

  auto handle = std::make_shared<MainWindow>(app, window, view);
  // Connected before the load below, so the first navigation passes through the guard too.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  reload_page_after_crashes(view);
  if (startup_tracing()) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &app);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), handle.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(on_quit_key), &app, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window), keys);
  // The window holds its own reference to the group, so this one can go.
  g_object_unref(keys);
  extend_main_webview(app, view, ucm);

  webkit_web_view_load_uri(view, settings.url.c_str());
  startup_mark("load-asked");
  if (settings.visible) gtk_widget_show(window);
  return handle;
}

}  // namespace tevra::gui

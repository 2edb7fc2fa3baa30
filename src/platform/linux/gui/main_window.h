#pragma once
// The window "main": a GtkWindow holding the one webview that shows the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "platform/app_handle.h"

namespace tevra::gui {

class GtkApp;

class MainWindow final : public WindowHandle {
 public:
  MainWindow(GtkApp& app, GtkWidget* window, WebKitWebView* webview);
  std::string label() const override { return "main"; }
  Result<bool> is_visible() override;
  Status show() override;
  Status hide() override;
  Result<bool> is_fullscreen() override;
  Status set_fullscreen(bool on) override;
  Status print() override;

  GtkWidget* widget() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  void note_fullscreen(bool on) { fullscreen_.store(on); }

 private:
  GtkApp& app_;
  GtkWidget* window_;
  WebKitWebView* webview_;
  std::atomic<bool> fullscreen_{false};
};

// Builds the window and its webview as the application context describes them.
std::shared_ptr<MainWindow> build_main_window(GtkApp& app);

}  // namespace tevra::gui

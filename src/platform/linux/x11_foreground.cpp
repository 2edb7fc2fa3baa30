#include "platform/linux/x11_foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

namespace tevra {

namespace {

// Xlib reports protocol errors through one process-wide handler. A window that vanished between
// two of our requests must fail the sample, not end the program; errors on displays that are not
// ours (the toolkit's) still go to the handler that was there before.
std::mutex g_ours_mutex;
std::multiset<Display*> g_ours;  // an address may be reused by a new connection before erase
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_once;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_ours_mutex);
    if (g_ours.count(d)) return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    XCloseDisplay(d);
    std::lock_guard lock(g_ours_mutex);
    if (auto it = g_ours.find(d); it != g_ours.end()) g_ours.erase(it);
  }
};

// One property as raw bytes; nullopt when absent or of another format.
std::optional<std::string> property_bytes(Display* d, Window w, Atom prop, Atom type, int format = 8) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual_type, &actual_format, &items, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (actual_format == format && (type == AnyPropertyType || actual_type == type)) {
    const std::size_t unit = format == 8 ? 1 : sizeof(long);  // Xlib hands 32-bit items as longs
    out = std::string(reinterpret_cast<const char*>(data), items * unit);
  }
  XFree(data);
  return out;
}

std::optional<unsigned long> property_cardinal(Display* d, Window w, const char* name, Atom type) {
  auto bytes = property_bytes(d, w, XInternAtom(d, name, False), type, 32);
  if (!bytes || bytes->size() < sizeof(long)) return std::nullopt;
  unsigned long v = 0;
  std::memcpy(&v, bytes->data(), sizeof v);
  return v;
}

std::optional<std::string> window_title(Display* d, Window w) {
  if (auto t = property_bytes(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False))) {
    return t;
  }
  XTextProperty prop{};
  if (XGetWMName(d, w, &prop) && prop.value) {
    std::string out;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && count > 0 && list) {
      out = list[0];
      XFreeStringList(list);
    } else {
      out.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
    }
    XFree(prop.value);
    return out;
  }
  return std::nullopt;
}

// In a Wayland session _NET_ACTIVE_WINDOW only follows X clients and goes stale while a native
// Wayland window has the focus, so nothing is sampled there.
bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

class X11Source : public ForegroundWindowSource {
 public:
  explicit X11Source(std::string display) : display_(std::move(display)) {}
  std::optional<ForegroundSample> sample() override { return x11_foreground_sample(display_); }

 private:
  std::string display_;
};

}  // namespace

std::string limit_title_utf16(const std::string& title) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(title);
  if (u.length() > 254) {
    u.truncate(254);
    if (U16_IS_LEAD(u.charAt(253))) u.setCharAt(253, 0xFFFD);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<ForegroundSample> x11_foreground_sample(const std::string& display) {
  std::call_once(g_handler_once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  if (display.empty() && wayland_session()) return std::nullopt;
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return std::nullopt;
  // A connection per sample: Xlib connections must not be shared across the runtime's threads.
  Display* opened = XOpenDisplay(name);
  if (!opened) return std::nullopt;
  {
    std::lock_guard lock(g_ours_mutex);
    g_ours.insert(opened);
  }
  std::unique_ptr<Display, DisplayCloser> d(opened);
  Display* dpy = d.get();
  const Window root = DefaultRootWindow(dpy);
  auto active = property_cardinal(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  const Window w = static_cast<Window>(*active);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs)) return std::nullopt;  // the window is gone
  auto pid = property_cardinal(dpy, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  if (ec) return std::nullopt;  // another user's process, or gone

  ForegroundSample s;
  s.process_id = static_cast<std::uint32_t>(*pid);
  s.window_title = limit_title_utf16(window_title(dpy, w).value_or(""));
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint)) {
    if (hint.res_class && *hint.res_class) s.app_name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (s.app_name.empty()) s.app_name = exe.stem().string();
  return s;
}

std::shared_ptr<ForegroundWindowSource> make_x11_foreground_source(std::string display) {
  return std::make_shared<X11Source>(std::move(display));
}

}  // namespace tevra

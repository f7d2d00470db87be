// The GTK shell: splash, message boxes and the main window with its web view.
//
// GTK is used from one thread only, the shell's own, which the module starts
// the first time it is asked to show anything and which runs the GTK main
// loop for the rest of the process. Every operation is handed to that thread
// and, where the caller needs an answer, waited for. The program's main
// thread therefore stays free for start-up work while the splash animates.
//
// WebKitGTK is not linked: it is opened with dlopen when the window is about
// to be made, so a missing runtime is a message and a browser, not a loader
// error, and the splash and dialogs work without it.

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/gtk/shell_abi.h"
#include "platform/shell_geometry.hpp"

namespace {

namespace shell = qa::platform::shell;

// Numbering of qa::platform::Icon, Buttons and Answer.
enum { kIconWarning, kIconError, kIconQuestion, kIconInformation };
enum { kButtonsOk, kButtonsYesNo };
enum { kAnswerOk, kAnswerYes, kAnswerNo };

constexpr const char* kProductName = "Qalvero Ads";

// Set by qa_shell_v1 and not copied, so the caller's table must outlive the shell. loadIcons and
// onScriptMessage read it on the shell's thread.
const QaShellHost* host = nullptr;
// Holds the default id, which belongs to no thread, until GTK has opened the display; started()
// tests for that value.
std::atomic<std::thread::id> guiThread{};

// Text that does not fit is cut, and the result still ends in a null character. A caller that
// wants no text may pass a null buffer or size 0.
void copyOut(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  (void)std::snprintf(out, size, "%s", text.c_str());
}

bool onGuiThread() { return guiThread.load() == std::this_thread::get_id(); }

// Queues `f` on the shell's thread; never runs it on the caller's.
void post(std::function<void()> f) {
  // The function moves to the heap because it outlives this call. GLib runs the last callback when
  // it drops the source, and that frees it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `f` on the shell's thread and waits for its result.
template <class R>
R call(std::function<R()> f) {
  // Queuing from the shell's own thread and then waiting would deadlock, since the loop that
  // should run the task would be the one waiting.
  if (onGuiThread()) return f();
  // A packaged_task can only be moved, while std::function needs something it can copy, hence the
  // shared pointer. An exception thrown by f reaches the caller through the future.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto result = task->get_future();
  post([task] { (*task)(); });
  return result.get();
}

// ---- Display facts (shell thread) -------------------------------------------

int displayDpi() {
  // GDK gives -1 when no resolution is set; that is passed on as 0.
  const double res = gdk_screen_get_resolution(gdk_screen_get_default());
  return res > 0 ? static_cast<int>(std::lround(res)) : 0;
}

GdkRectangle primaryScreen() {
  GdkRectangle r{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays, Wayland ones among them, name no primary monitor, so the first one stands in.
  // With no monitor at all the rectangle stays empty.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &r);
  return r;
}

std::string displayName() {
  // Used for the text of the start error only. Wayland comes first because a Wayland session often
  // sets DISPLAY as well.
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// ---- The program's icon -----------------------------------------------------

GList* iconList = nullptr;  // GdkPixbuf*, every size
// Borrowed: the reference is held by iconList.
GdkPixbuf* largestIcon = nullptr;

void loadIcons() {
  for (int i = 0; i < host->iconCount; ++i) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    // The loader has to be closed before its picture is complete, so a failed close discards the
    // icon as a failed write does.
    const bool ok = gdk_pixbuf_loader_write(loader, host->iconData[i], host->iconSizes[i], nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) {
      // The picture belongs to the loader, which is released below; this reference keeps it for
      // the list.
      g_object_ref(pixbuf);
      iconList = g_list_append(iconList, pixbuf);
      largestIcon = pixbuf;  // sizes come smallest first
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
}

// ---- Splash -------------------------------------------------------------------

std::mutex textMu;
std::string splashText;  // guarded by textMu; read by every frame

// State of the splash on screen, made by showSplashNow and freed by closeSplashNow. It carries the
// promises startSplash waits on, so whoever removes the splash must fulfil those still open.
struct Splash {
  GtkWidget* window = nullptr;
  guint timer = 0;
  // Monotonic microseconds, so a change of the system clock does not make the progress bar jump.
  gint64 startedUs = 0;
  shell::SplashLayout layout;
  cairo_surface_t* icon = nullptr;
  std::vector<std::promise<void>> shown;  // fulfilled at the first frame
};
Splash* splash = nullptr;  // shell thread only

// Draws one line of text centred in the band both ways. Width and alignment do the horizontal part
// in Pango; the vertical part is worked out from the measured height.
void drawText(cairo_t* cr, const std::string& text, const shell::Rect& band, int size, bool bold) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoContext* context = pango_layout_get_context(layout);
  pango_context_set_base_dir(context, PANGO_DIRECTION_RTL);
  pango_layout_context_changed(layout);
  // Without this Pango would take the direction from the text itself, and a line starting with
  // Latin letters would be laid out left to right.
  pango_layout_set_auto_dir(layout, FALSE);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // An absolute size is in device units and not in points, so Pango does not scale by the screen's
  // resolution again; the layout was already computed from displayDpi.
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, band.width * PANGO_SCALE);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, text.c_str(), -1);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // In a band 40 high, text 24 high starts 8 below the top edge.
  cairo_move_to(cr, band.x, band.y + (band.height - h) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void setColour(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

void fillRect(cairo_t* cr, const shell::Rect& r) {
  cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  cairo_fill(cr);
}

// Draws a whole frame from the layout, the current text and the time elapsed. Returning TRUE keeps
// GTK's own drawing from following it.
gboolean paintSplash(GtkWidget*, cairo_t* cr, gpointer) {
  if (splash == nullptr) return FALSE;
  const auto& l = splash->layout;
  setColour(cr, 0x0b3d31);
  cairo_paint(cr);
  if (splash->icon != nullptr) {
    cairo_save(cr);
    cairo_set_source_surface(cr, splash->icon, l.icon.x, l.icon.y);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  std::string text;
  {
    // The text is copied so that the lock is not held while Pango draws; startSplash takes the
    // same lock on another thread.
    std::lock_guard lock(textMu);
    text = splashText;
  }
  cairo_set_source_rgb(cr, 1, 1, 1);
  drawText(cr, kProductName, l.titleBand, l.titleSize, true);
  setColour(cr, 0xdbe7e2);
  drawText(cr, text, l.statusBand, l.statusSize, false);
  setColour(cr, 0x1a5646);
  fillRect(cr, l.track);
  // The bar follows elapsed time and not a count of frames, so a late or skipped frame does not
  // slow it down.
  const auto elapsedMs = (g_get_monotonic_time() - splash->startedUs) / 1000;
  const shell::Rect bar = shell::progressBar(l.track, elapsedMs);
  if (bar.width > 0) {
    setColour(cr, 0xc9f26b);
    fillRect(cr, bar);
  }
  // A promise can be fulfilled once only, so the list is emptied at once; the next frame would
  // otherwise throw.
  for (auto& p : splash->shown) p.set_value();
  splash->shown.clear();
  return TRUE;
}

// A surface of the icon at `size` logical pixels, sharp at the window's scale.
cairo_surface_t* iconSurface(GtkWidget* widget, int size) {
  if (largestIcon == nullptr || size <= 0) return nullptr;
  // With a scale of 2, a size of 64 gives a picture of 128 pixels, and the surface carries the
  // scale so that it still covers 64 logical pixels.
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(largestIcon, size * scale, size * scale, GDK_INTERP_HYPER);
  if (scaled == nullptr) return nullptr;
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(scaled, scale, nullptr);
  g_object_unref(scaled);
  return surface;
}

// May be called at any time on the shell's thread, and does nothing when no splash is up. Reveal,
// message boxes, the user's close and closeSplash all end here.
void closeSplashNow() {
  if (splash == nullptr) return;
  Splash* s = splash;
  // Cleared before the teardown, so a draw or a nested close set off by destroying the window
  // finds no splash.
  splash = nullptr;
  if (s->timer != 0) g_source_remove(s->timer);
  // A splash closed before its first frame still releases a startSplash that is waiting for it.
  for (auto& p : s->shown) p.set_value();
  if (s->icon != nullptr) cairo_surface_destroy(s->icon);
  gtk_widget_destroy(s->window);
  delete s;
}

// Shows the splash, or redraws the one that is up so that it picks up new text. The promise, if
// given, is fulfilled at once in the second case and by the first frame or the closing in the
// first.
void showSplashNow(std::promise<void>* shown) {
  if (splash != nullptr) {
    gtk_widget_queue_draw(splash->window);
    if (shown != nullptr) shown->set_value();
    return;
  }
  auto* s = new Splash;
  s->layout = shell::splashLayout(displayDpi());
  s->startedUs = g_get_monotonic_time();
  // Moved out of the caller's object, so the splash holds the promise even after startSplash has
  // stopped waiting.
  if (shown != nullptr) s->shown.push_back(std::move(*shown));
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = w;
  gtk_window_set_title(GTK_WINDOW(w), kProductName);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  if (iconList != nullptr) gtk_window_set_icon_list(GTK_WINDOW(w), iconList);
  // Keeps GTK from painting the theme's background under the splash.
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_widget_set_size_request(w, s->layout.width, s->layout.height);
  gtk_window_set_default_size(GTK_WINDOW(w), s->layout.width, s->layout.height);
  const GdkRectangle screen = primaryScreen();
  const shell::Rect at = shell::centred(screen.width, screen.height, s->layout.width, s->layout.height);
  // The centred position is worked out from the monitor's size alone, so the monitor's origin is
  // added; a second monitor to the right may start at x 1920.
  gtk_window_move(GTK_WINDOW(w), screen.x + at.x, screen.y + at.y);
  g_signal_connect(w, "draw", G_CALLBACK(paintSplash), nullptr);
  // The user may close it like any window; start-up goes on without it.
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     closeSplashNow();
                     // The window is gone already, so TRUE stops GTK from destroying it a second
                     // time.
                     return TRUE;
                   }),
                   nullptr);
  // A cursor is set on the GdkWindow, which does not exist before the widget is realized.
  g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     GdkCursor* wait = gdk_cursor_new_for_display(gtk_widget_get_display(widget), GDK_WATCH);
                     gdk_window_set_cursor(gtk_widget_get_window(widget), wait);
                     g_object_unref(wait);
                   }),
                   nullptr);
  s->icon = iconSurface(w, s->layout.icon.width);
  // About 30 frames a second. The timer repeats until closeSplashNow removes it by the id kept
  // here.
  s->timer = g_timeout_add(
      33,
      [](gpointer) -> gboolean {
        if (splash != nullptr) gtk_widget_queue_draw(splash->window);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  // Set before the window is shown, since paintSplash draws nothing without it.
  splash = s;
  gtk_widget_show_all(w);
}

// ---- Message boxes ------------------------------------------------------------

void rightToLeft(GtkWidget* widget) {
  gtk_widget_set_direction(widget, GTK_TEXT_DIR_RTL);
  if (GTK_IS_LABEL(widget)) {
    // Left and 0 mean the start edge, which right-to-left is the right one.
    gtk_label_set_justify(GTK_LABEL(widget), GTK_JUSTIFY_LEFT);
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0F);
  }
  if (GTK_IS_CONTAINER(widget)) {
    // forall also visits a container's internal children, such as the parts of a dialog that hold
    // its buttons, which foreach may leave out.
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { rightToLeft(child); }, nullptr);
  }
}

// Shows a modal box and returns one of the kAnswer values. gtk_dialog_run runs a main loop of its
// own, so queued operations and timers go on while the box is open, and state checked before it
// may have changed after it.
int askNow(const std::string& text, int icon, int buttons, int preselected) {
  // The splash stays above other windows and could cover the question.
  closeSplashNow();
  // A plain dialog rather than GtkMessageDialog, which no longer shows an icon.
  const char* iconName = "dialog-warning";
  switch (icon) {
    case kIconError: iconName = "dialog-error"; break;
    case kIconQuestion: iconName = "dialog-question"; break;
    case kIconInformation: iconName = "dialog-information"; break;
    default: break;
  }
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), kProductName);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (iconList != nullptr) gtk_window_set_icon_list(GTK_WINDOW(dialog), iconList);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(row), 16);
  GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_widget_set_hexpand(label, TRUE);
  gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row);

  if (buttons == kButtonsYesNo) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "نعم", GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "لا", GTK_RESPONSE_NO);
    // Anything but a preselected yes makes no the default, so pressing Enter by habit does not
    // agree.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), preselected == kAnswerYes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "حسنًا", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  // Comes after the buttons and the label are added, because it walks the widgets that exist at
  // that moment.
  rightToLeft(dialog);
  gtk_widget_show_all(row);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // A box with one button has one answer, however it was closed.
  if (buttons != kButtonsYesNo) return kAnswerOk;
  // Closing the box without choosing is never a yes.
  return response == GTK_RESPONSE_YES ? kAnswerYes : kAnswerNo;
}

// ---- WebKitGTK, opened at run time -----------------------------------------

struct WebKit {
  // decltype takes each type from the WebKit headers without using the function, so no symbol has
  // to be found at link or load time. A function called through this table needs a field here and
  // a resolve line in loadWebKit.
  decltype(&webkit_get_major_version) majorVersion = nullptr;
  decltype(&webkit_get_minor_version) minorVersion = nullptr;
  decltype(&webkit_get_micro_version) microVersion = nullptr;
  decltype(&webkit_website_data_manager_get_type) dataManagerType = nullptr;
  decltype(&webkit_website_data_manager_get_cookie_manager) cookieManager = nullptr;
  decltype(&webkit_cookie_manager_set_persistent_storage) keepCookies = nullptr;
  decltype(&webkit_web_context_new_with_website_data_manager) newContext = nullptr;
  decltype(&webkit_user_content_manager_new) newContentManager = nullptr;
  decltype(&webkit_user_content_manager_register_script_message_handler) registerHandler = nullptr;
  decltype(&webkit_user_script_new) newScript = nullptr;
  decltype(&webkit_user_content_manager_add_script) addScript = nullptr;
  decltype(&webkit_user_script_unref) unrefScript = nullptr;
  decltype(&webkit_web_view_get_type) webViewType = nullptr;
  decltype(&webkit_web_view_get_settings) settings = nullptr;
  decltype(&webkit_web_view_load_uri) loadUri = nullptr;
  decltype(&webkit_web_view_get_uri) currentUri = nullptr;
  decltype(&webkit_javascript_result_get_js_value) jsValue = nullptr;
  decltype(&jsc_value_is_string) isString = nullptr;
  decltype(&jsc_value_to_string) toText = nullptr;
};
// Stays all null until loadWebKit has found every function; openWindowNow checks webkitLoaded
// before using it.
WebKit webkit;
bool webkitLoaded = false;

template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& missing) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    // Keeps the first missing name for the message; later failures do not overwrite it.
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

// Returns the version when ok is set to true, and otherwise the reason for the failure.
std::string loadWebKit(bool& ok) {
  constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";
  // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not at a later
  // call. RTLD_LOCAL keeps the library's symbols out of the global lookup. The handle is not
  // closed, so the function pointers stay valid.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    ok = false;
    return why != nullptr ? why : kLibrary;
  }
  std::string missing;
  // Filled apart from the global table, which is then replaced in one go or not at all.
  WebKit w;
  resolve(lib, "webkit_get_major_version", w.majorVersion, missing);
  resolve(lib, "webkit_get_minor_version", w.minorVersion, missing);
  resolve(lib, "webkit_get_micro_version", w.microVersion, missing);
  resolve(lib, "webkit_website_data_manager_get_type", w.dataManagerType, missing);
  resolve(lib, "webkit_website_data_manager_get_cookie_manager", w.cookieManager, missing);
  resolve(lib, "webkit_cookie_manager_set_persistent_storage", w.keepCookies, missing);
  resolve(lib, "webkit_web_context_new_with_website_data_manager", w.newContext, missing);
  resolve(lib, "webkit_user_content_manager_new", w.newContentManager, missing);
  resolve(lib, "webkit_user_content_manager_register_script_message_handler", w.registerHandler, missing);
  resolve(lib, "webkit_user_script_new", w.newScript, missing);
  resolve(lib, "webkit_user_content_manager_add_script", w.addScript, missing);
  resolve(lib, "webkit_user_script_unref", w.unrefScript, missing);
  resolve(lib, "webkit_web_view_get_type", w.webViewType, missing);
  resolve(lib, "webkit_web_view_get_settings", w.settings, missing);
  resolve(lib, "webkit_web_view_load_uri", w.loadUri, missing);
  resolve(lib, "webkit_web_view_get_uri", w.currentUri, missing);
  resolve(lib, "webkit_javascript_result_get_js_value", w.jsValue, missing);
  // The jsc functions may live in a library WebKit depends on; dlsym searches the dependencies of
  // the handle as well.
  resolve(lib, "jsc_value_is_string", w.isString, missing);
  resolve(lib, "jsc_value_to_string", w.toText, missing);
  if (!missing.empty()) {
    ok = false;
    return std::string(kLibrary) + " has no " + missing;
  }
  webkit = w;
  ok = true;
  return std::to_string(w.majorVersion()) + "." + std::to_string(w.minorVersion()) + "." +
         std::to_string(w.microVersion());
}

// ---- Main window ------------------------------------------------------------

// The two functions the page may call. They exist only in the top frame.
constexpr const char* kPageFunctions = R"JS(
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  const send = (name, value) => { try { handlers[name].postMessage(value); } catch (e) {} };
  window.openExternal = (address) => { send('openExternal', typeof address === 'string' ? address : null); };
  window.appReady = () => { send('appReady', null); };
})();
)JS";

// State of the main window, made by openWindowNow and deleted by its destroy handler.
// openWindowNow fills the first five fields by position, so their order matters. The revealed and
// maximized flags go from false to true once and are not reset.
struct Window {
  GtkWidget* window = nullptr;
  void (*onClosed)(void*) = nullptr;
  void* arg = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;  // "scheme://host[:port]" of the page the window opened
  bool revealed = false;
  bool maximized = false;
  int revealWidth = 0;
  int revealHeight = 0;
  guint maximizeTimer = 0;
};
Window* mainWindow = nullptr;  // shell thread only

void maximizeNow() {
  // Reached from onConfigure when the new size arrives or from the timer in revealNow, whichever
  // is first; the flag makes the later one do nothing. A window the user has since restored is
  // therefore not maximized again.
  if (mainWindow == nullptr || mainWindow->maximized) return;
  mainWindow->maximized = true;
  if (mainWindow->maximizeTimer != 0) g_source_remove(mainWindow->maximizeTimer);
  mainWindow->maximizeTimer = 0;
  GtkWindow* w = GTK_WINDOW(mainWindow->window);
  gtk_window_maximize(w);
  gtk_window_present(w);
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer) {
  // Waits for exactly the size revealNow asked for, as earlier events may still carry the tiny
  // starting size.
  if (mainWindow != nullptr && mainWindow->revealed && !mainWindow->maximized &&
      event->width == mainWindow->revealWidth && event->height == mainWindow->revealHeight) {
    maximizeNow();
  }
  // FALSE lets GTK handle the event too, which it needs for laying out the content.
  return FALSE;
}

void revealNow() {
  // Both the page's appReady and the time limit set in openWindowNow lead here, and the first one
  // wins.
  if (mainWindow == nullptr || mainWindow->revealed) return;
  mainWindow->revealed = true;
  GtkWindow* w = GTK_WINDOW(mainWindow->window);
  GdkGeometry hints{};
  hints.min_width = shell::kMinWindowWidth;
  hints.min_height = shell::kMinWindowHeight;
  // The minimum size is set now and not at creation, when it would have stopped the window from
  // being tiny.
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  const GdkRectangle screen = primaryScreen();
  const shell::Rect r = shell::revealedWindow(screen.width, screen.height, displayDpi());
  gtk_window_resize(w, r.width, r.height);
  gtk_window_move(w, screen.x + r.x, screen.y + r.y);
  // GTK sends the new size later, from its own idle step, while maximising
  // is a message to the window manager at once; maximising only once the new
  // size is there makes it the size the window restores to.
  mainWindow->revealWidth = r.width;
  mainWindow->revealHeight = r.height;
  // A window manager may grant another size than the one asked for, and onConfigure would then
  // never match; after one second the window is maximized anyway.
  mainWindow->maximizeTimer = g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        if (mainWindow != nullptr) {
          // This source ends by its return value, so its id is cleared to keep maximizeNow from
          // removing it as well.
          mainWindow->maximizeTimer = 0;
          maximizeNow();
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_window_present(w);
  // Closed after the window is presented, so that there is no moment with nothing on screen.
  closeSplashNow();
}

void raiseNow() {
  if (mainWindow == nullptr) return;
  GtkWindow* w = GTK_WINDOW(mainWindow->window);
  gtk_window_deiconify(w);
  GdkWindow* gdkWindow = gtk_widget_get_window(mainWindow->window);
  // A window manager lets a window come forward only for a recent user
  // action; the X server's current time stands for the second start.
  if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow)) {
    gtk_window_present_with_time(w, gdk_x11_get_server_time(gdkWindow));
  } else {
    gtk_window_present(w);
  }
}

// "scheme://host[:port]" of an address, the part a document's origin shows.
std::string originOf(const std::string& address) {
  const auto scheme = address.find("://");
  if (scheme == std::string::npos) return {};
  // The search starts behind "://", whose slashes would otherwise end the origin. Without a path,
  // find_first_of gives npos and the whole address is the origin.
  return address.substr(0, address.find_first_of("/?#", scheme + 3));
}

// Whether the document showing now is of the page's own origin. The page
// functions are in the top frame only, so a message comes from the document
// the view shows; one of another origin (a page the user was led to) must not
// reach the program, and the message handlers are there for any document.
bool fromThePage() {
  if (mainWindow == nullptr || mainWindow->view == nullptr || mainWindow->origin.empty()) return false;
  const char* uri = webkit.currentUri(mainWindow->view);
  if (uri == nullptr) return false;
  const std::string_view from(uri);
  const std::string& origin = mainWindow->origin;
  // The slash after the origin is required, because a prefix alone is not enough: an origin ending
  // in port 80 is also the start of one with port 8080.
  return from.size() > origin.size() && from.starts_with(origin) && from[origin.size()] == '/';
}

// Serves both page functions, told apart by the data given at connect: 1 for openExternal, null
// for appReady.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  if (!fromThePage()) return;
  const bool external = data != nullptr;
  if (!external) {
    revealNow();
    return;
  }
  JSCValue* value = webkit.jsValue(result);
  // The page function sends null for an argument that is not a string, and it ends here. Direct
  // use of the message handler gets the same check.
  if (value == nullptr || !webkit.isString(value)) return;
  char* text = webkit.toText(value);
  if (text == nullptr) return;
  // The comparison is exact and case-sensitive, so other schemes do not reach the browser.
  if (std::strncmp(text, "https://", 8) == 0) host->openInBrowser(text);
  // The text is a copy made for the caller, who has to free it.
  g_free(text);
}

// Builds the web view and its window, starts loading and returns an empty string, or the reason it
// could not. The order is data store, context, page functions, view, window, since each is handed
// to a later one. It does not wait for the page to load.
std::string openWindowNow(const std::string& address, const std::string& dataDir, unsigned revealAfter,
                          void (*onClosed)(void*), void* arg) {
  if (!webkitLoaded) return "WebKitGTK is not loaded";
  if (mainWindow != nullptr) return "the window exists already";

  const std::string cacheDir = dataDir + "/cache";
  GObject* data = G_OBJECT(g_object_new(webkit.dataManagerType(), "base-data-directory", dataDir.c_str(),
                                        "base-cache-directory", cacheDir.c_str(), nullptr));
  if (data == nullptr) return "the web data store could not be made";
  auto* manager = reinterpret_cast<WebKitWebsiteDataManager*>(data);
  const std::string cookies = dataDir + "/cookies.sqlite";
  // WebKitGTK keeps cookies in memory unless given a file, so sign-ins would be lost at exit.
  webkit.keepCookies(webkit.cookieManager(manager), cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit.newContext(manager);
  // The context holds its own reference to the data store; the later unref calls follow the same
  // pattern.
  g_object_unref(data);
  if (context == nullptr) return "the web context could not be made";

  WebKitUserContentManager* content = webkit.newContentManager();
  // The part after the two colons must equal the name registered below. Connecting first leaves no
  // gap in which a message would find no listener.
  g_signal_connect(content, "script-message-received::openExternal", G_CALLBACK(onScriptMessage), GINT_TO_POINTER(1));
  g_signal_connect(content, "script-message-received::appReady", G_CALLBACK(onScriptMessage), nullptr);
  webkit.registerHandler(content, "openExternal");
  webkit.registerHandler(content, "appReady");
  // Injected at document start, so the functions exist before the page's own scripts run.
  WebKitUserScript* script = webkit.newScript(kPageFunctions, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit.addScript(content, script);
  webkit.unrefScript(script);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(webkit.webViewType(), "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  if (view == nullptr) return "the web view could not be made";
  // The page is one local document of forms, tables and pictures: drawn
  // without the GPU compositor it looks the same, and the web process keeps
  // about half the memory (no GL context and layer textures).
  g_object_set(G_OBJECT(webkit.settings(reinterpret_cast<WebKitWebView*>(view))), "enable-developer-extras", TRUE,
               "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), kProductName);
  if (iconList != nullptr) gtk_window_set_icon_list(GTK_WINDOW(w), iconList);
  // Tiny until revealed: the page loads in a window too small to be seen.
  gtk_window_set_default_size(GTK_WINDOW(w), 1, 1);
  const GdkRectangle screen = primaryScreen();
  const shell::Rect at = shell::centred(screen.width, screen.height, 1, 1);
  gtk_window_move(GTK_WINDOW(w), screen.x + at.x, screen.y + at.y);
  gtk_container_add(GTK_CONTAINER(w), view);

  // Must be in place before the signals, the timer and the load below, whose callbacks all look at
  // mainWindow.
  mainWindow = new Window{w, onClosed, arg, reinterpret_cast<WebKitWebView*>(view), originOf(address)};
  g_signal_connect(w, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     Window* closed = mainWindow;
                     // Cleared before onClosed runs, so the window already counts as gone by then.
                     // The callback runs on the shell's thread.
                     mainWindow = nullptr;
                     if (closed != nullptr && closed->maximizeTimer != 0) g_source_remove(closed->maximizeTimer);
                     if (closed != nullptr && closed->onClosed != nullptr) closed->onClosed(closed->arg);
                     delete closed;
                   }),
                   nullptr);
  // If the page never reports ready, the window appears after this many seconds, so a page that
  // failed to load does not stay hidden.
  g_timeout_add_seconds(
      revealAfter,
      [](gpointer) -> gboolean {
        revealNow();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  webkit.loadUri(reinterpret_cast<WebKitWebView*>(view), address.c_str());
  gtk_widget_show_all(w);
  gtk_widget_grab_focus(view);
  return "";
}

// ---- The exported operations -----------------------------------------------

std::once_flag startOnce;
// Written once inside call_once and kept, so later calls to start report the same result without
// trying again.
std::string startFailure;

// Starts the shell's thread once and waits until GTK has opened the display or failed to. Callers
// that arrive meanwhile wait in call_once. Returns 0 on success and 1 on failure, as the other
// operations with an error buffer do.
int start(char* error, std::size_t errorSize) {
  std::call_once(startOnce, [] {
    auto ready = std::make_shared<std::promise<std::string>>();
    auto result = ready->get_future();
    std::thread([ready] {
      g_set_prgname("qalvero-ads");
      g_set_application_name(kProductName);
      if (!gtk_init_check(nullptr, nullptr)) {
        ready->set_value("cannot open display " + displayName());
        return;
      }
      // Set before the promise, so that started() is already true for whoever start returns to.
      guiThread = std::this_thread::get_id();
      // Done before start returns, so no window can be made while the icons are still missing.
      loadIcons();
      ready->set_value("");
      gtk_main();
    }).detach();
    startFailure = result.get();
  });
  copyOut(startFailure, error, errorSize);
  return startFailure.empty() ? 0 : 1;
}

bool started() { return std::thread::id() != guiThread.load(); }

void startSplash(const char* text) {
  {
    std::lock_guard lock(textMu);
    // Stored before anything is queued. A splash already up shows the new text at its next frame,
    // so this call serves to update it too.
    splashText = text;
  }
  if (!started()) return;
  // The shell's thread cannot wait for a frame that it has to draw itself.
  if (onGuiThread()) {
    showSplashNow(nullptr);
    return;
  }
  auto shown = std::make_shared<std::promise<void>>();
  auto onScreen = shown->get_future();
  post([shown] { showSplashNow(shown.get()); });
  // Returns once the first frame is drawn; a display that never draws does
  // not hold start-up for long.
  onScreen.wait_for(std::chrono::seconds(5));
}

void closeSplash() {
  if (!started()) return;
  if (onGuiThread()) {
    closeSplashNow();
    return;
  }
  // Shared with the queued function, so it still exists if the wait below gives up first.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  post([done] {
    closeSplashNow();
    done->set_value();
  });
  closed.wait_for(std::chrono::seconds(2));
}

int ask(const char* text, int icon, int buttons, int preselected) {
  // The text is copied because the function runs on another thread. The answer comes from the
  // shell's main loop, so start must have succeeded before this is called.
  const std::string t = text;
  return call<int>([t, icon, buttons, preselected] { return askNow(t, icon, buttons, preselected); });
}

int loadWebView(char* out, std::size_t outSize) {
  static std::once_flag once;
  static std::string result;
  // Loaded on the shell's thread: WebKit's start-up code must not run beside
  // a GTK main loop on another thread.
  std::call_once(once, [] {
    // Without a shell thread there is no GTK loop to collide with, so the library is loaded on the
    // caller's thread. The outcome is kept, and later calls get the same text.
    result = started() ? call<std::string>([] { return loadWebKit(webkitLoaded); }) : loadWebKit(webkitLoaded);
  });
  copyOut(result, out, outSize);
  return webkitLoaded ? 0 : 1;
}

int openWindow(const char* address, const char* webDataDir, unsigned revealAfterSeconds, void (*onClosed)(void*),
               void* arg, char* error, std::size_t errorSize) {
  if (!started()) {
    copyOut("the display is not open", error, errorSize);
    return 1;
  }
  const std::string a = address;
  const std::string d = webDataDir;
  // Blocks until the window is built or has failed, so the failure text can be handed back.
  const std::string failure = call<std::string>(
      [a, d, revealAfterSeconds, onClosed, arg] { return openWindowNow(a, d, revealAfterSeconds, onClosed, arg); });
  copyOut(failure, error, errorSize);
  return failure.empty() ? 0 : 1;
}

void raiseWindow() {
  // Queued without waiting: the caller learns nothing of the outcome, and without a window
  // raiseNow does nothing.
  if (started()) post(raiseNow);
}

// Filled by position, so the order must match the fields of QaShell in shell_abi.h.
const QaShell shellTable = {start, startSplash, closeSplash, ask, loadWebView, openWindow, raiseWindow};

}  // namespace

// The entry point of the module, exported under its plain C name. It stores the host and hands out
// the table, and has to be called before any operation in it, since start already reads the icons
// from the host. The table is static, so the caller does not free it.
extern "C" __attribute__((visibility("default"))) const QaShell* qa_shell_v1(const QaShellHost* h) {
  host = h;
  return &shellTable;
}

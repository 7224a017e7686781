// The native window and its web view (GTK 3, WebKitGTK 4.1).

#include "app/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

namespace quillmere::app {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

void open_in_system_browser(GtkWindow* parent, const std::string& uri) {
  GError* raw = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &raw)) {
    // Nothing to show it with; the click simply does nothing here.
    ErrorPtr error(raw);
  }
}

// Context menu entries that would take the user out of the window or save
// behind the user's back without the save dialog.
bool leaves_window(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

std::string download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder != nullptr ? folder : g_get_home_dir();
}

// One download waiting for the user's answer in its save dialog. Holds a
// reference on the download until the dialog answers.
struct PendingSave {
  ObjectRef<WebKitDownload> download;
};

}  // namespace

struct MainWindow::Parts {
  WindowOptions options;
  // Owned by GTK's list of toplevels; set to null by "destroy".
  GtkWidget* window = nullptr;
  // Owned by the window (its child).
  WebKitWebView* view = nullptr;
  // Our reference; the view holds its own.
  ObjectRef<WebKitWebContext> context;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  // The context may outlive us inside the engine; its handlers point here.
  ~Parts() {
    if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
  }

  void open_outside(const std::string& uri) {
    if (options.open_outside) {
      options.open_outside(uri);
    } else {
      open_in_system_browser(window != nullptr ? GTK_WINDOW(window) : nullptr, uri);
    }
  }
};

namespace {

using Parts = MainWindow::Parts;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* parts = static_cast<Parts*>(data);
  if (parts->options.on_close) {
    parts->options.on_close();
    return TRUE;
  }
  return FALSE;  // GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* parts = static_cast<Parts*>(data);
  parts->window = nullptr;
  parts->view = nullptr;
  // The window can also go without a close request (its X window destroyed
  // from outside); that ends the window's life all the same.
  if (parts->options.on_close) parts->options.on_close();
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* parts = static_cast<Parts*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* raw_uri = webkit_uri_request_get_uri(request);
      const std::string uri = raw_uri != nullptr ? raw_uri : "";
      if (stays_in_window(uri)) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          // One window only: a page of ours asked for a new one, so it
          // opens here instead.
          webkit_policy_decision_ignore(decision);
          webkit_web_view_load_uri(view, uri.c_str());
          return TRUE;
        }
        return FALSE;  // the engine's default: go ahead
      }
      webkit_policy_decision_ignore(decision);
      parts->open_outside(uri);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
        return FALSE;
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      bool attachment = false;
      if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        char* disposition = nullptr;
        if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
          GText owned(disposition);
          attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
        }
      }
      if (attachment ||
          !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  std::vector<WebKitContextMenuItem*> unwanted;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (leaves_window(webkit_context_menu_item_get_stock_action(entry))) unwanted.push_back(entry);
  }
  for (WebKitContextMenuItem* entry : unwanted) webkit_context_menu_remove(menu, entry);
  // Drop a separator left at either end by the removals.
  for (int end = 0; end < 2; ++end) {
    GList* items = webkit_context_menu_get_items(menu);
    if (items == nullptr) break;
    GList* edge = end == 0 ? items : g_list_last(items);
    auto* entry = static_cast<WebKitContextMenuItem*>(edge->data);
    if (webkit_context_menu_item_is_separator(entry)) webkit_context_menu_remove(menu, entry);
  }
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_save_answer(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
  if (response == GTK_RESPONSE_ACCEPT) {
    // The 4.x API documents the destination as a file URI.
    GText uri(gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)));
    if (uri) {
      // The dialog already asked before overwriting.
      webkit_download_set_allow_overwrite(pending->download.get(), TRUE);
      webkit_download_set_destination(pending->download.get(), uri.get());
    } else {
      webkit_download_cancel(pending->download.get());
    }
  } else {
    webkit_download_cancel(pending->download.get());
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* parts = static_cast<Parts*>(data);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save File", parts->window != nullptr ? GTK_WINDOW(parts->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
      nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, download_folder().c_str());
  if (suggested_name != nullptr && *suggested_name != '\0') {
    gtk_file_chooser_set_current_name(chooser, suggested_name);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* pending =
      new PendingSave{ObjectRef<WebKitDownload>(WEBKIT_DOWNLOAD(g_object_ref(download)))};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_answer), pending);
  gtk_widget_show(dialog);
  return TRUE;  // the destination follows when the dialog answers
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

MainWindow::MainWindow(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

MainWindow::~MainWindow() {
  if (parts_->window == nullptr) return;
  // Going away with its owner is not a close by the user.
  g_signal_handlers_disconnect_by_data(parts_->window, parts_.get());
  gtk_widget_destroy(parts_->window);
}

unsigned long MainWindow::x_window_id() const {
  if (parts_->window == nullptr) return 0;
  GdkWindow* gdk_window = gtk_widget_get_window(parts_->window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return 0;
  return gdk_x11_window_get_xid(gdk_window);
}

std::string MainWindow::title() const {
  if (parts_->window == nullptr) return {};
  const char* title = gtk_window_get_title(GTK_WINDOW(parts_->window));
  return title != nullptr ? title : "";
}

std::string MainWindow::current_uri() const {
  if (parts_->view == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(parts_->view);
  return uri != nullptr ? uri : "";
}

bool MainWindow::is_loading() const {
  return parts_->view != nullptr && webkit_web_view_is_loading(parts_->view);
}

void MainWindow::load_html(std::string_view html, std::string_view base_uri) {
  if (parts_->view == nullptr) return;
  const std::string content(html);
  const std::string base(base_uri);
  webkit_web_view_load_html(parts_->view, content.c_str(), base.c_str());
}

bool init_window_system() { return gtk_init_check(nullptr, nullptr) != FALSE; }

std::unique_ptr<MainWindow> open_window(WindowOptions options) {
  auto parts = std::make_unique<Parts>();
  parts->options = std::move(options);
  Parts* p = parts.get();

  // Ephemeral: no cache, cookies or local storage written to disk; the
  // program's only files stay its own.
  p->context.reset(webkit_web_context_new_ephemeral());
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(p->context.get());
  // The view only ever talks to our server on loopback.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                         nullptr);
  g_signal_connect(p->context.get(), "download-started", G_CALLBACK(on_download_started), p);

  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(p->window);
  gtk_window_set_title(window, WINDOW_TITLE);
  gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry geometry{};
  geometry.min_width = WINDOW_MIN_WIDTH;
  geometry.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  p->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(p->context.get()));
  WebKitSettings* settings = webkit_web_view_get_settings(p->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(on_decide_policy), p);
  g_signal_connect(p->view, "context-menu", G_CALLBACK(on_context_menu), p);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(p->view));

  g_signal_connect(p->window, "delete-event", G_CALLBACK(on_delete), p);
  g_signal_connect(p->window, "destroy", G_CALLBACK(on_destroy), p);

  webkit_web_view_load_uri(p->view, p->options.url.c_str());
  gtk_widget_show_all(p->window);
  gtk_widget_grab_focus(GTK_WIDGET(p->view));
  return std::make_unique<MainWindow>(std::move(parts));
}

void run_event_loop() { gtk_main(); }

void quit_event_loop() { gtk_main_quit(); }

bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return true;
}

}  // namespace quillmere::app

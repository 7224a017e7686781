// The native window and its web view (GTK 3, WebKitGTK 4.1).

#include "app/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/shortcuts.hpp"
#include "app/window_state.hpp"
#include "base/glib_handles.hpp"
#include "explorer/picked_files.hpp"

namespace quillmere::app {

namespace {

using base::GErrorPtr;
using base::GObjectRef;
using base::GText;

void open_in_system_browser(GtkWindow* parent, const std::string& uri) {
  GError* raw = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &raw)) {
    // Nothing to show it with; the click simply does nothing here.
    GErrorPtr error(raw);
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

// The user's download folder as the desktop names it now (the names are
// read again, so a change made while the program runs counts); the home
// folder when there is none or it is not a folder.
std::string download_folder() {
  g_reload_user_special_dirs_cache();
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder != nullptr && g_file_test(folder, G_FILE_TEST_IS_DIR)) return folder;
  return g_get_home_dir();
}

// One download waiting for the user's answer in its save dialog. Holds a
// reference on the download until the dialog answers or goes away; a
// dialog that goes without an answer cancels the download.
struct PendingSave {
  GObjectRef<WebKitDownload> download;
  bool answered = false;

  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  explicit PendingSave(WebKitDownload* d) : download(WEBKIT_DOWNLOAD(g_object_ref(d))) {}
  ~PendingSave() {
    if (!answered) webkit_download_cancel(download.get());
  }
};

void free_pending_save(gpointer data, GClosure*) noexcept {
  delete static_cast<PendingSave*>(data);
}

// The message a page of ours sends for a download whose outcome it wants
// told: window.webkit.messageHandlers.download.postMessage(address), the
// address one of our server's downloads. Its promise resolves once the
// download has ended, to one of
//   {outcome: "saved", where, size}    where: "~/Downloads/a.txt"
//   {outcome: "cancelled"}             the user closed the save dialog
//   {outcome: "failed", why}           the engine could not fetch or write it
//   {outcome: "refused", status}       the server answered no file (the engine
//                                      keeps no text of such an answer)
//   {outcome: "elsewhere", to}         the server sent the page elsewhere
//                                      (to sign in again)
constexpr char DOWNLOAD_MESSAGE[] = "download";

// The message a page of ours sends once its file input has taken the
// files picked in the window's file chooser:
// window.webkit.messageHandlers.picked.postMessage(null). Its promise
// resolves to a JSON text, a list of {name, ticket} in the order the input
// holds the files, each ticket the one the upload handler knows that file
// by (explorer/picked_files.hpp); each pick is told once.
constexpr char PICKED_MESSAGE[] = "picked";

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ScriptReplyRef = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

// A download a page asked for through DOWNLOAD_MESSAGE: the window runs it
// and answers the message when it has ended. Its signal handlers point
// here, and go with it.
struct AskedDownload {
  // Fixed after construction
  GObjectRef<WebKitDownload> download;
  ScriptReplyRef reply;
  GObjectRef<JSCContext> context;  // where the answer's values are made

  // What the download came to, set by its signals before "finished".
  bool cancelled = false;
  std::string failure;    // the engine's reason, empty when none
  std::string elsewhere;  // the address the server sent the page to instead
  guint refused_status = 0;

  // Takes `d` (a new reference) and references of its own on `r` and `c`.
  AskedDownload(WebKitDownload* d, WebKitScriptMessageReply* r, JSCContext* c)
      : download(d),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))) {}
  AskedDownload(const AskedDownload&) = delete;
  AskedDownload& operator=(const AskedDownload&) = delete;
  ~AskedDownload() { g_signal_handlers_disconnect_by_data(download.get(), this); }
};

// Text for a JavaScript string literal: anything but letters, digits and a
// few safe marks becomes a \u escape, so no quote or "</script>" survives.
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (g_ascii_isalnum(c) || c == '/' || c == ':' || c == '.' || c == '-' || c == '_' ||
        c == '?' || c == '=' || c == '%' || c == '~' || c == '+' || c == ',') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    }
  }
  return out + "\"";
}

// The page shown in place of one whose web process ended; its button loads
// `uri` again in a fresh process.
std::string stopped_page(const std::string& uri, WebKitWebProcessTerminationReason reason) {
  const char* why = "It ended unexpectedly.";
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) why = "It crashed.";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = "It ran out of memory.";
  return std::string(
             "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
             "<title>The page stopped</title><style>"
             "body{font:15px system-ui,sans-serif;color:#1f2328;background:#f6f7f9;"
             "display:flex;align-items:center;justify-content:center;height:90vh;margin:0}"
             "main{max-width:30em;text-align:center}h1{font-size:20px}"
             "button{font:inherit;padding:6px 18px;border-radius:6px;border:1px solid #1a5fb4;"
             "background:#1c71d8;color:#fff}"
             "</style></head><body><main><h1>The page stopped</h1><p>The part of Quillmere "
             "that shows this page stopped. ") +
         why +
         " Your connection is still open.</p>"
         "<button id=\"reload\" autofocus>Reload</button></main><script>"
         "document.getElementById(\"reload\").addEventListener(\"click\",function(){"
         "location.href=" +
         js_string(uri) + ";});</script></body></html>";
}

const char PROGRESS_CSS[] =
    "progressbar.load trough, progressbar.load progress { min-height: 3px; }"
    "progressbar.load trough { background: transparent; border: none; }";

}  // namespace

struct MainWindow::Parts {
  WindowOptions options;
  // Owned by GTK's list of toplevels; set to null by "destroy".
  GtkWidget* window = nullptr;
  // Owned by the window (its child).
  WebKitWebView* view = nullptr;
  // Our reference; the view holds its own.
  GObjectRef<WebKitWebContext> context;
  // Owned by the window (an overlay above the view).
  GtkWidget* progress = nullptr;
  // The pending show of the progress bar; 0 when none.
  guint progress_timer = 0;
  // The open save dialog (owned by GTK), null when none.
  GtkWidget* save_dialog = nullptr;
  // The open file chooser of a page's file input (owned by GTK), null when
  // none.
  GtkWidget* open_dialog = nullptr;
  // The files picked last in it, as PICKED_MESSAGE tells them: name, ticket.
  std::vector<std::pair<std::string, std::string>> picked;
  // Our reference on the view's; its message handler points here.
  GObjectRef<WebKitUserContentManager> content;
  // The downloads pages asked for, until each has ended.
  std::vector<std::unique_ptr<AskedDownload>> asked_downloads;
  // Size and maximised state as they are now, written at close.
  WindowState state;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  // The context may outlive us inside the engine; its handlers point here.
  ~Parts() {
    if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    // Nobody is left to tell how they end.
    for (const auto& asked : asked_downloads) {
      g_signal_handlers_disconnect_by_data(asked->download.get(), this);
      g_signal_handlers_disconnect_by_data(asked->download.get(), asked.get());
      webkit_download_cancel(asked->download.get());
    }
    if (progress_timer != 0) g_source_remove(progress_timer);
    if (save_dialog != nullptr) gtk_widget_destroy(save_dialog);
    if (open_dialog != nullptr) gtk_widget_destroy(open_dialog);
  }

  void remember_state() const {
    if (!options.state_file.empty()) (void)save_window_state(options.state_file, state);
  }

  AskedDownload* asked_download(WebKitDownload* download) const {
    for (const auto& asked : asked_downloads) {
      if (asked->download.get() == download) return asked.get();
    }
    return nullptr;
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

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept try {
  auto* parts = static_cast<Parts*>(data);
  parts->remember_state();
  if (parts->options.on_close) {
    parts->options.on_close();
    return TRUE;
  }
  return FALSE;  // GTK destroys the window
} catch (...) {
  return FALSE;  // the window goes all the same
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  try {
    parts->remember_state();
  } catch (...) {  // the state is not kept this time
  }
  parts->window = nullptr;
  parts->view = nullptr;
  parts->progress = nullptr;
  // The window can also go without a close request (its X window destroyed
  // from outside); that ends the window's life all the same.
  try {
    if (parts->options.on_close) parts->options.on_close();
  } catch (...) {
    std::fputs("quillmere: closing the window failed\n", stderr);
  }
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept try {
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
} catch (...) {
  // Undecided is refused: nothing is loaded or opened that was not checked.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) noexcept try {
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
} catch (...) {
  return TRUE;  // no menu rather than one with entries that leave the window
}

void on_save_answer(GtkDialog* dialog, gint response, gpointer data) noexcept {
  auto* pending = static_cast<PendingSave*>(data);
  pending->answered = true;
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

void on_save_dialog_gone(GtkWidget*, gpointer data) noexcept {
  static_cast<Parts*>(data)->save_dialog = nullptr;
}

// The status of the server's answer when it is a refusal (not 2xx); else 0.
guint refused_status(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return 0;
  const guint status = webkit_uri_response_get_status_code(response);
  return status >= 200 && status < 300 ? 0 : status;
}

// For a download a page asked for: true, after cancelling it, when the
// answer is no file (a refusal, or the server sent the page elsewhere).
bool cancel_answer_that_is_no_file(AskedDownload& asked) {
  WebKitDownload* download = asked.download.get();
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* raw_uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  const std::string uri = raw_uri != nullptr ? raw_uri : "";
  if (!own_download_address(uri)) {
    // Redirected: to sign in again.
    asked.elsewhere = uri.empty() ? ROOT_URL : uri;
  } else {
    asked.refused_status = refused_status(download);
    if (asked.refused_status == 0) return false;
  }
  webkit_download_cancel(download);
  return true;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name,
                               gpointer data) noexcept try {
  auto* parts = static_cast<Parts*>(data);
  if (AskedDownload* asked = parts->asked_download(download)) {
    if (cancel_answer_that_is_no_file(*asked)) return TRUE;
  }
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
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_save_answer), new PendingSave(download),
                        &free_pending_save, GConnectFlags{});
  if (parts->save_dialog != nullptr) gtk_widget_destroy(parts->save_dialog);
  parts->save_dialog = dialog;
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_save_dialog_gone), parts);
  gtk_widget_show(dialog);
  return TRUE;  // the destination follows when the dialog answers
} catch (...) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

void set_property(JSCContext* context, JSCValue* object, const char* name,
                  const std::string& text) {
  GObjectRef<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  jsc_value_object_set_property(object, name, value.get());
}

void set_property(JSCContext* context, JSCValue* object, const char* name, double number) {
  GObjectRef<JSCValue> value(jsc_value_new_number(context, number));
  jsc_value_object_set_property(object, name, value.get());
}

// Where a saved file went, as the user knows the place: "~/Downloads/a.txt"
// under the home folder, the whole path elsewhere.
std::string shown_place(const char* destination_uri) {
  GText path(destination_uri != nullptr ? g_filename_from_uri(destination_uri, nullptr, nullptr)
                                        : nullptr);
  if (!path) return destination_uri != nullptr ? destination_uri : "";
  GText shown(g_filename_display_name(path.get()));
  std::string place = shown.get();
  GText home(g_filename_display_name(g_get_home_dir()));
  std::string prefix = home.get();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (prefix.size() > 1 && place.starts_with(prefix)) place = "~/" + place.substr(prefix.size());
  return place;
}

// The answer to the page's message, once the download has ended.
void tell_outcome(AskedDownload& asked) {
  JSCContext* context = asked.context.get();
  GObjectRef<JSCValue> outcome(jsc_value_new_object(context, nullptr, nullptr));
  JSCValue* o = outcome.get();
  if (!asked.elsewhere.empty()) {
    set_property(context, o, "outcome", std::string("elsewhere"));
    set_property(context, o, "to", asked.elsewhere);
  } else if (asked.refused_status != 0) {
    set_property(context, o, "outcome", std::string("refused"));
    set_property(context, o, "status", static_cast<double>(asked.refused_status));
  } else if (asked.cancelled) {
    set_property(context, o, "outcome", std::string("cancelled"));
  } else if (!asked.failure.empty()) {
    set_property(context, o, "outcome", std::string("failed"));
    set_property(context, o, "why", asked.failure);
  } else {
    WebKitDownload* download = asked.download.get();
    set_property(context, o, "outcome", std::string("saved"));
    set_property(context, o, "where", shown_place(webkit_download_get_destination(download)));
    set_property(context, o, "size",
                 static_cast<double>(webkit_download_get_received_data_length(download)));
  }
  webkit_script_message_reply_return_value(asked.reply.get(), o);
}

void on_asked_download_failed(WebKitDownload*, GError* error, gpointer data) noexcept try {
  auto* asked = static_cast<AskedDownload*>(data);
  // The engine may end a refused download before it asks for a place.
  if (asked->refused_status == 0) asked->refused_status = refused_status(asked->download.get());
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    asked->cancelled = true;
  } else {
    asked->failure = error != nullptr && error->message != nullptr && *error->message != '\0'
                         ? error->message
                         : "the download failed";
  }
} catch (...) {
  static_cast<AskedDownload*>(data)->failure = "the download failed";
}

gboolean release_asked_download(gpointer data) noexcept {
  delete static_cast<AskedDownload*>(data);
  return G_SOURCE_REMOVE;
}

// Emitted last, after "failed" too.
void on_asked_download_finished(WebKitDownload* download, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  auto found = std::find_if(parts->asked_downloads.begin(), parts->asked_downloads.end(),
                            [&](const auto& asked) { return asked->download.get() == download; });
  if (found == parts->asked_downloads.end()) return;
  AskedDownload* asked = found->release();
  parts->asked_downloads.erase(found);
  g_signal_handlers_disconnect_by_data(download, parts);
  try {
    tell_outcome(*asked);
  } catch (...) {
    webkit_script_message_reply_return_error_message(asked->reply.get(), "the download ended");
  }
  // Not inside the download's own signal: our reference may be its last.
  g_idle_add(&release_asked_download, asked);
}

gboolean on_download_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) noexcept try {
  auto* parts = static_cast<Parts*>(data);
  std::optional<std::string> address;
  if (jsc_value_is_string(message)) {
    GText text(jsc_value_to_string(message));
    if (text) address = own_download_address(text.get());
  }
  if (!address || parts->view == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "not a download of this program");
    return TRUE;
  }
  auto asked =
      std::make_unique<AskedDownload>(webkit_web_view_download_uri(parts->view, address->c_str()),
                                      reply, jsc_value_get_context(message));
  g_signal_connect(asked->download.get(), "failed", G_CALLBACK(on_asked_download_failed),
                   asked.get());
  g_signal_connect(asked->download.get(), "finished", G_CALLBACK(on_asked_download_finished),
                   parts);
  parts->asked_downloads.push_back(std::move(asked));
  return TRUE;
} catch (...) {
  webkit_script_message_reply_return_error_message(reply, "the download could not start");
  return TRUE;
}

// A page's file input waiting for the user's answer in the file chooser.
// Holds a reference on the request; a chooser that goes without an answer
// cancels it.
struct PendingOpen {
  // Fixed after construction
  GObjectRef<WebKitFileChooserRequest> request;
  Parts* parts;
  bool answered = false;

  PendingOpen(WebKitFileChooserRequest* r, Parts* p)
      : request(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(r))), parts(p) {}
  ~PendingOpen() {
    if (!answered) webkit_file_chooser_request_cancel(request.get());
  }
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;
};

void free_pending_open(gpointer data, GClosure*) noexcept {
  delete static_cast<PendingOpen*>(data);
}

void on_open_answer(GtkDialog* dialog, gint response, gpointer data) noexcept {
  auto* pending = static_cast<PendingOpen*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    try {
      std::vector<std::string> paths;
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n != nullptr; n = n->next) {
        paths.emplace_back(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      std::vector<std::pair<std::string, std::string>> picked;
      std::vector<const gchar*> files;
      for (const std::string& path : paths) {
        GText name(g_path_get_basename(path.c_str()));
        picked.emplace_back(name.get(), explorer::offer_picked_file(path));
        files.push_back(path.c_str());
      }
      files.push_back(nullptr);
      pending->parts->picked = std::move(picked);
      webkit_file_chooser_request_select_files(pending->request.get(), files.data());
      pending->answered = true;
    } catch (...) {
      // No memory for the names: as if the user had cancelled.
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_open_dialog_gone(GtkWidget*, gpointer data) noexcept {
  static_cast<Parts*>(data)->open_dialog = nullptr;
}

// Each file the user picks in our own chooser gets a ticket, so the page
// can have it sent from the disk, far faster than the engine sends it; the
// page receives the files as from any chooser.
gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                             gpointer data) noexcept try {
  auto* parts = static_cast<Parts*>(data);
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      multiple ? "Select Files" : "Select File", GTK_WINDOW(parts->window),
      GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, filter);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  parts->open_dialog = dialog;
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_open_answer),
                        new PendingOpen(request, parts), &free_pending_open, GConnectFlags(0));
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_open_dialog_gone), parts);
  gtk_widget_show(dialog);
  return TRUE;
} catch (...) {
  return FALSE;  // the engine's own chooser, without tickets
}

gboolean on_picked_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept try {
  auto* parts = static_cast<Parts*>(data);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, ticket] : parts->picked)
    list.push_back({{"name", name}, {"ticket", ticket}});
  parts->picked.clear();
  GObjectRef<JSCValue> answer(
      jsc_value_new_string(jsc_value_get_context(message), list.dump().c_str()));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
} catch (...) {
  // A name that is no UTF-8 text: the page sends those files itself.
  webkit_script_message_reply_return_error_message(reply, "the picked files cannot be told");
  return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  if (parts->view == nullptr) return FALSE;
  const guint state = event->state & gtk_accelerator_get_default_mod_mask();
  Modifiers modifiers;
  modifiers.control = (state & GDK_CONTROL_MASK) != 0;
  modifiers.alt = (state & GDK_MOD1_MASK) != 0;
  modifiers.super = (state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) != 0;
  const std::optional<Shortcut> shortcut = shortcut_for(event->keyval, modifiers);
  if (!shortcut) return FALSE;
  WebKitWebView* view = parts->view;
  switch (*shortcut) {
    case Shortcut::close:
      // As the window manager's close button does: through "delete-event".
      gtk_window_close(GTK_WINDOW(parts->window));
      return TRUE;
    case Shortcut::back:
      if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
      return TRUE;
    case Shortcut::reload:
      webkit_web_view_reload(view);
      return TRUE;
    case Shortcut::stop:
      // Esc belongs to the page (its dialogs close on it) unless a load runs.
      if (!webkit_web_view_is_loading(view)) return FALSE;
      webkit_web_view_stop_loading(view);
      return TRUE;
    case Shortcut::zoom_in:
    case Shortcut::zoom_out:
    case Shortcut::zoom_reset:
      webkit_web_view_set_zoom_level(view,
                                     zoom_after(webkit_web_view_get_zoom_level(view), *shortcut));
      return TRUE;
  }
  return FALSE;
}

gboolean on_progress_due(gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  parts->progress_timer = 0;
  if (parts->view != nullptr && parts->progress != nullptr &&
      webkit_web_view_is_loading(parts->view)) {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(parts->progress),
                                  webkit_web_view_get_estimated_load_progress(parts->view));
    gtk_widget_show(parts->progress);
  }
  return G_SOURCE_REMOVE;
}

// A load that ends within PROGRESS_DELAY shows nothing; a longer one shows
// the bar until it ends, whatever the page's own script does meanwhile.
void on_loading_changed(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  if (parts->view == nullptr || parts->progress == nullptr) return;
  if (webkit_web_view_is_loading(parts->view)) {
    if (parts->progress_timer == 0 && !gtk_widget_get_visible(parts->progress)) {
      parts->progress_timer =
          g_timeout_add(static_cast<guint>(PROGRESS_DELAY.count()), &on_progress_due, parts);
    }
  } else {
    if (parts->progress_timer != 0) {
      g_source_remove(parts->progress_timer);
      parts->progress_timer = 0;
    }
    gtk_widget_hide(parts->progress);
  }
}

void on_progress_changed(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  if (parts->view == nullptr || parts->progress == nullptr) return;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(parts->progress),
                                webkit_web_view_get_estimated_load_progress(parts->view));
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  try {
    const char* raw_uri = webkit_web_view_get_uri(view);
    const std::string uri = raw_uri != nullptr && *raw_uri != '\0' ? raw_uri : parts->options.url;
    const std::string page = stopped_page(uri, reason);
    webkit_web_view_load_alternate_html(view, page.c_str(), uri.c_str(), nullptr);
  } catch (const std::exception&) {
    // Out of memory while building the page: the view stays blank.
  }
}

void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  // The size to come back to is the one the user gave, not the maximised one.
  if (parts->state.maximized) return;
  gtk_window_get_size(GTK_WINDOW(widget), &parts->state.width, &parts->state.height);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
  auto* parts = static_cast<Parts*>(data);
  parts->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void on_activate(GApplication* application, gpointer data) noexcept {
  auto* first_start = static_cast<std::function<void()>*>(data);
  if (GList* windows = gtk_application_get_windows(GTK_APPLICATION(application))) {
    // A later start of the program: it wants the window it already has.
    gtk_window_present(GTK_WINDOW(windows->data));
    return;
  }
  if (*first_start == nullptr) return;
  const std::function<void()> start = std::move(*first_start);
  *first_start = nullptr;  // once only
  try {
    start();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quillmere: cannot start: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "quillmere: cannot start\n");
  }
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

void MainWindow::load_uri(const std::string& uri) {
  if (parts_->view != nullptr) webkit_web_view_load_uri(parts_->view, uri.c_str());
}

std::string MainWindow::page_title() const {
  if (parts_->view == nullptr) return {};
  const char* title = webkit_web_view_get_title(parts_->view);
  return title != nullptr ? title : "";
}

double MainWindow::zoom_level() const {
  return parts_->view != nullptr ? webkit_web_view_get_zoom_level(parts_->view) : 1.0;
}

bool MainWindow::progress_shown() const {
  return parts_->progress != nullptr && gtk_widget_get_mapped(parts_->progress);
}

std::optional<SaveQuestion> MainWindow::save_question() const {
  if (parts_->save_dialog == nullptr) return std::nullopt;
  auto* chooser = GTK_FILE_CHOOSER(parts_->save_dialog);
  SaveQuestion question;
  if (GText folder{gtk_file_chooser_get_current_folder(chooser)}) question.folder = folder.get();
  if (GText name{gtk_file_chooser_get_current_name(chooser)}) question.name = name.get();
  return question;
}

namespace {

// One page_value() question; shared with its callback, which may come after
// the question has given up.
struct PageAnswer {
  bool done = false;
  std::optional<std::string> value;
};

void on_page_value(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::shared_ptr<PageAnswer>> answer(
      static_cast<std::shared_ptr<PageAnswer>*>(data));
  GError* raw = nullptr;
  GObjectRef<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
  GErrorPtr error(raw);
  (*answer)->done = true;
  if (!value || jsc_value_is_undefined(value.get())) return;
  try {
    GText text(jsc_value_is_string(value.get()) ? jsc_value_to_string(value.get())
                                                : jsc_value_to_json(value.get(), 0));
    if (text) (*answer)->value = text.get();
  } catch (...) {  // out of memory: no value
  }
}

}  // namespace

std::optional<std::string> MainWindow::page_value(const std::string& expression,
                                                  std::chrono::milliseconds limit) {
  if (parts_->view == nullptr) return std::nullopt;
  auto answer = std::make_shared<PageAnswer>();
  webkit_web_view_evaluate_javascript(parts_->view, expression.c_str(), -1, nullptr, nullptr,
                                      nullptr, &on_page_value,
                                      new std::shared_ptr<PageAnswer>(answer));
  process_events_until([&] { return answer->done; }, limit);
  return answer->value;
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

bool init_window_system() {
  // Before GTK starts: the name and class every window of ours carries.
  if (g_get_prgname() == nullptr) g_set_prgname(PROGRAM_NAME);
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  gdk_set_program_class(WINDOW_CLASS);
  gtk_window_set_default_icon_name(ICON_NAME);
  // WebKit blinks the caret of a focused field for as long as it has the
  // focus (it follows gtk-cursor-blink but not GTK's blink timeout), and
  // every blink is a frame of the whole view: with the connect page's host
  // field focused the program took 6-28 % of a core doing nothing. A steady
  // caret costs nothing.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  return true;
}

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
  if (!p->options.state_file.empty()) p->state = load_window_state(p->options.state_file);
  gtk_window_set_default_size(window, p->state.width, p->state.height);
  if (p->state.maximized) gtk_window_maximize(window);
  GdkGeometry geometry{};
  geometry.min_width = WINDOW_MIN_WIDTH;
  geometry.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  p->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(p->context.get()));
  WebKitSettings* settings = webkit_web_view_get_settings(p->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(on_decide_policy), p);
  p->content.reset(
      WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(p->view))));
  webkit_user_content_manager_register_script_message_handler_with_reply(p->content.get(),
                                                                         DOWNLOAD_MESSAGE, nullptr);
  g_signal_connect(p->content.get(),
                   (std::string("script-message-with-reply-received::") + DOWNLOAD_MESSAGE).c_str(),
                   G_CALLBACK(on_download_message), p);
  webkit_user_content_manager_register_script_message_handler_with_reply(p->content.get(),
                                                                         PICKED_MESSAGE, nullptr);
  g_signal_connect(p->content.get(),
                   (std::string("script-message-with-reply-received::") + PICKED_MESSAGE).c_str(),
                   G_CALLBACK(on_picked_message), p);
  g_signal_connect(p->view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), p);
  g_signal_connect(p->view, "context-menu", G_CALLBACK(on_context_menu), p);
  g_signal_connect(p->view, "notify::is-loading", G_CALLBACK(on_loading_changed), p);
  g_signal_connect(p->view, "notify::estimated-load-progress", G_CALLBACK(on_progress_changed), p);
  g_signal_connect(p->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), p);

  // The thin load bar lies over the top edge of the view.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(p->view));
  p->progress = gtk_progress_bar_new();
  gtk_widget_set_halign(p->progress, GTK_ALIGN_FILL);
  gtk_widget_set_valign(p->progress, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(p->progress, TRUE);
  GtkStyleContext* style = gtk_widget_get_style_context(p->progress);
  gtk_style_context_add_class(style, "osd");
  gtk_style_context_add_class(style, "load");
  GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), PROGRESS_CSS, -1, nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), p->progress);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), p->progress, TRUE);
  gtk_container_add(GTK_CONTAINER(window), overlay);

  g_signal_connect(p->window, "delete-event", G_CALLBACK(on_delete), p);
  g_signal_connect(p->window, "destroy", G_CALLBACK(on_destroy), p);
  g_signal_connect(p->window, "key-press-event", G_CALLBACK(on_key_press), p);
  g_signal_connect(p->window, "size-allocate", G_CALLBACK(on_size_allocate), p);
  g_signal_connect(p->window, "window-state-event", G_CALLBACK(on_window_state), p);

  // Part of the desktop application when there is one, so a later start
  // of the program finds this window to present.
  if (GApplication* application = g_application_get_default();
      application != nullptr && GTK_IS_APPLICATION(application)) {
    gtk_application_add_window(GTK_APPLICATION(application), window);
  }

  webkit_web_view_load_uri(p->view, p->options.url.c_str());
  gtk_widget_show_all(p->window);
  gtk_widget_grab_focus(GTK_WIDGET(p->view));
  return std::make_unique<MainWindow>(std::move(parts));
}

// How long a later start waits for the first instance's application to be
// on the bus: GTK's start there takes well under a second.
constexpr int REGISTER_ATTEMPTS = 40;
constexpr std::chrono::milliseconds REGISTER_PAUSE{50};

bool claim_first_instance() {
  GError* raw = nullptr;
  // The process-wide session connection, the one GApplication registers on
  // later; our reference keeps it open, and with it the name, for good.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  if (bus == nullptr) return true;  // no session bus: nothing else can be running
  constexpr guint32 DO_NOT_QUEUE = 4;
  constexpr guint32 PRIMARY_OWNER = 1;
  constexpr guint32 ALREADY_OWNER = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", APPLICATION_ID, DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  GErrorPtr call_error(raw);
  if (reply == nullptr) return false;
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code == PRIMARY_OWNER || code == ALREADY_OWNER;
}

int run_application(const std::function<void()>& first_start) {
  GObjectRef<GtkApplication> application(
      gtk_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS));
  std::function<void()> start = first_start;
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), &start);
  // A later start can come while the first instance holds the name (from
  // claim_first_instance()) but is still starting GTK, before its
  // application is on the bus to answer: that start asks again for a while
  // instead of failing. Any other failure is left to g_application_run(),
  // which registers again and says why it cannot.
  for (int attempt = 1; attempt < REGISTER_ATTEMPTS; ++attempt) {
    GError* raw = nullptr;
    if (g_application_register(G_APPLICATION(application.get()), nullptr, &raw)) break;
    GErrorPtr error(raw);
    if (!g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
        !g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
      break;
    g_usleep(static_cast<gulong>(REGISTER_PAUSE.count()) * 1000);
  }
  // No arguments: the program takes none beyond --version, which the
  // launcher answers before this.
  return g_application_run(G_APPLICATION(application.get()), 0, nullptr);
}

void show_error_dialog(const std::string& headline, const std::string& details) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), WINDOW_TITLE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the dialog go before the caller moves on.
  while (gtk_events_pending()) gtk_main_iteration();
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

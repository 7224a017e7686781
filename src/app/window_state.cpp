// The state file is a GLib key file:
//   [window]
//   width=1280
//   height=800
//   maximized=false

#include "app/window_state.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/files.hpp"
#include "base/glib_handles.hpp"

namespace quillmere::app {

namespace {

constexpr char GROUP[] = "window";

using base::GErrorPtr;
using base::GKeyFilePtr;

// The integer under `key`, or nullopt when it is missing or not a number.
std::optional<int> read_int(GKeyFile* file, const char* key) {
  GError* raw = nullptr;
  const gint value = g_key_file_get_integer(file, GROUP, key, &raw);
  if (raw != nullptr) {
    GErrorPtr error(raw);
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::filesystem::path window_state_file() {
  return std::filesystem::path(g_get_user_state_dir()) / "quillmere" / "window-state";
}

WindowState load_window_state(const std::filesystem::path& file) {
  WindowState state;
  // A missing, unreadable, oversized or not regular file gives the defaults.
  const auto bytes = base::read_file_bounded(file, WINDOW_STATE_MAX_BYTES);
  if (!bytes.ok() || !bytes.value()) return state;
  GKeyFilePtr keys(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_data(keys.get(), bytes.value()->data(), bytes.value()->size(),
                                 G_KEY_FILE_NONE, &raw)) {
    GErrorPtr failure(raw);
    return state;
  }
  const std::optional<int> width = read_int(keys.get(), "width");
  const std::optional<int> height = read_int(keys.get(), "height");
  if (width && height) {
    state.width = std::clamp(*width, WINDOW_MIN_WIDTH, WINDOW_STATE_MAX_SIDE);
    state.height = std::clamp(*height, WINDOW_MIN_HEIGHT, WINDOW_STATE_MAX_SIDE);
  }
  GError* not_bool = nullptr;
  const gboolean maximized = g_key_file_get_boolean(keys.get(), GROUP, "maximized", &not_bool);
  if (not_bool != nullptr) {
    GErrorPtr failure(not_bool);
  } else {
    state.maximized = maximized != FALSE;
  }
  return state;
}

bool save_window_state(const std::filesystem::path& file, const WindowState& state) {
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0) return false;
  GKeyFilePtr keys(g_key_file_new());
  g_key_file_set_integer(keys.get(), GROUP, "width", state.width);
  g_key_file_set_integer(keys.get(), GROUP, "height", state.height);
  g_key_file_set_boolean(keys.get(), GROUP, "maximized", state.maximized ? TRUE : FALSE);
  GError* raw = nullptr;
  // Written to a temporary file and renamed over the old one.
  if (!g_key_file_save_to_file(keys.get(), file.c_str(), &raw)) {
    GErrorPtr failure(raw);
    return false;
  }
  return true;
}

}  // namespace quillmere::app

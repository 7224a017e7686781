#pragma once
// The window's size and maximised state, kept between runs in a small key
// file in the user's XDG state folder. Plain functions on a path; callable
// from any thread (the window calls them on the main thread).

#include <cstdint>
#include <filesystem>

#include "app/window.hpp"

namespace quillmere::app {

// A saved size is taken within the window's minimum and this bound, more
// than any screen has.
inline constexpr int WINDOW_STATE_MAX_SIDE = 16384;
// A state file bigger than this is not ours and is ignored.
inline constexpr std::uintmax_t WINDOW_STATE_MAX_BYTES = 4096;

struct WindowState {
  int width = WINDOW_WIDTH;  // the size when not maximised
  int height = WINDOW_HEIGHT;
  bool maximized = false;
};

// "$XDG_STATE_HOME/quillmere/window-state" (~/.local/state by default).
std::filesystem::path window_state_file();

// The saved state, each size clamped to the bounds above. A missing,
// unreadable or broken file gives the defaults.
WindowState load_window_state(const std::filesystem::path& file);

// Writes the state (its folder made, owner-only, when missing; the file
// replaced whole). False when it cannot be written: the next run then
// simply starts with the defaults.
bool save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace quillmere::app

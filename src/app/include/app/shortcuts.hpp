#pragma once
// The window's keyboard shortcuts, as in other GNOME programs: which key
// does what, and the zoom steps. Pure functions on GDK key values and
// modifier flags; callable from any thread.

#include <optional>

namespace quillmere::app {

enum class Shortcut { close, back, reload, stop, zoom_in, zoom_out, zoom_reset };

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool super = false;  // shift is left out: Ctrl+Shift+R reloads as Ctrl+R does
};

// Ctrl+Q, Ctrl+W: close; Alt+Left: back; F5, Ctrl+R: reload; Esc: stop;
// Ctrl+plus (also Ctrl+= and the keypad's +), Ctrl+minus, Ctrl+0: zoom.
// Anything else belongs to the page.
std::optional<Shortcut> shortcut_for(unsigned keyval, Modifiers modifiers);

inline constexpr double ZOOM_MIN = 0.3;
inline constexpr double ZOOM_MAX = 3.0;
inline constexpr double ZOOM_STEP = 1.1;  // each step multiplies or divides by this

// The zoom level after one zoom shortcut, within ZOOM_MIN..ZOOM_MAX;
// zoom_reset gives 1. Other shortcuts leave the level as it is.
double zoom_after(double level, Shortcut shortcut);

}  // namespace quillmere::app

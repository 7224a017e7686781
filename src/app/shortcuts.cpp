// Key values are GDK's (gdk/gdkkeysyms.h), so the window can hand them on
// as they come.

#include "app/shortcuts.hpp"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cmath>

namespace quillmere::app {

std::optional<Shortcut> shortcut_for(unsigned keyval, Modifiers modifiers) {
  if (modifiers.super) return std::nullopt;
  if (modifiers.control && !modifiers.alt) {
    switch (keyval) {
      case GDK_KEY_q:
      case GDK_KEY_Q:
      case GDK_KEY_w:
      case GDK_KEY_W:
        return Shortcut::close;
      case GDK_KEY_r:
      case GDK_KEY_R:
        return Shortcut::reload;
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        return Shortcut::zoom_in;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        return Shortcut::zoom_out;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
      case GDK_KEY_KP_Insert:  // keypad 0 with Num Lock off
        return Shortcut::zoom_reset;
      default:
        return std::nullopt;
    }
  }
  if (modifiers.alt && !modifiers.control) {
    if (keyval == GDK_KEY_Left || keyval == GDK_KEY_KP_Left) return Shortcut::back;
    return std::nullopt;
  }
  if (!modifiers.control && !modifiers.alt) {
    if (keyval == GDK_KEY_F5) return Shortcut::reload;
    if (keyval == GDK_KEY_Escape) return Shortcut::stop;
  }
  return std::nullopt;
}

double zoom_after(double level, Shortcut shortcut) {
  switch (shortcut) {
    case Shortcut::zoom_in:
      level *= ZOOM_STEP;
      break;
    case Shortcut::zoom_out:
      level /= ZOOM_STEP;
      break;
    case Shortcut::zoom_reset:
      return 1.0;
    default:
      return level;
  }
  // Steps back to 100 % land on it exactly, not a rounding error away.
  if (std::abs(level - 1.0) < 0.01) level = 1.0;
  return std::clamp(level, ZOOM_MIN, ZOOM_MAX);
}

}  // namespace quillmere::app

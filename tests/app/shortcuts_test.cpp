// The keyboard table and the zoom steps of the window.

#include "app/shortcuts.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <optional>

namespace quillmere::app {
namespace {

// Checks the two pure functions behind the window's keyboard handling. One test runs a table of
// key and modifier pairs through `shortcut_for`, where an empty result means the key is left to
// the page. The other feeds the level returned by `zoom_after` back into it, so that rounding
// errors would add up and show. No window or display is involved.
constexpr Modifiers NONE{};
constexpr Modifiers CTRL{true, false, false};
constexpr Modifiers ALT{false, true, false};
constexpr Modifiers CTRL_ALT{true, true, false};
constexpr Modifiers CTRL_SUPER{true, false, true};

TEST(ShortcutFor, GnomeKeysMapAndEverythingElseStaysWithThePage) {
  struct Case {
    unsigned keyval;
    Modifiers modifiers;
    // `std::nullopt` is an expected answer like the others: such a row fails if the key starts to
    // map to a shortcut.
    std::optional<Shortcut> expected;
  };
  const Case cases[] = {
      {GDK_KEY_q, CTRL, Shortcut::close},
      {GDK_KEY_W, CTRL, Shortcut::close},  // with Caps Lock or Shift
      {GDK_KEY_Left, ALT, Shortcut::back},
      {GDK_KEY_F5, NONE, Shortcut::reload},
      {GDK_KEY_r, CTRL, Shortcut::reload},
      {GDK_KEY_Escape, NONE, Shortcut::stop},
      {GDK_KEY_plus, CTRL, Shortcut::zoom_in},
      {GDK_KEY_equal, CTRL, Shortcut::zoom_in},  // the + key without Shift
      {GDK_KEY_KP_Add, CTRL, Shortcut::zoom_in},
      {GDK_KEY_minus, CTRL, Shortcut::zoom_out},
      {GDK_KEY_KP_Subtract, CTRL, Shortcut::zoom_out},
      {GDK_KEY_0, CTRL, Shortcut::zoom_reset},
      {GDK_KEY_KP_0, CTRL, Shortcut::zoom_reset},
      // The page's own keys.
      {GDK_KEY_q, NONE, std::nullopt},
      {GDK_KEY_r, NONE, std::nullopt},
      {GDK_KEY_Left, NONE, std::nullopt},  // moves the caret in a text field
      {GDK_KEY_Left, CTRL, std::nullopt},  // word by word
      {GDK_KEY_Escape, CTRL, std::nullopt},
      {GDK_KEY_a, CTRL, std::nullopt},  // select all
      {GDK_KEY_c, CTRL, std::nullopt},  // copy
      {GDK_KEY_F5, CTRL, std::nullopt},
      {GDK_KEY_w, CTRL_ALT, std::nullopt},
      {GDK_KEY_Left, CTRL_ALT, std::nullopt},  // the desktop's workspace switch
      {GDK_KEY_q, CTRL_SUPER, std::nullopt},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    EXPECT_EQ(shortcut_for(c.keyval, c.modifiers), c.expected)
        << "keyval 0x" << std::hex << c.keyval << " ctrl " << c.modifiers.control << " alt "
        << c.modifiers.alt << " super " << c.modifiers.super;
  }
}

TEST(ZoomAfter, StepsStayInBoundsAndComeBackToExactlyOne) {
  double level = 1.0;
  for (int i = 0; i < 3; ++i) level = zoom_after(level, Shortcut::zoom_in);
  EXPECT_GT(level, 1.3);
  for (int i = 0; i < 3; ++i) level = zoom_after(level, Shortcut::zoom_out);
  // An exact comparison of doubles on purpose: three steps up and three down must leave no
  // rounding residue.
  EXPECT_EQ(level, 1.0);

  // A hundred steps are meant to overshoot, so the level must stop at the bound itself and not
  // near it.
  for (int i = 0; i < 100; ++i) level = zoom_after(level, Shortcut::zoom_in);
  EXPECT_EQ(level, ZOOM_MAX);
  for (int i = 0; i < 100; ++i) level = zoom_after(level, Shortcut::zoom_out);
  EXPECT_EQ(level, ZOOM_MIN);
  EXPECT_EQ(zoom_after(level, Shortcut::zoom_reset), 1.0);
  // A shortcut that has nothing to do with zoom must hand the level back unchanged.
  EXPECT_EQ(zoom_after(1.7, Shortcut::reload), 1.7);
}

}  // namespace
}  // namespace quillmere::app

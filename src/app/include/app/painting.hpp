#pragma once
// How WebKit paints the page, chosen before WebKit or any other thread
// starts. Without a GPU, WebKit's default (Skia drawing through OpenGL)
// runs on Mesa's software renderer: under Xvfb its first frames took some
// 4 s of CPU on two threads and the connect page showed 2-3 s late. Skia's
// own CPU painting shows it at once. With a GPU WebKit keeps its default.

#include <filesystem>

namespace quillmere::app {

// The environment variable that turns on WebKit's CPU painting in the web
// process, which inherits our environment.
inline constexpr const char* CPU_PAINTING_VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when OpenGL can only be drawn in software here: `dri` (/dev/dri)
// holds no render node, or Mesa's LIBGL_ALWAYS_SOFTWARE (its value given,
// null when unset) says yes as Mesa reads it ("1", "true", "yes", "y").
// Callable from any thread.
[[nodiscard]] bool gl_is_software(const std::filesystem::path& dri, const char* always_software);

// Sets CPU_PAINTING_VARIABLE to 1 when gl_is_software() for /dev/dri and
// the user has not set it either way. Main thread, before any other thread
// exists (it changes the environment).
void choose_painting();

}  // namespace quillmere::app

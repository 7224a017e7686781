/*
 * Decides whether OpenGL would run on the CPU and, if so, sets CPU_PAINTING_VARIABLE in this
 * process's environment.
 */
#include "app/painting.hpp"

#include <strings.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quillmere::app {

namespace {

bool mesa_says_yes(const char* value) {
  for (const char* yes : {"1", "true", "yes", "y"}) {
    if (strcasecmp(value, yes) == 0) return true;
  }
  return false;
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dri, error);
  // A folder that is missing or cannot be opened counts as having no render node.
  if (error) return false;
  for (const auto& entry : entries) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dri, const char* always_software) {
  // A yes wins even over a present render node; null or another value, such as "0", leaves the
  // answer to the folder.
  if (always_software != nullptr && mesa_says_yes(always_software)) return true;
  return !has_render_node(dri);
}

// Only the variable's presence is tested, so even an empty value keeps this from setting it.
void choose_painting() {
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread exists yet
  if (std::getenv(CPU_PAINTING_VARIABLE) != nullptr) return;  // the user's choice stands
  if (gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE")))
    (void)setenv(CPU_PAINTING_VARIABLE, "1", 0);
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace quillmere::app

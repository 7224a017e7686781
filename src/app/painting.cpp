#include "app/painting.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quillmere::app {

namespace {

bool mesa_says_yes(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "1" || lower == "true" || lower == "yes" || lower == "y";
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dri, error);
  if (error) return false;
  for (const auto& entry : entries) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dri,
                    std::optional<std::string_view> always_software) {
  if (always_software && mesa_says_yes(*always_software)) return true;
  return !has_render_node(dri);
}

void choose_painting() {
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread exists yet
  if (std::getenv(CPU_PAINTING_VARIABLE) != nullptr) return;  // the user's choice stands
  const char* always_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  const std::optional<std::string_view> told =
      always_software == nullptr ? std::nullopt : std::optional<std::string_view>(always_software);
  if (gl_is_software("/dev/dri", told)) (void)setenv(CPU_PAINTING_VARIABLE, "1", 0);
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace quillmere::app

// Whether the machine can only draw OpenGL in software, which makes the
// window ask WebKit for CPU painting.

#include "app/painting.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;

TEST(Painting, SoftwareOnlyWithoutARenderNodeOrWhenMesaIsToldSo) {
  const fs::path root = fs::temp_directory_path() / ("quillmere-dri-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path none = root / "none";      // no /dev/dri at all
  const fs::path cards = root / "cards";    // a display card, no render node
  const fs::path render = root / "render";  // what a GPU gives
  fs::create_directories(cards / "by-path");
  std::ofstream(cards / "card0").put('\0');
  fs::create_directories(render);
  std::ofstream(render / "card0").put('\0');
  std::ofstream(render / "renderD128").put('\0');

  struct Case {
    const fs::path& dri;
    const char* always_software;  // null: unset
    bool software;
  };
  const Case cases[] = {
      {none, nullptr, true}, {cards, nullptr, true},   {render, nullptr, false},
      {render, "1", true},   {render, "TRUE", true},   {render, "y", true},
      {render, "0", false},  {render, "false", false}, {render, "", false},
      {none, "0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gl_is_software(c.dri, c.always_software), c.software)
        << c.dri << " LIBGL_ALWAYS_SOFTWARE="
        << (c.always_software != nullptr ? c.always_software : "(unset)");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmere::app

// The terminal's output assembly and the text rules it rests on. The input
// is cut in two (stdout, stderr) at its first byte 0x00; both are made valid
// UTF-8 first, since the handler cleans them before assembling.
//
// Properties:
// - assemble_output's result is valid UTF-8;
// - it holds no line break but "\n" (no CR, VT, FF, FS, GS, RS, NEL, LS or
//   PS);
// - no line of it begins with "[sudo]" once trimmed;
// - trim gives a part of its input, and trimming again changes nothing.

#include <cstdint>
#include <string>

#include "internal/text.hpp"
#include "support.hpp"

using namespace quillmere;

namespace {

bool holds_other_line_break(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e')
      return true;
  return s.find("\xc2\x85") != std::string_view::npos ||
         s.find("\xe2\x80\xa8") != std::string_view::npos ||
         s.find("\xe2\x80\xa9") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string out = explorer::drop_invalid_utf8(input.substr(0, cut));
  std::string err = cut == std::string_view::npos
                        ? std::string()
                        : explorer::drop_invalid_utf8(input.substr(cut + 1));
  FUZZ_CHECK(explorer::is_valid_utf8(out) && explorer::is_valid_utf8(err), input);

  std::string text = explorer::assemble_output(out, err);
  FUZZ_CHECK(explorer::is_valid_utf8(text), text);
  FUZZ_CHECK(!holds_other_line_break(text), text);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = explorer::trim(std::string_view(text).substr(start, end - start));
    FUZZ_CHECK(!line.starts_with("[sudo]"), text);
    start = end + 1;
  }

  std::string trimmed = explorer::trim(out);
  FUZZ_CHECK(out.find(trimmed) != std::string::npos, out);
  FUZZ_CHECK(explorer::trim(trimmed) == trimmed, out);
  return 0;
}

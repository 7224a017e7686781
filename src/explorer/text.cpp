/*
 * Text helpers that work on raw bytes: JSON escaping, UTF-8 checking and cleaning, trimming, file
 * mode strings and display of command output. The UTF-8 code rests on sequence_length, which
 * decides whether a whole sequence starts at a byte; decode_at may be called only with the length
 * it returned. char_at joins the two and always advances at least one byte, so the loops in trim
 * and assemble_output end on malformed input too. There is no shared state; results go into a new
 * string or onto the caller's.
 */
#include "internal/text.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace quillmere::explorer {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. For the same
  // reason E0 and F0 raise the lower bound of the second byte below, while F4 lowers the upper one
  // so that nothing passes U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before s[i + 1] is read: a sequence cut off by the end of the text counts as
  // invalid.
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Strips the marker bits and joins the payloads, six bits per continuation byte. E2 80 A8 gives (2
// << 12) | (0 << 6) | 0x28 = 0x2028. It checks nothing itself, so n must come from sequence_length
// at the same i.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

bool is_space(std::uint32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A narrower set than is_space: tab, 0x1F and the plain spaces are white space but do not end a
// line.
bool is_line_break(std::uint32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

struct Char {
  std::uint32_t code;
  std::size_t len;
};

// Walks valid UTF-8; an invalid byte counts as one non-space character.
Char char_at(std::string_view s, std::size_t i) {
  const std::size_t n = sequence_length(s, i);
  // Length 1 makes the caller try again at the very next byte, so a valid character after a broken
  // one is still found.
  if (n == 0) return {0xFFFD, 1};
  return {decode_at(s, i, n), n};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends text as a quoted JSON string. Valid UTF-8 is escaped here, with non-ASCII bytes copied
// unchanged; anything else goes to nlohmann, whose replace handler substitutes invalid sequences
// where its default would throw. That dump already includes the quotes, hence the early return.
void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes since the last escape in one go. For a"b the quote at i = 1 flushes
    // "a" and sets run to 2, and the append after the loop adds "b".
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      // Skips one byte only, not the length the lead byte announced: E2 28 A1 loses E2 and A1 but
      // keeps the "(" between them.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Char c = char_at(text, begin);
    if (!is_space(c.code)) break;
    begin += c.len;
  }
  std::size_t end = begin;
  // Scans forward and moves end only past non-space characters, so inner spaces stay and trailing
  // ones are left out. " a b " gives begin 1 and end 4, hence "a b". Text of white space alone
  // leaves end at begin and gives an empty string.
  for (std::size_t i = begin; i < text.size();) {
    const Char c = char_at(text, i);
    i += c.len;
    if (!is_space(c.code)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Builds the ten-character form known from ls -l: a type letter and three rwx triples. 0104755
// gives "-rwsr-xr-x", and 041777 gives "drwxrwxrwt". A mode without known type bits starts with
// "?".
std::string format_mode(std::uint32_t mode) {
  std::string s(10, '-');
  switch (mode & 0170000) {
    case 0140000:
      s[0] = 's';
      break;
    case 0120000:
      s[0] = 'l';
      break;
    case 0100000:
      s[0] = '-';
      break;
    case 0060000:
      s[0] = 'b';
      break;
    case 0040000:
      s[0] = 'd';
      break;
    case 0020000:
      s[0] = 'c';
      break;
    case 0010000:
      s[0] = 'p';
      break;
    default:
      s[0] = '?';
      break;
  }
  const auto triple = [&](int at, std::uint32_t r, std::uint32_t w, std::uint32_t x,
                          std::uint32_t special, char set_x, char set_no_x) {
    s[at] = (mode & r) ? 'r' : '-';
    s[at + 1] = (mode & w) ? 'w' : '-';
    // setuid, setgid and sticky share the execute column, so the letter's case tells whether
    // execute is set as well: 04755 shows "s", 04655 shows "S".
    if (mode & special) {
      s[at + 2] = (mode & x) ? set_x : set_no_x;
    } else {
      s[at + 2] = (mode & x) ? 'x' : '-';
    }
  };
  triple(1, 0400, 0200, 0100, 04000, 's', 'S');
  triple(4, 0040, 0020, 0010, 02000, 's', 'S');
  triple(7, 0004, 0002, 0001, 01000, 't', 'T');
  return s;
}

std::string assemble_output(std::string_view out, std::string_view err) {
  // Joined only when both streams hold something (a merged command leaves
  // standard error empty).
  std::string joined;
  if (!out.empty() && !err.empty()) {
    joined.reserve(out.size() + err.size());
    joined.append(out);
    joined.append(err);
  }

  // One pass: each line is appended as soon as its break is found, so the
  // result is the only other copy of the output.
  std::string result;
  result.reserve(joined.size());
  bool first = true;
  const auto keep = [&](std::string_view line) {
    // Its text after leading white space begins with sudo's prompt.
    std::size_t at = 0;
    while (at < line.size()) {
      const Char c = char_at(line, at);
      if (!is_space(c.code)) break;
      at += c.len;
    }
    if (line.substr(at).rfind("[sudo]", 0) == 0) return;
    // The flag cannot be replaced by result.empty(): a kept first line may itself be empty, and
    // the break after it would then be lost.
    if (!first) result += '\n';
    result.append(line);
    first = false;
  };
  const std::string_view all = !joined.empty() ? std::string_view(joined) : out.empty() ? err : out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < all.size()) {
    const Char c = char_at(all, i);
    if (is_line_break(c.code)) {
      keep(all.substr(start, i - start));
      i += c.len;
      // CR LF is one break; without this step "a\r\nb" would gain an empty line.
      if (c.code == 0x0D && i < all.size() && all[i] == '\n') ++i;
      start = i;
    } else {
      i += c.len;
    }
  }
  // A final break starts no further line, so "a\nb\n" comes back as "a\nb".
  if (start < all.size()) keep(all.substr(start));
  return result;
}

std::string visible_controls(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ESC becomes the four characters \x1b and a carriage return \x0d; newline and tab stay as
    // they are.
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 15];
    } else if (b == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto c = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::size_t json_size(std::string_view text) {
  std::size_t n = text.size();
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\t') ++n;
  }
  return n;
}

}  // namespace quillmere::explorer

#pragma once
// Page rendering: Mustache templates filled straight from a JSON context,
// every inserted value HTML-escaped. A Template is parsed once into a tree and
// is immutable afterwards, so any thread may render it at the same time.
//
// Supported: {{name}} and {{a.b}} (escaped), {{.}} (the current item),
// {{#name}}...{{/name}}, {{^name}}...{{/name}}, {{! comment }}, and
// {{> name}}, which includes another page of the same compiled-in set. A
// partial is spliced into the tree at parse time, so it renders with the
// context where it stands; alone on its line it takes the line and its own
// lines get the tag's indentation. Tags that would insert unescaped text
// ({{{name}}}, {{&name}}), blocks and delimiter changes are refused at parse
// time, so no template can insert mark-up.
//
// Why our own renderer: filling the 11,000-entry listing took 1.91 G
// instructions with mstch (a fifth of it converting the JSON into mstch's
// value tree) and 0.13-0.22 G with this one, which reads the JSON as it is and
// resolves each section's names once per item; the page went from 0.80 s to
// 0.20 s on loopback (docs/performance.md).

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmere::web {

// HTML escaping used for every inserted value: & < > " ' ` =
// Bytes pass through as they are (text that is not UTF-8 is not refused).
std::string html_escape(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

struct TemplateError {
  std::size_t offset = 0;  // byte offset of the offending tag in the template
  std::string text;
};

// The pages a template may include, by name (e.g. "explorer/head.html").
using PageSources = std::map<std::string, std::string>;

// How deep partials may include partials; with no page including itself the
// set is finite anyway, this bounds the splicing of one page.
constexpr std::size_t PARTIAL_DEPTH = 8;

class Template {
 public:
  // The parsed template, or the first fault: an unclosed or mismatched
  // section, an unterminated or empty tag, an unsupported tag kind, or a
  // partial that names no page in `partials` (none without them), includes
  // itself, nests deeper than PARTIAL_DEPTH or does not parse (reported at
  // the including tag).
  // The fault is bad_input, its text starting "at byte N: " with the
  // offending tag's offset.
  static base::Result<Template> parse(std::string_view text, const PageSources* partials = nullptr);

  // Renders with `context` as the outermost frame. Never throws on the
  // context's content (any JSON value is acceptable).
  [[nodiscard]] std::string render(const nlohmann::json& context) const;

  struct Node;

 private:
  // Fixed after construction
  std::vector<Node> nodes_;
  // Every distinct first part of a name in the template, in the order of
  // the JSON objects' keys; a node refers to its name by index here.
  std::vector<std::string> names_;
  std::size_t depth_ = 0;  // the deepest nesting of sections
};

struct Template::Node {
  enum class Kind { text, variable, section, inverted };
  Kind kind = Kind::text;
  std::string text;                // literal text, or the tag's name as written
  std::vector<std::string> parts;  // the name split at dots; empty for "."
  std::vector<Node> children;      // a section's body
  std::size_t body_bytes = 0;      // literal bytes directly in a section's body
  std::size_t slot = 0;            // index of parts.front() in the template's names
  // A section's: the slots of every name used anywhere inside its body,
  // ascending, so an item's values are looked up once per item.
  std::vector<std::size_t> scope;
};

// Parses and renders in one go; nullopt when the template does not parse.
std::optional<std::string> render_page(std::string_view tmpl, const nlohmann::json& context,
                                       const PageSources* partials = nullptr);

}  // namespace quillmere::web

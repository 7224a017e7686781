#include "web/render.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quillmere::web {

namespace {

using Json = nlohmann::json;
using Node = Template::Node;

// The replacement of each byte that needs one; empty for the others.
constexpr std::array<std::string_view, 256> ESCAPES = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&quot;";
  table['\''] = "&#39;";
  table['`'] = "&#96;";
  table['='] = "&#61;";
  return table;
}();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "." is the current item; otherwise dot-separated non-empty parts.
bool split_name(std::string_view name, std::vector<std::string>& parts) {
  if (name == ".") return true;
  while (true) {
    auto dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part)
      if (is_blank(c) || c == '\n' || c == '{' || c == '}') return false;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// One frame of the context stack. `slots` holds, for an object frame, the
// value of each name in the pushing section's scope (null when the object
// lacks it); it is null for a frame that is not an object.
struct Frame {
  const Json* value;
  const Json** slots;
};

bool truthy(const Json* value) {
  if (!value) return false;
  switch (value->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::array:
      return !value->empty();
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

void append_value(std::string& out, const Json& value) {
  char buf[32];
  switch (value.type()) {
    case Json::value_t::string:
      append_escaped(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      break;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      break;
    }
    case Json::value_t::number_float:
      append_escaped(out, value.dump());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    default:  // null, objects and arrays show as nothing
      break;
  }
}

class Renderer {
 public:
  Renderer(const std::vector<std::string>& names, std::size_t depth, std::string& out)
      : names_(names), pool_((depth + 1) * names.size()), out_(out) {
    frames_.reserve(depth + 1);
  }

  void render(const std::vector<Node>& nodes, const Json& context,
              const std::vector<std::size_t>& all) {
    push(context, all);
    render_nodes(nodes);
  }

 private:
  // Resolves the scope's names in `value` with one walk over its keys (both
  // are in the same order) instead of one map search per use.
  void push(const Json& value, const std::vector<std::size_t>& scope) {
    const Json** slots = nullptr;
    if (value.is_object()) {
      slots = pool_.data() + frames_.size() * names_.size();
      const auto& object = value.get_ref<const Json::object_t&>();
      if (scope.size() * 4 < object.size()) {
        for (std::size_t slot : scope) {
          auto found = object.find(names_[slot]);
          slots[slot] = found == object.end() ? nullptr : &found->second;
        }
      } else {
        auto key = object.begin();
        for (std::size_t slot : scope) {
          const std::string& name = names_[slot];
          int order = 1;
          while (key != object.end() && (order = key->first.compare(name)) < 0) ++key;
          slots[slot] = key != object.end() && order == 0 ? &key->second : nullptr;
        }
      }
    }
    frames_.push_back(Frame{&value, slots});
  }

  // Every frame holds a slot for each name used inside the section that
  // pushed it, so any name met here has one in every frame below.
  const Json* lookup(const Node& node) const {
    if (node.parts.empty()) return frames_.back().value;
    const Json* value = nullptr;
    for (auto frame = frames_.rbegin(); frame != frames_.rend() && !value; ++frame)
      if (frame->slots) value = frame->slots[node.slot];
    for (std::size_t i = 1; value && i < node.parts.size(); ++i) {
      if (!value->is_object()) return nullptr;
      auto found = value->find(node.parts[i]);
      value = found == value->end() ? nullptr : &*found;
    }
    return value;
  }

  void render_nodes(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::text:
          out_ += node.text;
          break;
        case Node::Kind::variable:
          if (const Json* value = lookup(node)) append_value(out_, *value);
          break;
        case Node::Kind::section: {
          const Json* value = lookup(node);
          if (!truthy(value)) break;
          if (value->is_array()) {
            for (const Json& item : *value) {
              push(item, node.scope);
              render_nodes(node.children);
              frames_.pop_back();
            }
          } else if (value->is_boolean()) {
            render_nodes(node.children);
          } else {
            push(*value, node.scope);
            render_nodes(node.children);
            frames_.pop_back();
          }
          break;
        }
        case Node::Kind::inverted:
          if (!truthy(lookup(node))) render_nodes(node.children);
          break;
      }
    }
  }

  const std::vector<std::string>& names_;
  std::vector<const Json*> pool_;  // one row of slots per frame depth
  std::vector<Frame> frames_;
  std::string& out_;
};

// Gives each named node its slot and each section its scope; returns the
// scope of `nodes` as a whole and raises `depth` to their deepest nesting.
std::vector<std::size_t> assign_slots(std::vector<Node>& nodes,
                                      const std::vector<std::string>& names, std::size_t level,
                                      std::size_t& depth) {
  std::vector<std::size_t> scope;
  depth = std::max(depth, level);
  for (Node& node : nodes) {
    if (node.kind == Node::Kind::text) continue;
    if (!node.parts.empty()) {
      node.slot = static_cast<std::size_t>(
          std::lower_bound(names.begin(), names.end(), node.parts.front()) - names.begin());
      scope.push_back(node.slot);
    }
    if (node.kind != Node::Kind::variable) {
      node.scope = assign_slots(node.children, names, level + 1, depth);
      scope.insert(scope.end(), node.scope.begin(), node.scope.end());
    }
  }
  std::sort(scope.begin(), scope.end());
  scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
  return scope;
}

void collect_names(const std::vector<Node>& nodes, std::vector<std::string>& names) {
  for (const Node& node : nodes) {
    if (!node.parts.empty()) names.push_back(node.parts.front());
    collect_names(node.children, names);
  }
}

// A first guess at the output size, from the literal text and the sections
// over the outermost frame's arrays, so the page is written into one buffer.
std::size_t estimate(const std::vector<Node>& nodes, const Json& context) {
  std::size_t bytes = 0;
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::text) {
      bytes += node.text.size();
    } else if (node.kind == Node::Kind::variable) {
      bytes += 16;
    } else if (node.kind == Node::Kind::section && node.parts.size() == 1 && context.is_object()) {
      auto found = context.find(node.parts.front());
      if (found != context.end() && found->is_array()) {
        std::size_t variables = 0;
        for (const Node& child : node.children) variables += child.kind == Node::Kind::variable;
        bytes += found->size() * (node.body_bytes + 24 * variables);
      } else {
        bytes += node.body_bytes;
      }
    }
  }
  return bytes;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement = ESCAPES[static_cast<unsigned char>(text[i])];
    if (replacement.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

base::Result<Template> Template::parse(std::string_view text) {
  auto fail = [](std::size_t offset, const std::string& why) -> base::Result<Template> {
    return base::Error{base::ErrorKind::bad_input,
                       "at byte " + std::to_string(offset) + ": " + why};
  };

  Template result;
  // The open sections, innermost last; the bottom is the template itself.
  std::vector<std::pair<std::vector<Node>*, std::size_t>> open{{&result.nodes_, 0}};
  std::vector<Node*> sections;
  auto add_text = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    std::vector<Node>& into = *open.back().first;
    if (!sections.empty()) sections.back()->body_bytes += to - from;
    if (!into.empty() && into.back().kind == Node::Kind::text) {
      into.back().text.append(text.substr(from, to - from));
      return;
    }
    Node node;
    node.text = std::string(text.substr(from, to - from));
    into.push_back(std::move(node));
  };

  std::size_t text_start = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t tag = text.find("{{", search);
    if (tag == std::string_view::npos) break;
    std::size_t close = text.find("}}", tag + 2);
    if (close == std::string_view::npos) return fail(tag, "a tag is not closed with }}");
    std::size_t tag_end = close + 2;
    std::string_view inside = trim(text.substr(tag + 2, close - tag - 2));
    char sigil = inside.empty() ? '\0' : inside.front();

    if (sigil == '{' || sigil == '&') return fail(tag, "unescaped insertion is not supported");
    if (sigil == '>' || sigil == '<' || sigil == '=' || sigil == '$')
      return fail(tag, "partials, blocks and delimiter changes are not supported");

    Node::Kind kind = Node::Kind::variable;
    bool closing = false;
    bool comment = false;
    if (sigil == '#')
      kind = Node::Kind::section;
    else if (sigil == '^')
      kind = Node::Kind::inverted;
    else if (sigil == '/')
      closing = true;
    else if (sigil == '!')
      comment = true;
    std::string_view name =
        trim(kind == Node::Kind::variable && !closing && !comment ? inside : inside.substr(1));

    // A section, closing or comment tag alone on its line takes the line
    // with it, so the page carries no blank lines where the tags stood.
    std::size_t cut_from = tag;
    std::size_t cut_to = tag_end;
    if (kind != Node::Kind::variable || closing || comment) {
      std::size_t line_start = tag;
      while (line_start > 0 && is_blank(text[line_start - 1])) --line_start;
      std::size_t line_end = tag_end;
      while (line_end < text.size() && is_blank(text[line_end])) ++line_end;
      bool starts_line = line_start == 0 || text[line_start - 1] == '\n';
      bool ends_line = line_end == text.size() || text[line_end] == '\n';
      if (starts_line && ends_line) {
        cut_from = line_start;
        cut_to = line_end < text.size() ? line_end + 1 : line_end;
      }
    }
    add_text(text_start, cut_from);
    text_start = cut_to;
    search = tag_end;

    if (comment) continue;
    std::vector<std::string> parts;
    if (name.empty() || !split_name(name, parts)) return fail(tag, "a tag has no usable name");

    if (closing) {
      if (sections.empty()) return fail(tag, "{{/" + std::string(name) + "}} closes no section");
      if (sections.back()->text != name)
        return fail(tag,
                    "{{/" + std::string(name) + "}} closes {{#" + sections.back()->text + "}}");
      sections.pop_back();
      open.pop_back();
      continue;
    }
    Node node;
    node.kind = kind;
    node.text = std::string(name);
    node.parts = std::move(parts);
    std::vector<Node>& into = *open.back().first;
    into.push_back(std::move(node));
    if (kind != Node::Kind::variable) {
      sections.push_back(&into.back());
      open.emplace_back(&into.back().children, tag);
    }
  }
  add_text(text_start, text.size());
  if (!sections.empty())
    return fail(open.back().second, "{{#" + sections.back()->text + "}} is never closed");
  collect_names(result.nodes_, result.names_);
  std::sort(result.names_.begin(), result.names_.end());
  result.names_.erase(std::unique(result.names_.begin(), result.names_.end()), result.names_.end());
  assign_slots(result.nodes_, result.names_, 0, result.depth_);
  return result;
}

std::string Template::render(const Json& context) const {
  std::string out;
  out.reserve(estimate(nodes_, context));
  std::vector<std::size_t> all(names_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  Renderer(names_, depth_, out).render(nodes_, context, all);
  return out;
}

std::optional<std::string> render_page(std::string_view tmpl, const Json& context) {
  auto parsed = Template::parse(tmpl);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value().render(context);
}

}  // namespace quillmere::web

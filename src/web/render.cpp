#include "web/render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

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

// Gives every name its slot: the distinct first parts of all names, sorted
// (the order of a JSON object's keys), then each node's index among them.
void index_names(std::vector<Node>& nodes, std::vector<std::string>& names, std::size_t& depth) {
  collect_names(nodes, names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  assign_slots(nodes, names, 0, depth);
}

// One tag as written: where it stands and what it says.
struct Tag {
  std::size_t offset = 0;  // of its "{{"
  std::size_t end = 0;     // just past its "}}"
  char sigil = '\0';       // '#', '^', '/', '!' or '>'; '\0' for a variable
  std::string_view name;   // without the sigil, trimmed
};

// Every line of `text` with `indent` in front of it.
std::string indent_lines(std::string_view text, std::string_view indent) {
  std::string out(indent);
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) out.append(indent);
  }
  return out;
}

// Turns one template's text into nodes, tag by tag. A partial is parsed by a
// parser of its own and its nodes are spliced in where the tag stood.
class Parser {
 public:
  Parser(std::string_view text, const PageSources* partials, std::vector<std::string>& including,
         TemplateError& error)
      : text_(text), partials_(partials), including_(including), error_(error) {}

  // The whole text into `nodes`; false at the first fault, described in the
  // error given at construction.
  bool parse(std::vector<Node>& nodes) {
    open_ = {Open{&nodes, nullptr, 0}};
    std::size_t text_start = 0;
    for (std::size_t at = text_.find("{{"); at != std::string_view::npos;) {
      auto tag = read_tag(at);
      if (!tag) return false;
      auto [cut_from, cut_to] = span_taken(*tag);
      add_text(text_start, cut_from);
      text_start = cut_to;
      // A tag that took its line keeps the line's indentation for a partial.
      if (!add_tag(*tag, text_.substr(cut_from, tag->offset - cut_from))) return false;
      at = text_.find("{{", tag->end);
    }
    add_text(text_start, text_.size());
    if (open_.size() > 1)
      return fail(open_.back().offset, "{{#" + open_.back().section->text + "}} is never closed");
    return true;
  }

 private:
  // A place nodes go: the template itself, or an open section's body.
  struct Open {
    std::vector<Node>* into;
    Node* section;       // null for the template itself
    std::size_t offset;  // of the section's tag
  };

  bool fail(std::size_t offset, std::string why) {
    error_ = TemplateError{offset, std::move(why)};
    return false;
  }

  // The tag whose "{{" is at `at`: its end, its kind and its name. Kinds
  // that could insert mark-up or change how the rest is read are refused.
  std::optional<Tag> read_tag(std::size_t at) {
    std::size_t close = text_.find("}}", at + 2);
    if (close == std::string_view::npos) {
      fail(at, "a tag is not closed with }}");
      return std::nullopt;
    }
    std::string_view inside = trim(text_.substr(at + 2, close - at - 2));
    char sigil = inside.empty() ? '\0' : inside.front();
    if (sigil == '{' || sigil == '&') {
      fail(at, "unescaped insertion is not supported");
      return std::nullopt;
    }
    if (sigil == '<' || sigil == '=' || sigil == '$') {
      fail(at, "blocks and delimiter changes are not supported");
      return std::nullopt;
    }
    bool has_sigil = sigil == '#' || sigil == '^' || sigil == '/' || sigil == '!' || sigil == '>';
    return Tag{at, close + 2, has_sigil ? sigil : '\0',
               trim(has_sigil ? inside.substr(1) : inside)};
  }

  // The bytes the tag removes from the output: the tag itself, or, for any
  // tag but a variable standing alone on its line, the whole line, so the
  // page carries no blank lines where the tags stood.
  std::pair<std::size_t, std::size_t> span_taken(const Tag& tag) const {
    if (tag.sigil == '\0') return {tag.offset, tag.end};
    std::size_t line_start = tag.offset;
    while (line_start > 0 && is_blank(text_[line_start - 1])) --line_start;
    std::size_t line_end = tag.end;
    while (line_end < text_.size() && is_blank(text_[line_end])) ++line_end;
    bool starts_line = line_start == 0 || text_[line_start - 1] == '\n';
    bool ends_line = line_end == text_.size() || text_[line_end] == '\n';
    if (!starts_line || !ends_line) return {tag.offset, tag.end};
    return {line_start, line_end < text_.size() ? line_end + 1 : line_end};
  }

  void add_text(std::size_t from, std::size_t to) {
    if (to <= from) return;
    Node node;
    node.text = std::string(text_.substr(from, to - from));
    add_node(std::move(node));
  }

  // Appends to the innermost open place; text joins the text before it.
  void add_node(Node node) {
    Open& open = open_.back();
    if (node.kind == Node::Kind::text) {
      if (open.section) open.section->body_bytes += node.text.size();
      if (!open.into->empty() && open.into->back().kind == Node::Kind::text) {
        open.into->back().text += node.text;
        return;
      }
    }
    open.into->push_back(std::move(node));
  }

  bool add_tag(const Tag& tag, std::string_view indent) {
    if (tag.sigil == '!') return true;
    if (tag.sigil == '>') return include(tag, indent);
    std::vector<std::string> parts;
    if (tag.name.empty() || !split_name(tag.name, parts))
      return fail(tag.offset, "a tag has no usable name");
    if (tag.sigil == '/') return close_section(tag);
    Node node;
    node.kind = tag.sigil == '#'   ? Node::Kind::section
                : tag.sigil == '^' ? Node::Kind::inverted
                                   : Node::Kind::variable;
    node.text = std::string(tag.name);
    node.parts = std::move(parts);
    add_node(std::move(node));
    if (tag.sigil != '\0') {
      // Nothing more is added to the enclosing body while this one is open,
      // so the pointers stay valid until it is closed.
      Node& section = open_.back().into->back();
      open_.push_back(Open{&section.children, &section, tag.offset});
    }
    return true;
  }

  bool close_section(const Tag& tag) {
    std::string name(tag.name);
    if (open_.size() == 1) return fail(tag.offset, "{{/" + name + "}} closes no section");
    const std::string& opened = open_.back().section->text;
    if (opened != name) return fail(tag.offset, "{{/" + name + "}} closes {{#" + opened + "}}");
    open_.pop_back();
    return true;
  }

  // Splices the named page in, parsed on its own (so its sections close
  // inside it) with the tag's indentation before each of its lines.
  bool include(const Tag& tag, std::string_view indent) {
    std::string name(tag.name);
    bool usable = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
      return is_blank(c) || c == '\n' || c == '{' || c == '}';
    });
    if (!usable) return fail(tag.offset, "a partial has no usable name");
    auto page = partials_ ? partials_->find(name) : PageSources::const_iterator{};
    if (!partials_ || page == partials_->end())
      return fail(tag.offset, "{{> " + name + "}} names no page");
    if (std::find(including_.begin(), including_.end(), name) != including_.end())
      return fail(tag.offset, "{{> " + name + "}} includes itself");
    if (including_.size() >= PARTIAL_DEPTH)
      return fail(tag.offset,
                  "{{> " + name + "}} nests partials deeper than " + std::to_string(PARTIAL_DEPTH));
    std::string indented = indent.empty() ? std::string() : indent_lines(page->second, indent);
    std::vector<Node> nodes;
    TemplateError inner;
    including_.push_back(name);
    bool parsed = Parser(indent.empty() ? std::string_view(page->second) : indented, partials_,
                         including_, inner)
                      .parse(nodes);
    including_.pop_back();
    if (!parsed)
      return fail(tag.offset, "in {{> " + name + "}} at byte " + std::to_string(inner.offset) +
                                  ": " + inner.text);
    for (Node& node : nodes) add_node(std::move(node));
    return true;
  }

  std::string_view text_;
  const PageSources* partials_;
  std::vector<std::string>& including_;  // the partials being parsed, outermost first
  TemplateError& error_;
  std::vector<Open> open_;  // innermost last
};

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

base::Result<Template> Template::parse(std::string_view text, const PageSources* partials) {
  Template result;
  std::vector<std::string> including;
  TemplateError fault;
  if (!Parser(text, partials, including, fault).parse(result.nodes_)) {
    return base::Error{base::ErrorKind::bad_input,
                       "at byte " + std::to_string(fault.offset) + ": " + fault.text};
  }
  index_names(result.nodes_, result.names_, result.depth_);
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

std::optional<std::string> render_page(std::string_view tmpl, const Json& context,
                                       const PageSources* partials) {
  auto parsed = Template::parse(tmpl, partials);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value().render(context);
}

}  // namespace quillmere::web

#include "web/render.hpp"

#include <mutex>

#include <mstch/mstch.hpp>

namespace quillmere::web {

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '`': out += "&#96;"; break;
      case '=': out += "&#61;"; break;
      case '/': out += "&#47;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

mstch::node to_node(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      mstch::map map;
      for (const auto& [key, item] : value.items()) map.emplace(key, to_node(item));
      return map;
    }
    case nlohmann::json::value_t::array: {
      mstch::array array;
      for (const auto& item : value) array.push_back(to_node(item));
      return array;
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.dump();
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<std::string> render_page(const std::string& tmpl, const nlohmann::json& context) {
  static std::once_flag escape_set;
  std::call_once(escape_set, [] { mstch::config::escape = html_escape; });
  try {
    return mstch::render(tmpl, to_node(context));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quillmere::web

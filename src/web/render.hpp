#pragma once
// Page rendering: a Mustache template filled with a JSON context, every value
// HTML-escaped. The only code that knows mstch. Any thread may call it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmere::web {

// HTML escaping used for every inserted value: & < > " ' ` = /
std::string html_escape(const std::string& text);

// The rendered page, or nullopt when the template cannot be rendered.
std::optional<std::string> render_page(const std::string& tmpl, const nlohmann::json& context);

}  // namespace quillmere::web

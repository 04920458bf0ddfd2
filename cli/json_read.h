// The events of cli/json_view.h read back, as the several-ports command reads the
// lines of its children.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// One event: a flat object whose values are strings and numbers.
struct JsonEvent {
  nlohmann::json fields;
  // The string under `key`; "" when there is none or it is a number.
  std::string String(const std::string& key) const;
  // The number under `key`; `fallback` when there is none or it is a string.
  double Number(const std::string& key, double fallback = 0.0) const;
};

// `line` (one JSON object, blanks around it allowed) as an event; nullopt for anything
// else: no JSON, not an object, or a value that is neither a string nor a number.
std::optional<JsonEvent> ParseJsonEvent(std::string_view line);

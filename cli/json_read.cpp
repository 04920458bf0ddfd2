/*
 * Turns a line of text into a flat event and looks its fields up by type, with a fallback value
 * instead of an exception when one is missing.
 */
#include "cli/json_read.h"

#include <algorithm>

std::string JsonEvent::String(const std::string& key) const {
  const auto found = fields.find(key);
  return found != fields.end() && found->is_string() ? found->get<std::string>() : std::string();
}

double JsonEvent::Number(const std::string& key, double fallback) const {
  const auto found = fields.find(key);
  return found != fields.end() && found->is_number() ? found->get<double>() : fallback;
}

std::optional<JsonEvent> ParseJsonEvent(std::string_view line) {
  // Without exceptions: a line that is no JSON comes back discarded.
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  // A discarded parse is no object either, so this covers both cases.
  if (!parsed.is_object()) return std::nullopt;
  // An empty object passes; a single null, boolean or nested value rejects the line.
  if (!std::all_of(parsed.begin(), parsed.end(),
                   [](const nlohmann::json& value) { return value.is_string() || value.is_number(); }))
    return std::nullopt;
  return JsonEvent{std::move(parsed)};
}

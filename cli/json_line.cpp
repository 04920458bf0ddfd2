#include "cli/json_line.h"

#include <cmath>
#include <cstdio>

#include "cli/utf8_text.h"

namespace {

// nlohmann takes only valid UTF-8; every string goes through our own rule for the
// other bytes before it reaches the writer.
JsonFields AsUtf8Fields(const JsonFields& fields) {
  JsonFields made = JsonFields::object();
  for (const auto& [key, value] : fields.items())
    made[AsUtf8(key)] = value.is_string() ? JsonFields(AsUtf8(value.get_ref<const std::string&>())) : value;
  return made;
}

// The object's text without its closing brace: "{" alone for an empty one.
std::string Opened(const JsonFields& fields) {
  // ensure_ascii off: UTF-8 stays as it is. The error handler is only a last guard;
  // the strings are valid UTF-8 here already.
  std::string text = AsUtf8Fields(fields).dump(-1, ' ', false, JsonFields::error_handler_t::replace);
  text.pop_back();
  return text;
}

std::string Fixed2(double value) {
  if (!std::isfinite(value)) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

std::string JsonLine(const JsonFields& fields, const std::optional<TwoDecimals>& last) {
  std::string line = Opened(fields);
  if (last) {
    if (line.size() > 1) line += ',';
    line += JsonFields(AsUtf8(last->key)).dump() + ":" + Fixed2(last->value);
  }
  return line + "}\n";
}

std::string JsonLineWithFirst(const JsonFields& first, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::size_t brace = line.find('{');
  const std::string_view own = brace == std::string_view::npos ? std::string_view() : line.substr(brace + 1);
  std::string joined = Opened(first);
  const bool own_empty = own.find_first_not_of(" \t\r}") == std::string_view::npos;
  if (own_empty) return joined + "}\n";
  if (joined.size() > 1) joined += ',';
  return joined.append(own) + "\n";
}

// One JSON object as one line of output, written with nlohmann-json: the form of every
// event the command line writes under --json (cli/json_view.h lists them).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The fields of one event, kept in the order they were given.
using JsonFields = nlohmann::ordered_json;

// A number written with two decimals ("12.50"), or "0" when it is not finite.
struct TwoDecimals {
  std::string key;
  double value = 0.0;
};

// `fields` (a flat object) as one line ending in "\n": its fields in order, then `last`
// when given. Strings may hold any bytes: each is made UTF-8 first (AsUtf8,
// cli/utf8_text.h). Integers are written as they are; no exception leaves.
std::string JsonLine(const JsonFields& fields, const std::optional<TwoDecimals>& last = std::nullopt);

// `line`, one object as JsonLine writes it (with or without its "\n"), with the fields
// of `first` in front of its own, which are kept byte for byte. Ends in "\n".
std::string JsonLineWithFirst(const JsonFields& first, std::string_view line);

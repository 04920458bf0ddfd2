// Several simulated bridges at once, and reading the --json output back.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace clitest {

// `count` simulated bridges, each in a folder of its own under `dir`; extra_args[i]
// (when given) are the fault flags of bridge i. Empty when one did not start.
std::vector<tovrak_test::SimProcess> StartSims(const std::filesystem::path& dir, int count,
                                               const std::vector<std::vector<std::string>>&
                                                   extra_args = {});

// Every line of `out` as a JSON object; a line that is not one fails the test that
// calls this (ADD_FAILURE) and is left out.
std::vector<nlohmann::json> JsonLines(const std::string& out);

// The events of `lines` whose "event" is `kind` (and, when given, whose "port" is `port`).
std::vector<nlohmann::json> EventsOf(const std::vector<nlohmann::json>& lines,
                                     const std::string& kind, const std::string& port = "");

}  // namespace clitest

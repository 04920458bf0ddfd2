/*
 * Starts several simulated bridges for one test and turns --json output into objects the test can
 * compare. JsonLines parses the text first, and EventsOf then picks events out of its result.
 */
#include "tests/cli/workshop_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace clitest {

std::vector<tovrak_test::SimProcess> StartSims(
    const std::filesystem::path& dir, int count,
    const std::vector<std::vector<std::string>>& extra_args) {
  std::vector<tovrak_test::SimProcess> sims;
  for (int i = 0; i < count; ++i) {
    const auto folder = dir / ("bridge" + std::to_string(i));
    std::filesystem::create_directories(folder);
    // The list may be shorter than count: with one entry and three bridges, bridges 1 and 2 start
    // without extra flags.
    auto sim = tovrak_test::SimProcess::Start(
        folder, std::size_t(i) < extra_args.size() ? extra_args[std::size_t(i)]
                                                    : std::vector<std::string>{});
    // Leaving here also destroys the bridges already started, so a caller gets all of them or
    // none.
    if (!sim) return {};
    sims.push_back(std::move(*sim));
  }
  return sims;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) {
    // The false turns exceptions off, so a broken line comes back as a discarded value.
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    lines.push_back(object);
  }
  return lines;
}

std::vector<nlohmann::json> EventsOf(const std::vector<nlohmann::json>& lines,
                                     const std::string& kind, const std::string& port) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& line : lines) {
    // A missing key reads as "", so an object without "event" is skipped and does not throw.
    if (line.value("event", "") != kind) continue;
    if (!port.empty() && line.value("port", "") != port) continue;
    found.push_back(line);
  }
  return found;
}

}  // namespace clitest

// The manual pages as built: every option and every exit status the programs' --help
// names stands in the page, and the README's table of exit statuses is the program's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/docs/help_text.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using tovrak_docs::AllHelp;
using tovrak_docs::ExitStatusesOf;
using tovrak_docs::OptionsOf;

// A file that cannot be opened gives an empty string, not an error; callers notice it by the
// missing content.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page's roff as the words a reader sees: escaped hyphens plain, font changes gone.
std::string PageWords(const std::string& roff) {
  // The roff "\fB\-\-port\fR" becomes "--port", the form in which OptionsOf gives the name, so
  // that HasWord can compare the two.
  std::string text = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP]|\\f\(CW|\\[/,&])"), "");
  return text;
}

// Finds `word` only where it stands alone: "-q" is not found inside "--quiet", because a hyphen
// precedes it, nor "--port" inside "--port-name". An occurrence that fails either test does not
// end the search, which resumes one character further on.
bool HasWord(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool starts = at == 0 || std::string(" \n,[(").find(text[at - 1]) != std::string::npos;
    // The right-hand side is looser than the left, so "--silent[=PHASE]" still counts as
    // "--silent". The cast is needed because std::isalnum is undefined for negative char values,
    // which bytes above 0x7F can be.
    const bool ends = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                             text[end] == '-');
    if (starts && ends) return true;
  }
  return false;
}

// The statuses of the page's EXIT STATUS section: its ".B N" items.
std::set<int> PageExitStatuses(const std::string& roff) {
  std::set<int> statuses;
  const std::size_t begin = roff.find(".SH \"EXIT STATUS\"");
  if (begin == std::string::npos) return statuses;
  // The section runs to the next heading, or to the end of the page when it is the last one.
  const std::size_t end = roff.find("\n.SH ", begin + 1);
  const std::string section = roff.substr(begin, end == std::string::npos ? end : end - begin);
  static const std::regex item(R"(\n\.B ([0-9]+)\n)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), item);
       it != std::sregex_iterator(); ++it)
    statuses.insert(std::stoi((*it)[1]));
  return statuses;
}

// `program` is a function, so the path is asked for when a test runs and not while the cases are
// being registered. `what` becomes part of the test's name and must therefore be unique and
// consist of letters, digits or underscores.
struct PageCase {
  const char* what;
  fs::path (*program)();
  const char* page;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.what; }

class ManPage : public ::testing::TestWithParam<PageCase> {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies can rely on a
  // page that is not empty.
  void SetUp() override {
#ifndef TOVRAK_MAN_DIR
    GTEST_SKIP() << "this build makes no manual pages (no help2man, a sanitizer build)";
#else
    m_roff = ReadText(fs::path(TOVRAK_MAN_DIR) / GetParam().page);
    ASSERT_FALSE(m_roff.empty()) << GetParam().page;
#endif
  }
  std::string m_roff;
};

TEST_P(ManPage, NamesEveryOptionOfEveryCommand) {
  const std::string words = PageWords(m_roff);
  for (const auto& help : AllHelp(GetParam().program())) {
    const std::set<std::string> options = OptionsOf(help.text);
    // Without this check an empty set would let the loop below pass having compared nothing.
    EXPECT_FALSE(options.empty()) << "'" << help.path << "' --help shows no option";
    for (const std::string& option : options) {
      EXPECT_TRUE(HasWord(words, option)) << GetParam().page << " lacks " << option
                                          << " of '" << help.path << "'";
    }
    // The top level has an empty path and so no command name to look for.
    if (!help.path.empty()) {
      EXPECT_TRUE(HasWord(words, help.path)) << GetParam().page << " lacks the command " << help.path;
    }
  }
}

TEST_P(ManPage, ItsExitStatusSectionHoldsEveryStatusTheHelpNames) {
  std::set<int> named;
  // The page has one section for the whole program, so the statuses of all its commands are joined
  // into one set before comparing.
  for (const auto& help : AllHelp(GetParam().program())) named.merge(ExitStatusesOf(help.text));
  // Guards the comparison below: if the help named no status and the page had no section, two
  // empty sets would count as equal.
  ASSERT_TRUE(named.contains(0) && named.contains(64)) << "the help names no exit status 0 and 64";
  EXPECT_EQ(PageExitStatuses(m_roff), named);
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage,
                         ::testing::Values(PageCase{"cli", tovrak_test::CliBinary, "tovraktool-cli.1"},
                                           PageCase{"sim", tovrak_test::SimBinary,
                                                    "tovrak-bridge-sim.1"}),
                         [](const auto& info) { return std::string(info.param.what); });

// The README's exit table of the command line ("| 0 | image written | ..."): its
// statuses are those tovraktool-cli --help names, no more and no fewer.
TEST(Readme, ExitTableHasTheStatusesOfTheCommandLine) {
  const std::string readme = ReadText(fs::path(TOVRAK_SOURCE_DIR) / "README.md");
  const std::size_t table = readme.find("| exit | `flash` |");
  ASSERT_NE(table, std::string::npos) << "README.md has no exit table of the command line";
  std::set<int> in_readme;
  std::istringstream rows(readme.substr(table));
  static const std::regex row(R"(^\| ([0-9]+) \|)");
  // The table ends at the first line that does not start with "|". The heading passes through the
  // loop too, but its first cell is no number and adds nothing.
  for (std::string line; std::getline(rows, line) && line.starts_with("|");) {
    if (std::smatch match; std::regex_search(line, match, row)) in_readme.insert(std::stoi(match[1]));
  }
  std::set<int> named;
  for (const auto& help : AllHelp(tovrak_test::CliBinary())) named.merge(ExitStatusesOf(help.text));
  EXPECT_EQ(in_readme, named);
}

}  // namespace

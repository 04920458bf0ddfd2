// The messages point to sections of ConstructionGuide.pdf, which the package does not
// ship: the HTML manual and the manual pages explain every section a message of the
// programs names, and no other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Joined(const std::set<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Every "Section N" or "Section N.M" in the sources of the programs' texts.
std::set<std::string> SectionsTheMessagesName() {
  static const std::regex named(R"(Section ([0-9]+(\.[0-9]+)*))");
  std::set<std::string> sections;
  for (const char* folder : {"engine", "cli", "window", "settings", "res"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TOVRAK_SOURCE_DIR) / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".rc")) continue;
      const std::string text = ReadText(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it)
        sections.insert((*it)[1]);
    }
  }
  return sections;
}

// The entries of a document's part on the guide: the numbers `entry` captures in the
// text from `start` to `end` (or the document's end).
std::set<std::string> Entries(const std::string& text, const std::string& start, const std::string& end,
                              const std::regex& entry) {
  std::set<std::string> entries;
  const std::size_t begin = text.find(start);
  if (begin == std::string::npos) return entries;
  const std::size_t stop = text.find(end, begin + start.size());
  const std::string part = text.substr(begin, stop == std::string::npos ? stop : stop - begin);
  for (auto it = std::sregex_iterator(part.begin(), part.end(), entry); it != std::sregex_iterator(); ++it)
    entries.insert((*it)[1]);
  return entries;
}

TEST(GuideSections, TheMessagesNameSomeToExplain) {
  // A scan that found nothing would make the tests below pass on any manual.
  EXPECT_TRUE(SectionsTheMessagesName().contains("4.2"));
}

struct Document {
  const char* what;
  std::string path;
  const char* start;  // where its part on the guide begins
  const char* end;    // what begins the part after it
  const char* entry;  // one entry, capturing its number
};

void PrintTo(const Document& d, std::ostream* os) { *os << d.what; }

std::vector<Document> Documents() {
  std::vector<Document> documents{
      {"html", std::string(TOVRAK_SOURCE_DIR) + "/res/tovraktool-manual.html", "<h2 id=\"guide\">", "<h2",
       R"re(<dt id="section-([0-9.]+)">Section \1</dt>\n<dd>[^<\n])re"}};
#ifdef TOVRAK_MAN_DIR
  for (const char* page : {"tovraktool-cli.1", TOVRAK_WINDOW_MAN_PAGE}) {
    if (*page == '\0') continue;
    documents.push_back({page, std::string(TOVRAK_MAN_DIR) + "/" + page,
                         ".SH \"SECTIONS OF THE CONSTRUCTION GUIDE\"", "\n.SH ",
                         R"(\n\.TP\n\.B Section ([0-9.]+)\n[A-Z])"});
  }
#endif
  return documents;
}

class GuidePart : public ::testing::TestWithParam<Document> {};

TEST_P(GuidePart, ExplainsEverySectionTheMessagesNameAndNoOther) {
  const Document& document = GetParam();
  const std::string text = ReadText(document.path);
  ASSERT_FALSE(text.empty()) << document.path;
  const std::set<std::string> entries = Entries(text, document.start, document.end, std::regex(document.entry));
  const std::set<std::string> named = SectionsTheMessagesName();
  EXPECT_EQ(entries, named) << document.path << " explains " << Joined(entries)
                            << "; the messages name " << Joined(named);
}

INSTANTIATE_TEST_SUITE_P(Manuals, GuidePart, ::testing::ValuesIn(Documents()),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace

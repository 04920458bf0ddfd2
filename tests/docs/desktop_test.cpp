// The desktop integration as installed: the AppStream data passes a pedantic
// validation and shows the README's pictures, the desktop file is valid and handles
// the images' MIME type, and that type is what shared-mime-info gives a *.rpd file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "engine/bridge_adapters.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TOVRAK_SOURCE_DIR;

std::string ReadText(const fs::path& path) {
  const auto bytes = tovrak_test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> AllMatches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1]);
  return found;
}

// Where `tool` is on PATH, or "" when it is not installed.
std::string Tool(const std::string& tool) {
  const auto run = tovrak_test::RunProgram("/bin/sh", {"-c", "command -v " + tool});
  return run.exit_status == 0 ? run.out.substr(0, run.out.find('\n')) : "";
}

TEST(AppStream, PassesPedanticValidation) {
  const std::string appstreamcli = Tool("appstreamcli");
  if (appstreamcli.empty()) GTEST_SKIP() << "no appstreamcli (scripts/setup-deps.sh installs appstream)";
  // --no-net: the URLs are checked for their form, not fetched.
  const auto run = tovrak_test::RunProgram(appstreamcli, {"validate", "--pedantic", "--no-net",
                                                            "--no-color", TOVRAK_METAINFO});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_FALSE(std::regex_search(run.out, std::regex("(^|\n)[EW]: "))) << run.out;
}

TEST(AppStream, ShowsThePicturesOfTheReadme) {
  const std::string metainfo = ReadText(TOVRAK_METAINFO);
  const std::string readme = ReadText(kSource / "README.md");
  const std::set<std::string> images = AllMatches(metainfo, R"(<image>https://[^<]*/(docs/[^</]+\.png)</image>)");
  ASSERT_FALSE(images.empty()) << "no screenshot";
  for (const std::string& image : images) {
    EXPECT_TRUE(fs::is_regular_file(kSource / image)) << image;
    EXPECT_NE(readme.find("](" + image + ")"), std::string::npos) << image << " is no picture of the README";
  }
}

TEST(DesktopFile, IsValidAndHandlesTheImagesType) {
  const fs::path desktop = kSource / "res" / "tovraktool.desktop";
  if (const std::string validate = Tool("desktop-file-validate"); !validate.empty()) {
    const auto run = tovrak_test::RunProgram(validate, {desktop.string()});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
  }
  const std::set<std::string> mime_types =
      AllMatches(ReadText(kSource / "res" / "tovraktool-rpd.xml"), R"(<mime-type type="([^"]+)\")");
  ASSERT_EQ(mime_types.size(), 1u);
  const std::string type = *mime_types.begin();
  EXPECT_EQ(AllMatches(ReadText(desktop), R"((?:^|\n)MimeType=([^\n]*))"), std::set<std::string>{type + ";"});
  EXPECT_EQ(AllMatches(ReadText(TOVRAK_METAINFO), R"(<mediatype>([^<]+)</mediatype>)"),
            std::set<std::string>{type});
}

// The type as shared-mime-info's database built from the package's file gives it.
TEST(MimeType, ARpdFileIsAnImage) {
  const std::string update = Tool("update-mime-database");
  if (update.empty()) GTEST_SKIP() << "no update-mime-database (shared-mime-info)";
  tovrak_test::TempDir mime;
  fs::create_directory(mime / "packages");
  fs::copy_file(kSource / "res" / "tovraktool-rpd.xml", mime / "packages" / "tovraktool.xml");
  const auto run = tovrak_test::RunProgram(update, {mime.Path().string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string globs = ReadText(mime / "globs2");
  EXPECT_NE(globs.find(":application/x-raw-programming-data:*.rpd\n"), std::string::npos) << globs;
}

// The udev rule and the AppStream data name the adapters --port auto probes, no more and
// no fewer; the rule gives each to the person at the desk and tells ModemManager to leave
// it alone.
TEST(BridgeAdapters, TheUdevRuleAndTheAppStreamDataNameThemAll) {
  std::set<std::string> table, modaliases;
  for (const tovrak::BridgeAdapter& adapter : tovrak::BRIDGE_ADAPTERS) {
    table.insert(std::string(adapter.vendor_id) + ":" + std::string(adapter.product_id));
    // A modalias gives the ids in upper case.
    std::string ids = std::string(adapter.vendor_id) + std::string(adapter.product_id);
    for (char& c : ids) c = char(std::toupper(static_cast<unsigned char>(c)));
    modaliases.insert("usb:v" + ids.substr(0, 4) + "p" + ids.substr(4) + "d*");
  }
  std::set<std::string> rule;
  const std::regex line(R"re(^SUBSYSTEM=="tty", ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess", ENV\{ID_MM_DEVICE_IGNORE\}="1"$)re");
  std::istringstream rules(ReadText(kSource / "res" / "60-tovraktool.rules"));
  for (std::string text; std::getline(rules, text);) {
    if (text.empty() || text[0] == '#') continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    rule.insert(std::string(match[1]) + ":" + std::string(match[2]));
  }
  EXPECT_EQ(rule, table);
  EXPECT_EQ(AllMatches(ReadText(TOVRAK_METAINFO), R"(<modalias>([^<]+)</modalias>)"), modaliases);
}

}  // namespace

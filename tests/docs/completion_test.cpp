// tovraktool-cli's shell completions: bash's completion function asked as bash asks it
// (COMP_WORDS, COMP_CWORD), fish's through `complete -C`, zsh's typed at an interactive zsh
// on a pseudo-terminal; the options each offers are those of the command's own --help.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/docs/help_text.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using tovrak_docs::AllHelp;
using tovrak_docs::OptionsOf;

const fs::path kCompletions = fs::path(TOVRAK_SOURCE_DIR) / "res" / "completions";

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('\t'));  // fish: "word<TAB>description"
    if (!line.empty()) words.insert(line);
  }
  return words;
}

std::string ShellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Installed(const char* shell) {
  return tovrak_test::RunProgram("/bin/sh", {"-c", std::string("command -v ") + shell}).exit_status == 0;
}

// A folder with images, another file and a sub-folder, and `tovraktool-cli` on PATH as
// the command line whose serial devices are the two paths the test names.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"kit.rpd", "OLD.RPD", "notes.txt"}) tovrak_test::WriteFileBytes(m_dir / name, {0});
    fs::create_directory(m_dir / "images");
    fs::create_symlink(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, m_bin / "tovraktool-cli");
  }

  // The shell's environment: the devices, the program on PATH, in the folder.
  std::string Environment() const {
    return "cd " + ShellQuoted(m_dir.Path().string()) + " && export TOVRAK_TEST_USB_ADAPTERS=" +
           "/dev/ttyUSB7:/dev/ttyACM3 PATH=" + ShellQuoted(m_bin.Path().string()) + ":\"$PATH\" && ";
  }

  // What bash's completion function offers for `words`, the last one being completed.
  std::set<std::string> Bash(const std::vector<std::string>& words) const {
    std::string array;
    for (const std::string& word : words) array += " " + ShellQuoted(word);
    const std::string script =
        Environment() + "source " + ShellQuoted((kCompletions / "tovraktool-cli.bash").string()) +
        " && COMP_WORDS=(" + array + ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
        "_tovraktool_cli \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD - 1]}\" 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto run = tovrak_test::RunProgram("/bin/bash", {"--norc", "-c", script});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return Words(run.out);
  }

  // What fish offers for the command line `line` (completing its last word).
  std::set<std::string> Fish(const std::string& line) const {
    const std::string script = "source " + ShellQuoted((kCompletions / "tovraktool-cli.fish").string()) +
                               "; complete -C " + ShellQuoted(line);
    const auto run =
        tovrak_test::RunProgram("/bin/sh", {"-c", Environment() + "fish --no-config -c " + ShellQuoted(script)});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return Words(run.out);
  }

  tovrak_test::TempDir m_dir;
  tovrak_test::TempDir m_bin;
};

using Set = std::set<std::string>;

TEST_F(Completion, BashOffersCommandsPortsAndImages) {
  const struct {
    std::vector<std::string> words;
    Set offered;
  } cases[] = {
      {{"tovraktool-cli", ""}, {"flash", "verify", "read", "ports", "reset", "doctor", "bench"}},
      {{"tovraktool-cli", "ve"}, {"verify"}},
      {{"tovraktool-cli", "bench", ""}, {"write-read", "dump-pages", "compare", "erase-dump", "erase-program"}},
      {{"tovraktool-cli", "flash", "--port", ""}, {"auto", "auto-all", "/dev/ttyUSB7", "/dev/ttyACM3"}},
      {{"tovraktool-cli", "verify", "--port", "/dev/ttyU"}, {"/dev/ttyUSB7"}},
      // One port only: no auto-all.
      {{"tovraktool-cli", "read", "--port", ""}, {"auto", "/dev/ttyUSB7", "/dev/ttyACM3"}},
      {{"tovraktool-cli", "bench", "compare", "--port", "au"}, {"auto"}},
      // --port=NAME, as bash splits it.
      {{"tovraktool-cli", "reset", "--port", "=", "a"}, {"auto"}},
      {{"tovraktool-cli", "flash", "--port", "="}, {"auto", "auto-all", "/dev/ttyUSB7", "/dev/ttyACM3"}},
      // The images and the folders, not the other files; after an option's value too.
      {{"tovraktool-cli", "flash", ""}, {"kit.rpd", "OLD.RPD", "images"}},
      {{"tovraktool-cli", "flash", "--port", "auto", "--verify", ""}, {"kit.rpd", "OLD.RPD", "images"}},
      {{"tovraktool-cli", "bench", "compare", "k"}, {"kit.rpd"}},
      {{"tovraktool-cli", "read", "n"}, {"notes.txt"}},
      {{"tovraktool-cli", "reset", ""}, {}},
      // doctor checks one port or, by default, every adapter: auto but never auto-all.
      {{"tovraktool-cli", "doctor", "--port", ""}, {"auto", "/dev/ttyUSB7", "/dev/ttyACM3"}},
      {{"tovraktool-cli", "doctor", "--port", "auto", ""}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& word : c.words) shown += "[" + word + "]";
    EXPECT_EQ(Bash(c.words), c.offered) << shown;
  }
}

TEST_F(Completion, BashAndFishOfferEveryOptionOfEachCommandsHelp) {
  const bool fish = Installed("fish");
  for (const auto& help : AllHelp(tovrak_test::CliBinary())) {
    std::vector<std::string> words{"tovraktool-cli"};
    std::istringstream path(help.path);
    for (std::string word; path >> word;) words.push_back(word);
    std::string line;
    for (const std::string& word : words) line += word + " ";
    words.push_back("-");
    const Set options = OptionsOf(help.text);
    EXPECT_EQ(Bash(words), options) << "bash, '" << help.path << "'";
    if (fish) {
      // fish shows the short options for "-" and the long ones for "--".
      Set offered = Fish(line + "-");
      offered.merge(Fish(line + "--"));
      EXPECT_EQ(offered, options) << "fish, '" << help.path << "'";
    }
  }
}

TEST_F(Completion, FishOffersPortsAndImages) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed (scripts/setup-deps.sh installs it)";
  EXPECT_EQ(Fish("tovraktool-cli "), (Set{"flash", "verify", "read", "ports", "reset", "doctor", "bench"}));
  EXPECT_EQ(Fish("tovraktool-cli flash --port "), (Set{"auto", "auto-all", "/dev/ttyUSB7", "/dev/ttyACM3"}));
  EXPECT_EQ(Fish("tovraktool-cli read --port "), (Set{"auto", "/dev/ttyUSB7", "/dev/ttyACM3"}));
  EXPECT_EQ(Fish("tovraktool-cli doctor --port "), (Set{"auto", "/dev/ttyUSB7", "/dev/ttyACM3"}));
  EXPECT_EQ(Fish("tovraktool-cli flash "), (Set{"kit.rpd", "OLD.RPD", "images/"}));
  EXPECT_EQ(Fish("tovraktool-cli bench compare --port auto "), (Set{"kit.rpd", "OLD.RPD", "images/"}));
}

// Types each line and a Tab into an interactive zsh on a pseudo-terminal (zpty) with
// the completion on its fpath; a key bound to a widget of its own then writes the line
// as completion left it into OUT, one line each.
constexpr char kZshDriver[] = R"zsh(
zmodload zsh/zpty || exit 2
local dir=$1 out=$2; shift 2
: > $out
zpty z "HOME=$out:h TERM=dumb zsh -f -i"
zpty -w z "PS1='> '; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -d $out.dump; dump-buffer() { print -r -- \"\$BUFFER\" >> $out; BUFFER=; }; zle -N dump-buffer; bindkey '^X' dump-buffer"
local n=0 line
for line in "$@"; do
  zpty -w -n z "$line"$'\t\x18'
  (( n++ ))
  for i in {1..200}; do
    (( $(wc -l < $out) >= n )) && break
    sleep 0.05
  done
done
zpty -d z
)zsh";

TEST_F(Completion, ZshCompletesCommandsOptionsPortsAndImages) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup-deps.sh installs it)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tovraktool-cli fl", "tovraktool-cli flash "},
      {"tovraktool-cli flash --st", "tovraktool-cli flash --strict-timing "},
      {"tovraktool-cli read --port au", "tovraktool-cli read --port auto "},
      {"tovraktool-cli verify --port auto-", "tovraktool-cli verify --port auto-all "},
      {"tovraktool-cli flash --port /dev/ttyU", "tovraktool-cli flash --port /dev/ttyUSB7 "},
      {"tovraktool-cli bench comp", "tovraktool-cli bench compare "},
      {"tovraktool-cli flash k", "tovraktool-cli flash kit.rpd "},
      {"tovraktool-cli flash n", "tovraktool-cli flash n"},  // no image
      {"tovraktool-cli bench compare im", "tovraktool-cli bench compare images/"},
      {"tovraktool-cli ports --js", "tovraktool-cli ports --json "},
      {"tovraktool-cli doctor --re", "tovraktool-cli doctor --read-page "},
  };
  tovrak_test::WriteFileBytes(m_bin / "drive.zsh", std::vector<std::uint8_t>(kZshDriver, kZshDriver + sizeof kZshDriver - 1));
  std::string command = Environment() + "zsh -f " + ShellQuoted((m_bin / "drive.zsh").string()) + " " +
                        ShellQuoted(kCompletions.string()) + " " + ShellQuoted((m_bin / "out").string());
  for (const auto& c : cases) command += " " + ShellQuoted(c.first);
  const auto run = tovrak_test::RunProgram("/bin/sh", {"-c", command});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> lines = tovrak_test::ReadLines(m_bin / "out");
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].second) << cases[i].first;
}

// zsh's completion must parse, and name every option of every command.
TEST(ZshCompletion, ParsesAndNamesEveryOption) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup-deps.sh installs it)";
  const fs::path file = kCompletions / "_tovraktool-cli";
  const auto run = tovrak_test::RunProgram("/bin/sh", {"-c", "zsh -n " + ShellQuoted(file.string())});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto bytes = tovrak_test::ReadFileBytes(file);
  const std::string text(bytes.begin(), bytes.end());
  for (const auto& help : AllHelp(tovrak_test::CliBinary())) {
    for (const std::string& option : OptionsOf(help.text)) {
      EXPECT_NE(text.find(option), std::string::npos) << option << " of '" << help.path << "'";
    }
  }
}

}  // namespace

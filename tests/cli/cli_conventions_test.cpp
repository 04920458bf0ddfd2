// What every program of the project answers as a command-line program: --help and
// --version with status 0 and nothing else done, and a usage error with status 64.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitUsage = 64;

struct ProgramCase {
  const char* what;
  fs::path (*program)();
  std::vector<std::string> args;
  int exit;
  std::string out_has;  // "" : anything
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.what; }

class Conventions : public ::testing::TestWithParam<ProgramCase> {};

// Run in an empty folder: none of these may leave a file behind (make-sample-image
// once wrote its image to a file named after the option).
TEST_P(Conventions, AnswerWithoutSideEffects) {
  const ProgramCase& c = GetParam();
  tovrak_test::TempDir dir;
  const auto run = tovrak_test::RunProgram(c.program(), c.args, dir.Path());
  EXPECT_EQ(run.exit_status, c.exit) << run.err;
  EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
  if (c.exit == kExitUsage) {
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

using tovrak_test::CliBinary;
using tovrak_test::SampleBinary;
using tovrak_test::SimBinary;

INSTANTIATE_TEST_SUITE_P(
    Cases, Conventions,
    ::testing::Values(
        ProgramCase{"cli_version", CliBinary, {"--version"}, 0, std::string("tovraktool-cli ") + tovrak::TOVRAK_VERSION + "\n"},
        ProgramCase{"cli_help_names_64", CliBinary, {"--help"}, 0, "64 usage error"},
        ProgramCase{"cli_no_command", CliBinary, {}, kExitUsage, ""},
        ProgramCase{"cli_unknown_option", CliBinary, {"--bogus"}, kExitUsage, ""},
        ProgramCase{"cli_unknown_command", CliBinary, {"burn", "x.rpd"}, kExitUsage, ""},
        ProgramCase{"cli_missing_image", CliBinary, {"flash"}, kExitUsage, ""},
        ProgramCase{"cli_port_without_name", CliBinary, {"flash", "x.rpd", "--port"},
                    kExitUsage, ""},
        ProgramCase{"cli_unknown_bench", CliBinary, {"bench", "melt"}, kExitUsage, ""},
        ProgramCase{"cli_extra_argument", CliBinary, {"verify", "a.rpd", "b.rpd"}, kExitUsage, ""},
        ProgramCase{"sim_version", SimBinary, {"--version"}, 0, std::string("tovrak-bridge-sim ") + tovrak::TOVRAK_VERSION + "\n"},
        ProgramCase{"sim_help", SimBinary, {"--help"}, 0, "without any hardware"},
        ProgramCase{"sim_unknown_option", SimBinary, {"--bogus"}, kExitUsage, ""},
        ProgramCase{"sample_version", SampleBinary, {"--version"}, 0, std::string("make-sample-image ") + tovrak::TOVRAK_VERSION + "\n"},
        ProgramCase{"sample_help", SampleBinary, {"--help"}, 0, "Usage: make-sample-image OUT"},
        ProgramCase{"sample_unknown_option", SampleBinary, {"--bogus"}, kExitUsage, ""},
        ProgramCase{"sample_no_argument", SampleBinary, {}, kExitUsage, ""},
        ProgramCase{"sample_two_arguments", SampleBinary, {"a", "b"}, kExitUsage, ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SampleImage, IsWrittenToANameThatOnlyLooksLikeAnOption) {
  tovrak_test::TempDir dir;
  const auto run = tovrak_test::RunProgram(SampleBinary(), {"./--help"}, dir.Path());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(fs::file_size(dir / "--help"), 510'856u);
}

}  // namespace

// A word where a command belongs that is no command is named, with the nearest command
// when it is a slip away (at most two edits, and fewer than the word has letters);
// anything else keeps the parser's own text.
struct CommandWordCase {
  const char* what;
  std::vector<std::string> args;
  std::string err;  // exactly; "" : anything but an unknown command
};

void PrintTo(const CommandWordCase& c, std::ostream* os) { *os << c.what; }

class CommandWords : public ::testing::TestWithParam<CommandWordCase> {};

TEST_P(CommandWords, UnknownCommandIsNamed) {
  const CommandWordCase& c = GetParam();
  const auto run = tovrak_test::RunProgram(CliBinary(), c.args);
  EXPECT_EQ(run.exit_status, kExitUsage) << run.err;
  EXPECT_EQ(run.out, "");
  if (c.err.empty()) {
    EXPECT_EQ(run.err.find("unknown command"), std::string::npos) << run.err;
    EXPECT_NE(run.err, "");
  } else {
    EXPECT_EQ(run.err, c.err + "\nRun with --help for more information.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandWords,
    ::testing::Values(
        CommandWordCase{"flsh", {"flsh", "x.rpd"},
                        "tovraktool-cli: unknown command 'flsh'; did you mean 'flash'?"},
        CommandWordCase{"after_verbose", {"-v", "rest"},
                        "tovraktool-cli: unknown command 'rest'; did you mean 'reset'?"},
        CommandWordCase{"bench_procedure", {"bench", "--verbose", "dump-page"},
                        "tovraktool-cli: unknown command 'bench dump-page'; did you mean "
                        "'bench dump-pages'?"},
        CommandWordCase{"far_from_all", {"xyzzy"},
                        "tovraktool-cli: unknown command 'xyzzy'; the commands are flash, "
                        "bench, verify, read, ports, reset, doctor"},
        CommandWordCase{"one_letter", {"r"},
                        "tovraktool-cli: unknown command 'r'; the commands are flash, "
                        "bench, verify, read, ports, reset, doctor"},
        // After an option the program does not know the word may be its value.
        CommandWordCase{"after_unknown_option", {"--bogus", "flsh"}, ""},
        CommandWordCase{"known_command", {"flash", "--port"}, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// -v alone is taken: what is missing is the command.
TEST(CommandWords, VerboseAloneAsksForTheCommand) {
  const auto run = tovrak_test::RunProgram(CliBinary(), {"-v"});
  EXPECT_EQ(run.exit_status, kExitUsage);
  EXPECT_EQ(run.err, "A subcommand is required\nRun with --help for more information.\n");
}

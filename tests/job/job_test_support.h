// What the job tests share: images made of numbered pages, one run of the job against
// the simulated bridge, and readings of the bridge's transcript.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "engine/job_state.h"
#include "tests/support/recording_view.h"
#include "tests/support/support.h"
#include "tests/support/virtual_clock.h"

namespace jobtest {

// Page `index` of a test image: 256 bytes, never blank, different for every index.
std::vector<std::uint8_t> DataPage(int index);
// Pages first .. first + count - 1 of data, or `count` blank pages.
std::vector<std::uint8_t> DataPages(int first, int count);
std::vector<std::uint8_t> BlankPages(int count);
void AppendBytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes);
// The image as the flash holds it after a run: padded with 0xFF to 512 KiB.
std::vector<std::uint8_t> AsFlash(std::vector<std::uint8_t> image);

// "S P" of every FRAME line with opcode `op` ("02", "99", "C7").
std::vector<std::string> FramePositions(const std::vector<std::string>& transcript,
                                        const std::string& op);

struct JobRun {
  unsigned result = 99;
  std::string port;  // the port the job was given
  std::string log;
  std::vector<std::string> replaced;
  std::vector<std::string> transcript;
  std::vector<std::uint8_t> flash;
};

// Each test: fresh job state, a virtual clock installed, a temp folder.
class JobTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulated bridge with `sim_args`, runs FlashThreadProc on this thread
  // with the image image_path (none for nullopt: no image chosen) and the sim's port
  // (or `port_name` when given), stops the sim and
  // gathers what it saw.
  JobRun Run(const std::optional<std::string>& image_path, const std::vector<std::string>& sim_args = {},
             const std::optional<std::string>& port_name = std::nullopt);

  tovrak_test::VirtualClock m_clock;
  tovrak_test::RecordingView m_view{tovrak::TXT_BEGIN};
};

}  // namespace jobtest

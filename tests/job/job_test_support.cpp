/*
 * Builds test images from numbered pages, runs the flashing job against a simulated bridge and
 * picks frame positions out of the transcript. Run passes its inputs to the job through the shared
 * settings behind Setup(), so SetUp must have prepared them first. It then copies the view's texts
 * and the bridge's records into a JobRun.
 */
#include "tests/job/job_test_support.h"

#include <sstream>

#include "engine/flash_job.h"
#include "tests/support/run_setup.h"
#include "engine/serial_link.h"

using namespace tovrak;

namespace jobtest {

std::vector<std::uint8_t> DataPage(int index) {
  std::vector<std::uint8_t> page(PAGE_BYTES);
  for (std::size_t i = 0; i < PAGE_BYTES; ++i) {
    page[i] = static_cast<std::uint8_t>((index * 31 + static_cast<int>(i) * 7) & 0xFF);
  }
  // The pattern above repeats after 256 pages, so the index itself goes into the first two bytes:
  // page 200 starts with 72, 1.
  page[0] = static_cast<std::uint8_t>(index & 0x7F);  // never 0xFF: the page is not blank
  page[1] = static_cast<std::uint8_t>(index >> 7);
  // Page 0 starts as a real image does, so that an image that begins with it is
  // recognised as raw programming data.
  if (index == 0) tovrak_test::ShapeLikeRawImage(page);
  return page;
}

std::vector<std::uint8_t> DataPages(int first, int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = first; i < first + count; ++i) AppendBytes(bytes, DataPage(i));
  return bytes;
}

std::vector<std::uint8_t> BlankPages(int count) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(count) * PAGE_BYTES, BLANK_BYTE);
}

// The two vectors must be different objects, because insert may not take iterators into the vector
// it grows.
void AppendBytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> AsFlash(std::vector<std::uint8_t> image) {
  // An image longer than FLASH_BYTES is cut to that size.
  image.resize(FLASH_BYTES, BLANK_BYTE);
  return image;
}

std::vector<std::string> FramePositions(const std::vector<std::string>& transcript,
                                        const std::string& op) {
  std::vector<std::string> positions;
  const std::string prefix = "FRAME " + op + " ";
  for (const std::string& line : transcript) {
    // Matches at position 0 only; the blank ending the prefix makes the opcode match whole.
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string sector, page;
    fields >> sector >> page;
    positions.push_back(sector + " " + page);
  }
  return positions;
}

void JobTest::SetUp() {
  tovrak_test::Setup().Fresh();
  tovrak_test::Setup().clock = &m_clock;
}

void JobTest::TearDown() {
  // The clock is a member of this fixture, so the shared pointer must not outlive it.
  tovrak_test::Setup().clock = nullptr;
  tovrak_test::Setup().Fresh();
}

JobRun JobTest::Run(const std::optional<std::string>& image_path, const std::vector<std::string>& sim_args,
                    const std::optional<std::string>& port_name) {
  JobRun run;
  auto sim = tovrak_test::SimProcess::Start(m_dir.Path(), sim_args);
  if (!sim) {
    // Records the failure without ending the test; the caller gets a JobRun whose result is still
    // 99.
    ADD_FAILURE() << "the simulated bridge did not start";
    return run;
  }
  if (image_path) tovrak_test::Setup().image_path = *image_path;
  run.port = port_name.value_or(sim->PortPath());
  tovrak_test::Setup().port_name = run.port;
  run.result = tovrak_test::RunProc(&FlashThreadProc, m_view);
  sim->Stop();
  run.log = m_view.Text();
  run.replaced = m_view.Replaced();
  run.transcript = sim->Transcript();
  run.flash = sim->Flash();
  return run;
}

}  // namespace jobtest

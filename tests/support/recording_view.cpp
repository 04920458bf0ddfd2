/*
 * Keeps the text a run shows in one string and, beside it, lists of the calls that built it, all
 * under one mutex. The reading methods return copies, so a test thread can look while the run goes
 * on. Replace restarts the list of pieces, whereas the lists of replacements and notices only
 * grow.
 */
#include "tests/support/recording_view.h"

#include <utility>

namespace tovrak_test {

RecordingView::RecordingView(std::string initial) : m_text(std::move(initial)) {
  if (!m_text.empty()) m_appends.push_back(m_text);
}

void RecordingView::Append(std::string_view text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_text.append(text);
  m_appends.emplace_back(text);
}

void RecordingView::Replace(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.assign(text);
    m_replaced.emplace_back(text);
    // The earlier pieces have left the text, so their list restarts too: joined in order, the
    // entries equal m_text.
    m_appends.assign(1, std::string(text));
  }
  // Outside the lock: the callback may read the view.
  if (on_replace) on_replace(std::string(text));
}

void RecordingView::Notice(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notices.emplace_back(line);
  }
  // Append locks m_mutex itself and std::mutex is not recursive, so the block above must have
  // ended.
  Append(line);
}

std::vector<std::string> RecordingView::Notices() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_notices;
}

std::string RecordingView::Text() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

std::vector<std::string> RecordingView::Replaced() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_replaced;
}

std::vector<std::string> RecordingView::Appends() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_appends;
}

}  // namespace tovrak_test

/*
 * Copies a front end's request and context; a null front end or view leaves the silent defaults in
 * place.
 */
#include "engine/job_state.h"

BoundRun::BoundRun(void* front_end) {
  if (auto* bound = static_cast<FrontEnd*>(front_end)) {
    m_request = bound->request;
    m_context = bound->context;
    if (LogView* view = bound->GetLogView()) m_log = view;
    m_outcome = &bound->outcome;
  }
  *m_outcome = RunOutcome{};
}

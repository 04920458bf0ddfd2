// The procedure of each kind of run, for a front end that starts runs by their kind.
// Above the runs: the runs themselves include nothing of this.
#pragma once

#include "engine/run_request.h"

// The procedure of `kind`, with the shape every run has: argument a FrontEnd*, result
// a RunResult (engine/result.h).
using RunProcedure = unsigned (*)(void*);
RunProcedure ProcedureFor(RunKind kind);

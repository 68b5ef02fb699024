#include "threads.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// Set in a forked child, which has no threads but the one that forked.
bool forked_child = false;

// The environment through which R hands over the count it decided (see
// open_engine_channel()); null until the library is loaded by R.
SEXP engine_channel = nullptr;

#ifdef _OPENMP
// The count R left in the channel for the call under way; 0 when there is
// none (a test module that compiles this file without R's side).
int handed_over_count() {
  if (engine_channel == nullptr) return 0;
  SEXP count = Rf_findVarInFrame(engine_channel, Rf_install("threads"));
  if (TYPEOF(count) != INTSXP || XLENGTH(count) != 1) return 0;
  return INTEGER(count)[0];
}
#endif

#if defined(_OPENMP) && !defined(_WIN32)
// GNU OpenMP does not survive a fork once its thread pool exists: a child
// that opens a team of two or more waits for ever on threads it does not
// have. The child therefore works alone in velmora's regions, which all take
// their size from velmora_thread_count(). The child's OpenMP default is left
// as it is: setting it from a fork handler has hung other OpenMP runtimes.
void work_alone_in_child() { forked_child = true; }

// Registered when the library loads, before anything in this process can
// fork with velmora's threads alive.
struct fork_handler_registration {
  fork_handler_registration() { pthread_atfork(nullptr, nullptr, work_alone_in_child); }
} const fork_handler;
#endif

}  // namespace

void open_engine_channel(SEXP namespace_env) {
  engine_channel = R_NewEnv(R_EmptyEnv, FALSE, 0);
  R_PreserveObject(engine_channel);
  Rf_defineVar(Rf_install("engine_channel"), engine_channel, namespace_env);
}

int velmora_thread_count() {
#ifdef _OPENMP
  if (forked_child) return 1;
  // A team larger than the machine gains nothing, and one the system cannot
  // start ends the process.
  const int processors = std::max(omp_get_num_procs(), 1);
  const int count = handed_over_count();
  return (count < 1) ? processors : std::min(count, processors);
#else
  return 1;
#endif
}

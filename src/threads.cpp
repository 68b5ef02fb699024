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

// How the count R handed over is read, once the library is loaded by R.
handed_over_count handed_over = nullptr;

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

void install_handed_over_count(handed_over_count source) { handed_over = source; }

int velmora_thread_count() {
#ifdef _OPENMP
  if (forked_child) return 1;
  // A team larger than the machine gains nothing, and one the system cannot
  // start ends the process.
  const int processors = std::max(omp_get_num_procs(), 1);
  const int count = (handed_over == nullptr) ? 0 : handed_over();
  return (count < 1) ? processors : std::min(count, processors);
#else
  return 1;
#endif
}

#include "threads.h"

#include <algorithm>
#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// Set in a forked child, which has no threads but the one that forked.
bool forked_child = false;

// The leading whole number of an environment variable ("4" and "4,2" give
// 4), or 0 when it is unset or starts otherwise. The R side reads the same
// variables with the same rule, so both agree on the count.
int leading_count(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  long count = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    count = count * 10 + (*text - '0');
    if (count > 1000000) break;
  }
  return static_cast<int>(count);
}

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

int velmora_thread_count() {
#ifdef _OPENMP
  if (forked_child) return 1;
  int count = leading_count("VELMORA_NUM_THREADS");
  if (count < 1) count = leading_count("OMP_NUM_THREADS");
  // A team larger than the machine gains nothing, and one the system cannot
  // start ends the process.
  const int processors = std::max(omp_get_num_procs(), 1);
  if (count < 1 || count > processors) count = processors;
  const int limit = leading_count("OMP_THREAD_LIMIT");
  return (limit >= 1) ? std::min(count, limit) : count;
#else
  return 1;
#endif
}

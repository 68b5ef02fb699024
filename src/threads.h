#ifndef VELMORA_THREADS_H
#define VELMORA_THREADS_H

// Whether this library was compiled with OpenMP; R reads it when the
// library loads instead of guessing from its own configuration.
#ifdef _OPENMP
constexpr bool built_with_openmp = true;
#else
constexpr bool built_with_openmp = false;
#endif

// The number of threads velmora's own parallel regions use, decided afresh
// each time a team opens: the count R hands over in VELMORA_NUM_THREADS for
// the length of each call (R decides it from the session's setting, the
// environment, the processors and forks), else the processors the OpenMP
// runtime sees; never more than those processors, and one in a child forked
// after the library was loaded or without OpenMP.
int velmora_thread_count();

#endif

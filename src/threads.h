#ifndef VELMORA_THREADS_H
#define VELMORA_THREADS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Whether this library was compiled with OpenMP; R reads it when the
// library loads instead of guessing from its own configuration.
#ifdef _OPENMP
constexpr bool built_with_openmp = true;
#else
constexpr bool built_with_openmp = false;
#endif

// The number of threads velmora's own parallel regions use, decided afresh
// each time a team opens: the count R hands over through the engine
// channel for the length of each call (R alone interprets the session's
// setting, the environment, the processors, Slurm and forks; see
// R/threads.R), else the processors the OpenMP runtime sees; never more
// than those processors, and one in a child forked after the library was
// loaded or without OpenMP.
int velmora_thread_count();

// Creates the engine channel, an environment bound as `engine_channel` in
// velmora's namespace (not yet sealed when the library loads), in which R
// leaves the resolved count as the integer `threads`. Private to velmora:
// the user's VELMORA_NUM_THREADS is read by R only.
void open_engine_channel(SEXP namespace_env);

#endif

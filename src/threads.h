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
// each time a team opens: the count R hands over for the length of each
// call (R alone interprets the session's setting, the environment, the
// processors, Slurm and forks; see R/threads.R), else the processors the
// OpenMP runtime sees; never more than those processors, and one in a
// child forked after the library was loaded or without OpenMP.
int velmora_thread_count();

// Where the count R handed over is read: a function that the unit meeting R
// installs when the library loads (entries.cpp reads velmora's private
// channel, never the user's VELMORA_NUM_THREADS). It returns 0 when R has
// handed over none; without one installed (a test module) the processors
// are the count.
using handed_over_count = int (*)();
void install_handed_over_count(handed_over_count source);

#endif

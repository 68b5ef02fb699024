#ifndef VELMORA_THREADS_H
#define VELMORA_THREADS_H

// The number of threads velmora's own parallel regions use, decided afresh
// each time a team opens: VELMORA_NUM_THREADS, else OMP_NUM_THREADS, else
// the processors the OpenMP runtime sees; never more than those processors
// nor OMP_THREAD_LIMIT, and one in a forked child or without OpenMP.
int velmora_thread_count();

#endif

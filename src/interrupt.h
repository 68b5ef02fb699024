#ifndef VELMORA_INTERRUPT_H
#define VELMORA_INTERRUPT_H

#include <exception>

// How long work learns that the user asked it to stop, without the kernels
// knowing anything of R: the entry unit supplies a poll that asks R on the
// calling thread and answers true once an interrupt is pending. A poll
// never throws and never jumps, so it is safe inside a parallel region; the
// kernels stop at the next safe point and throw `interrupted`, which the
// entry unit turns back into R's interrupt once every region has closed.
using interrupt_poll = bool (*)();

inline bool never_interrupted() { return false; }

struct interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted by the user"; }
};

// Throws `interrupted` when the poll says so.
inline void stop_if_interrupted(interrupt_poll poll) {
  if (poll()) throw interrupted();
}

#endif

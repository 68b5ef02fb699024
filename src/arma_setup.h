// Every unit of the library includes Armadillo through this header, so all
// of them agree on its configuration: RcppArmadillo's (32-bit element
// counts, argument checks on) and its message streams, which send
// Armadillo's warnings, such as those of solve(), to R's error console.
//
// Armadillo's own OpenMP evaluation is off (src/Makevars says so for every
// unit, the generated ones included; this line for builds that compile the
// sources otherwise): its regions would take the process-wide OpenMP
// default as their team size, not velmora's thread count, and the one
// expression that used them, the Gaussian kernel weights, is small.
// Element by element the values are the same either way.
#ifndef ARMA_DONT_USE_OPENMP
#define ARMA_DONT_USE_OPENMP
#endif

#ifndef VELMORA_ARMA_SETUP_H
#define VELMORA_ARMA_SETUP_H

#include <RcppArmadillo.h>

#endif

// Every unit of the library includes Armadillo through this header, so all
// of them agree on its configuration: RcppArmadillo's (32-bit element
// counts, argument checks on, OpenMP on) and its message streams, which send
// Armadillo's warnings, such as those of solve(), to R's error console.
#ifndef VELMORA_ARMA_SETUP_H
#define VELMORA_ARMA_SETUP_H

#include <RcppArmadillo.h>

#endif

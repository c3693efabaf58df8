// What every thread of the service but the signal thread does first.
#pragma once

#include <pthread.h>

#include <csignal>

namespace rozi::base {

// SIGINT and SIGTERM are for the one thread that waits for them; a thread of
// our own blocks every signal, also when it was started before the service
// blocked them (otherwise the kernel may deliver a stop to it, and the
// default action ends the process).
inline void BlockSignalsInThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace rozi::base

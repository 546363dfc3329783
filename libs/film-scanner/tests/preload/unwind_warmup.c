/* Preloaded into the SANE programs the tests run (saned, scanimage).
 *
 * glibc loads its unwinder (libgcc_s) the first time a thread is cancelled
 * or exits through pthread_exit, and holds the dynamic loader's locks while
 * it does. SANE's threaded backends, the test backend among them, cancel
 * their reader thread asynchronously at the end of every scan, just as
 * that thread calls pthread_exit. When the cancel lands inside that first
 * load, the thread dies holding the loader lock and the next pthread_create
 * or dlclose in the process waits for ever: the next scan never starts, the
 * program never exits. The busier the machine, the likelier the collision.
 *
 * Ending one thread here, before the program's main runs, loads the
 * unwinder while nothing else can interfere; later cancels find it loaded
 * and take no loader lock. */
#include <pthread.h>

static void *end_at_once(void *arg) { pthread_exit(arg); }

__attribute__((constructor)) static void load_the_unwinder(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, end_at_once, 0) == 0) {
    pthread_join(thread, 0);
  }
}

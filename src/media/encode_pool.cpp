/*
 * Builds the shared encode pool once, on first use, even when threads race.
 */
#include "media/encode_pool.h"

namespace corvane::media {

EncodePool& encode_pool() {
  static EncodePool pool(worker_thread_count());
  return pool;
}

}  // namespace corvane::media

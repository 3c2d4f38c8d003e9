// Counts a process's heap calls, for the load benchmark's per-request figures: preload it into
// the bot (LD_PRELOAD=.../libmalloc_count.so, which the bot inherits from load_bench). Each
// process whose name starts with MALLOC_COUNT_ONLY's value (every one when unset) writes, every
// 100 ms, one line to the file MALLOC_COUNT_FILE.PID: its allocations, frees, and the
// allocations of 128 KiB or more so far. (The bench ends the bot with SIGKILL: no exit handler
// would run.)
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<unsigned long> allocations{0}, frees{0}, large{0};
constexpr std::size_t large_size = 128 * 1024;

void count(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= large_size) large.fetch_add(1, std::memory_order_relaxed);
}

void write_counts(const char* path, const char* name) {
  const std::string file = std::string(path) + "." + std::to_string(::getpid());
  if (FILE* out = std::fopen(file.c_str(), "w")) {
    std::fprintf(out, "%s: %lu allocations, %lu frees, %lu of 128 KiB or more\n", name, allocations.load(),
                 frees.load(), large.load());
    std::fclose(out);
  }
}

void* reporter(void*) {
  char name[64] = {};
  if (FILE* f = std::fopen("/proc/self/comm", "r")) {
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
  }
  name[std::strcspn(name, "\n")] = 0;
  const char* only = std::getenv("MALLOC_COUNT_ONLY");
  const char* path = std::getenv("MALLOC_COUNT_FILE");
  if (!path || (only && std::strncmp(name, only, std::strlen(only)) != 0)) return nullptr;
  for (;;) {
    write_counts(path, name);
    ::usleep(100 * 1000);
  }
}

__attribute__((constructor)) void start_reporter() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &reporter, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  count(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  count(size);
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
  count(size);
  *p = __libc_memalign(alignment, size);
  return *p ? 0 : 12;  // ENOMEM
}
void free(void* p) {
  if (p) frees.fetch_add(1, std::memory_order_relaxed);
  __libc_free(p);
}
}

// Interposes the allocation and sleep functions of the process so that `vxhost validate` can count the
// calls a processing routine makes. Linked into vxhost only, and only when no sanitizer (which interposes the
// same functions) is in the build.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "allocation_probe.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
thread_local bool armed = false;
std::atomic<long> counted{0};

inline void count() {
    if (armed) counted.fetch_add(1, std::memory_order_relaxed);
}

void arm() {
    counted.store(0);
    armed = true;
}
long disarm() {
    armed = false;
    return counted.load();
}

void armThread() { armed = true; }

const vx::host::AllocationProbe kProbe{&arm, &disarm, &armThread};

using NanosleepFn = int (*)(const struct timespec*, struct timespec*);
using UsleepFn = int (*)(useconds_t);
NanosleepFn realNanosleep = nullptr;
UsleepFn realUsleep = nullptr;

// The real sleep functions are looked up once at start-up, never inside a routine.
struct Install {
    Install() {
        realNanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
        realUsleep = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
        vx::host::setAllocationProbe(&kProbe);
    }
} install;
} // namespace

extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p) count();
    __libc_free(p);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
int nanosleep(const struct timespec* request, struct timespec* remaining) {
    count();
    return realNanosleep ? realNanosleep(request, remaining) : -1;
}
int usleep(useconds_t microseconds) {
    count();
    return realUsleep ? realUsleep(microseconds) : -1;
}
}

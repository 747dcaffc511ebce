// Counts calls of the allocation, lock and sleep functions while armed, so that the validator and the live player
// can prove their routines make none. vxhost installs one (allocation_probe.cpp) when it can interpose those
// functions; without one (a sanitizer build, a test program) the counts are not known.
#pragma once

namespace vx::host {

struct AllocationProbe {
    void (*arm)();
    long (*disarm)(); // answers the calls counted since arm
    // Counts the calling thread's calls too, from now on, into the same count (a worker of the audio thread's).
    void (*armThread)();
};

namespace detail {
inline const AllocationProbe* installedProbe = nullptr;
}

// Set once, before any thread starts, by the interposer's start-up.
inline void setAllocationProbe(const AllocationProbe* probe) { detail::installedProbe = probe; }
inline const AllocationProbe* allocationProbe() { return detail::installedProbe; } // the one installed, or null

} // namespace vx::host

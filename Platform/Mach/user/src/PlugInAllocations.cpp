// The allocations a plug-in checks: its bundle is linked with these in place
// of malloc, calloc and the nothrow operators new, so that a test can make
// them fail (sim::failAllocations with AllocationSite::PlugIn). The host's
// own allocations go to the allocator directly.
#include <cstdlib>
#include <new>

#include <sim/Explore.h>

extern "C" {

void* __wrap_malloc(size_t size) {
    if (sim::allocationFails(sim::AllocationSite::PlugIn)) return nullptr;
    return std::malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
    if (sim::allocationFails(sim::AllocationSite::PlugIn)) return nullptr;
    return std::calloc(count, size);
}

// Through the throwing operators (never wrapped, so a program linked with the
// wrap itself does not come back here), with what they free.
void* __wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t&) noexcept {
    if (sim::allocationFails(sim::AllocationSite::PlugIn)) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* __wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t&) noexcept {
    if (sim::allocationFails(sim::AllocationSite::PlugIn)) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"

// Test hooks of the kernel side of IOKit.
#pragma once

namespace sim {

// Makes the registry's permanent objects (the root, the root domain, the
// planes and the interest symbols). Every IOKit entry does it on first use;
// a test calls it before it counts live objects, so the counts it compares
// do not include them.
void bootIOKit();

// Registered services that are not inactive.
unsigned registeredServiceCount();

}  // namespace sim

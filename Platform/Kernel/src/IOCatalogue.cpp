// The catalogue of personalities, driver matching and matching notifications.
#include <algorithm>
#include <cstdlib>

#include "IOKitPrivate.h"
#include <IOKit/IOLib.h>
#include <sim/Explore.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>

namespace {

// One client's interest in services: an event type, a matching dictionary and a handler. It owns a
// reference to type and to matching, dropped in free. The catalogue's list owns a separate
// reference to the notifier itself, dropped in unlink.
class IOServiceMatchingNotifier : public IOKitNotifier {
    OSDeclareDefaultStructors(IOServiceMatchingNotifier);
    typedef IOKitNotifier super;

  public:
    const OSSymbol* type = nullptr;
    OSDictionary* matching = nullptr;
    IOServiceMatchingNotificationHandler handler = nullptr;
    void* target = nullptr;
    void* ref = nullptr;
    SInt32 priority = 0;

  protected:
    void unlink() override;
    void free() override;
};

}  // namespace

OSDefineMetaClassAndStructors(IOServiceMatchingNotifier, IOKitNotifier)

    namespace {
    // The mutex guards all three vectors. It is not recursive, so handlers and driver code, which
    // may call back into the catalogue, run only after it is released.
    struct Catalogue {
        std::mutex m;
        std::vector<OSDictionary*> personalities;  // retained
        std::vector<std::string> bundles;
        // Highest priority first; addMatchingNotification keeps this order when it inserts.
        std::vector<IOServiceMatchingNotifier*> notifiers;  // retained, by priority
    };
    Catalogue& catalogue() {
        // Allocated once and not deleted, so it still exists while other static objects are
        // destroyed at process exit.
        static Catalogue* c = new Catalogue;
        return *c;
    }

    // Provider properties that a personality or matching dictionary may name and
    // that must then be present with the same value (the USB family's keys).
    const char* const kComparedKeys[] = {
        "idVendor",        "idProduct",          "bcdDevice",           "bDeviceClass",
        "bDeviceSubClass", "bDeviceProtocol",    "bConfigurationValue", "bInterfaceNumber",
        "bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol",  "bAlternateSetting",
        "locationID",
    };

    // Reads a number object or a string that is a number as a whole. On failure *out is left as it
    // was, so callers must look at the result first.
    bool numberOf(const OSObject* o, unsigned long long* out) {
        if (const OSNumber* n = OSDynamicCast(OSNumber, o)) {
            *out = n->unsigned64BitValue();
            return true;
        }
        if (const OSString* s = OSDynamicCast(OSString, o)) {
            char* end = nullptr;
            const char* text = s->getCStringNoCopy();
            // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10"
            // gives 10.
            unsigned long long v = std::strtoull(text, &end, 0);
            // Refuses text with no digits, such as "", and text with a tail, such as "12ab".
            if (end == text || *end) return false;
            *out = v;
            return true;
        }
        return false;
    }

    // If at least one side is a number object, both are compared as numbers where possible, so 16
    // equals the string "0x10". Two strings are compared as they stand, so "16" and "0x10" differ.
    // A missing value equals nothing.
    bool valuesEqual(const OSObject* a, const OSObject* b) {
        if (!a || !b) return false;
        unsigned long long x, y;
        if ((OSDynamicCast(OSNumber, a) || OSDynamicCast(OSNumber, b)) && numberOf(a, &x) && numberOf(b, &y))
            return x == y;
        return a->isEqualTo(b);
    }

    // Every entry of wanted must match, so an empty dictionary matches any service.
    bool propertiesMatch(IOService * service, OSDictionary * wanted) {
        for (unsigned i = 0; i < wanted->getCount(); ++i) {
            const OSSymbol* key = wanted->keyAt(i);
            OSObject* have = service->copyProperty(key->getCStringNoCopy());
            bool same = valuesEqual(have, wanted->objectAt(i));
            // copyProperty hands over a reference, which must be dropped on both outcomes, hence
            // before the early return.
            OSSafeReleaseNULL(have);
            if (!same) return false;
        }
        return true;
    }

    // Comparing pointers is enough because symbols are interned. These are the types for which
    // addMatchingNotification also reports services that are already registered.
    bool isPublishType(const OSSymbol* type) {
        return type == gIOPublishNotification || type == gIOFirstPublishNotification ||
               type == gIOMatchedNotification || type == gIOFirstMatchNotification;
    }

    // Drivers compete only within one category; a personality with no category string falls into
    // the default one.
    std::string categoryOf(OSDictionary * personality) {
        OSString* c = OSDynamicCast(OSString, personality->getObject(kIOMatchCategoryKey));
        return c ? c->getCStringNoCopy() : kIODefaultMatchCategoryKey;
    }

    // The detour through int64_t keeps a negative score: -5 stored as an unsigned 64-bit value
    // comes back as -5. A missing or unreadable score counts as 0.
    SInt32 probeScoreOf(OSDictionary * personality) {
        unsigned long long v = 0;
        return numberOf(personality->getObject(kIOProbeScoreKey), &v) ? SInt32(int64_t(v)) : 0;
    }

}  // namespace

// Only the call that finds the notifier in the list drops the list's reference, so a repeated call
// does nothing. The release comes after the lock because it may be the last one and run free.
void IOServiceMatchingNotifier::unlink() {
    bool listed = false;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        auto it = std::find(c.notifiers.begin(), c.notifiers.end(), this);
        if (it != c.notifiers.end()) {
            c.notifiers.erase(it);
            listed = true;
        }
    }
    if (listed) release();
}

void IOServiceMatchingNotifier::free() {
    if (type) type->release();
    OSSafeReleaseNULL(matching);
    super::free();
}

namespace sim {

// Tests a service against a table without creating a driver. Each criterion present in the table
// must hold and an absent one is not tested. Personalities and notification dictionaries both go
// through here, so a change affects both.
bool passiveMatch(IOService* service, OSDictionary* table, SInt32* score) {
    if (!service || !table) return false;
    if (OSObject* c = table->getObject(kIOProviderClassKey)) {
        OSString* cls = OSDynamicCast(OSString, c);
        // A provider class that is not a string rejects the service. metaCast also accepts
        // subclasses of the named class.
        if (!cls || !service->metaCast(cls->getCStringNoCopy())) return false;
    }
    if (OSObject* n = table->getObject(kIONameMatchKey)) {
        const char* name = service->getName();
        bool any = false;
        if (OSString* s = OSDynamicCast(OSString, n)) any = s->isEqualTo(name);
        // A list of names needs just one hit; an empty list, or a value that is neither string nor
        // array, matches nothing.
        if (OSArray* a = OSDynamicCast(OSArray, n))
            for (unsigned i = 0; i < a->getCount() && !any; ++i)
                if (OSString* s = OSDynamicCast(OSString, a->getObject(i))) any = s->isEqualTo(name);
        if (!any) return false;
    }
    // One dictionary means all of its properties; an array of dictionaries means that any one of
    // them is enough.
    if (OSObject* p = table->getObject(kIOPropertyMatchKey)) {
        bool any = false;
        if (OSDictionary* d = OSDynamicCast(OSDictionary, p)) any = propertiesMatch(service, d);
        if (OSArray* a = OSDynamicCast(OSArray, p))
            for (unsigned i = 0; i < a->getCount() && !any; ++i)
                if (OSDictionary* d = OSDynamicCast(OSDictionary, a->getObject(i)))
                    any = propertiesMatch(service, d);
        if (!any) return false;
    }
    for (const char* key : kComparedKeys) {
        OSObject* wanted = table->getObject(key);
        if (!wanted) continue;
        OSObject* have = service->copyProperty(key);
        // A service that lacks the property fails here, since valuesEqual rejects null.
        bool same = valuesEqual(have, wanted);
        OSSafeReleaseNULL(have);
        if (!same) return false;
    }
    SInt32 dummy = 0;
    // The service's own class has the last word and may change the score. Callers that do not care
    // pass null, and the dummy takes the value.
    return service->matchPropertyTable(table, score ? score : &dummy);
}

// Finds drivers for one provider: copy the personalities, filter them passively, then within each
// category probe all candidates and start them from the best score down until one succeeds. Each
// category gets at most one driver per run, while different categories can each have theirs.
void runDriverMatching(IOService* provider) {
    if (!provider || provider->isInactive()) return;
    struct Candidate {
        OSDictionary* personality;
        SInt32 score;
        std::string category;
    };
    std::vector<Candidate> candidates;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        for (OSDictionary* p : c.personalities) {
            // Keeps the personality alive after the lock is dropped, even if removePersonalities
            // takes it out of the catalogue meanwhile.
            p->retain();
            candidates.push_back({p, probeScoreOf(p), categoryOf(p)});
        }
    }
    // Passive matching outside the catalogue's lock: a family's
    // matchPropertyTable may do anything.
    std::vector<Candidate> matched;
    for (Candidate& c : candidates) {
        SInt32 score = c.score;
        if (passiveMatch(provider, c.personality, &score)) {
            c.score = score;
            // The reference taken above moves along with the copy and is dropped at the end of the
            // function.
            matched.push_back(c);
        } else {
            c.personality->release();
        }
    }
    std::vector<std::string> categories;
    for (Candidate& c : matched)
        if (std::find(categories.begin(), categories.end(), c.category) == categories.end())
            categories.push_back(c.category);

    IORegistryEntryState* pst = IOKitAccess::state(provider);
    for (const std::string& category : categories) {
        {
            std::lock_guard<std::mutex> g(pst->serviceLock);
            auto& done = pst->satisfiedCategories;
            // A category that already has a driver is skipped, so a rematch after new
            // personalities arrive does not replace a running one.
            if (std::find(done.begin(), done.end(), category) != done.end()) continue;
        }
        std::vector<Candidate> group;
        for (Candidate& c : matched)
            if (c.category == category) group.push_back(c);
        // Sets the probing order. A stable sort leaves equal scores in the order in which the
        // personalities were added.
        std::stable_sort(group.begin(), group.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

        struct Probed {
            IOService* driver;
            SInt32 score;
        };
        std::vector<Probed> probed;
        for (Candidate& c : group) {
            if (provider->isInactive()) break;
            OSString* cls = OSDynamicCast(OSString, c.personality->getObject(kIOClassKey));
            if (!cls) continue;
            OSObject* made = OSMetaClass::allocClassWithName(cls->getCStringNoCopy());
            // The cast adds no reference: driver and made are the same object, with the single
            // reference from its creation.
            IOService* driver = OSDynamicCast(IOService, made);
            if (!driver) {
                IOLog("IOKit: no service class %s for a personality of %s\n", cls->getCStringNoCopy(),
                      provider->getName());
                OSSafeReleaseNULL(made);
                continue;
            }
            if (!driver->init(c.personality)) {
                driver->release();
                continue;
            }
            // From here on, giving up a driver takes a detach as well as a release; before a
            // successful attach, the release alone is right.
            if (!driver->attach(provider)) {
                driver->release();
                continue;
            }
            SInt32 score = c.score;
            IOService* result = driver->probe(provider, &score);
            // Only a probe that returns the driver itself keeps it in the running; null or another
            // object drops it.
            if (result != driver) {
                driver->detach(provider);
                driver->release();
                continue;
            }
            probed.push_back({driver, score});
        }
        // Probing may have changed the scores. If candidates enter with 1000 and 500 and the
        // second raises itself to 2000, it is now tried first.
        std::stable_sort(probed.begin(), probed.end(),
                         [](const Probed& a, const Probed& b) { return a.score > b.score; });
        bool started = false;
        // The loop goes on after a successful start because the remaining drivers are still
        // attached and must be detached and released.
        for (Probed& p : probed) {
            IORegistryEntryState* dst = IOKitAccess::state(p.driver);
            if (!started && !provider->isInactive()) {
                dst->started = false;
                if (p.driver->start(provider)) {
                    dst->started = true;
                    started = true;
                    {
                        std::lock_guard<std::mutex> g(pst->serviceLock);
                        pst->satisfiedCategories.push_back(category);
                    }
                    p.driver->release();  // the registry keeps it now
                    continue;
                }
                dst->started = false;  // a failed start is not followed by stop
            }
            // Reached by drivers that lost, drivers whose start failed, and all those left once
            // the provider has become inactive.
            p.driver->detach(provider);
            p.driver->release();
        }
    }
    for (Candidate& c : matched) c.personality->release();
}

// Copies the notifiers of this type under the lock, in priority order, and calls them without it,
// so a handler may add or remove notifications. The extra reference keeps each notifier alive
// until its turn is over.
void deliverMatchingNotifications(const OSSymbol* type, IOService* service) {
    std::vector<IOServiceMatchingNotifier*> list;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        for (IOServiceMatchingNotifier* n : c.notifiers) {
            if (n->type != type) continue;
            n->retain();
            list.push_back(n);
        }
    }
    for (IOServiceMatchingNotifier* n : list) {
        // beginDelivery comes last in the condition because each success must be paired with
        // endDelivery; a service that does not match opens no delivery.
        if (passiveMatch(service, n->matching, nullptr) && n->beginDelivery()) {
            n->handler(n->target, n->ref, service, n);
            n->endDelivery();
        }
        n->release();
    }
}

}  // namespace sim

// The caller gets one reference to the notifier and the catalogue holds another. For the publish
// and match types, the handler also runs during this call, on the caller's thread, for each
// matching service already registered, so its target must be ready beforehand.
IONotifier* IOService::addMatchingNotification(const OSSymbol* type, OSDictionary* matching,
                                               IOServiceMatchingNotificationHandler handler, void* target,
                                               void* ref, SInt32 priority) {
    sim::bootIOKit();
    if (!type || !matching || !handler) return nullptr;
    IOServiceMatchingNotifier* n = new IOServiceMatchingNotifier;
    if (!n) return nullptr;
    if (!n->init()) {
        n->release();
        return nullptr;
    }
    type->retain();
    n->type = type;
    matching->retain();
    n->matching = matching;
    n->handler = handler;
    n->target = target;
    n->ref = ref;
    n->priority = priority;
    n->retain();  // the catalogue's reference
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        // Inserts before the first lower priority, so equals keep their order of arrival: adding 5
        // to 10, 5, 0 puts it between 5 and 0.
        auto at = std::find_if(c.notifiers.begin(), c.notifiers.end(),
                               [&](IOServiceMatchingNotifier* o) { return o->priority < priority; });
        c.notifiers.insert(at, n);
    }
    if (isPublishType(type)) {
        // The scan comes after the insertion, so a service registered in between is not missed by
        // both paths.
        OSArray* services = sim::copyRegisteredServices();
        for (unsigned i = 0; i < services->getCount(); ++i) {
            IOService* s = OSDynamicCast(IOService, services->getObject(i));
            if (!s || s->isInactive() || !sim::passiveMatch(s, matching, nullptr)) continue;
            // A refused delivery ends the whole scan, not just this service's turn.
            if (!n->beginDelivery()) break;
            handler(target, ref, s, n);
            n->endDelivery();
        }
        services->release();
    }
    return n;
}

// Adds the class criterion to the given table or to a new one. The caller owns a reference to the
// result either way, and a passed table is changed in place.
OSDictionary* IOService::serviceMatching(const char* className, OSDictionary* table) {
    if (!className) return nullptr;
    OSDictionary* d = table ? table : OSDictionary::withCapacity(2);
    OSString* s = OSString::withCString(className);
    d->setObject(kIOProviderClassKey, s);
    // The dictionary has its own reference to the string by now.
    s->release();
    if (table) table->retain();
    return d;
}

// Same ownership as serviceMatching, so the two can be chained on one table to demand both class
// and name.
OSDictionary* IOService::nameMatching(const char* name, OSDictionary* table) {
    if (!name) return nullptr;
    OSDictionary* d = table ? table : OSDictionary::withCapacity(2);
    OSString* s = OSString::withCString(name);
    d->setObject(kIONameMatchKey, s);
    s->release();
    if (table) table->retain();
    return d;
}

bool IOService::serviceMatches(IOService* service, OSDictionary* matching) {
    return sim::passiveMatch(service, matching, nullptr);
}

// The iterator walks a list made at the time of the call, so services registered later do not show
// up in it. When nothing matches, that list is empty.
OSIterator* IOService::getMatchingServices(OSDictionary* matching) {
    sim::bootIOKit();
    if (!matching) return nullptr;
    OSArray* all = sim::copyRegisteredServices();
    OSArray* found = OSArray::withCapacity(4);
    if (!found) {
        all->release();
        return nullptr;
    }
    for (unsigned i = 0; i < all->getCount(); ++i) {
        IOService* s = OSDynamicCast(IOService, all->getObject(i));
        if (s && !s->isInactive() && sim::passiveMatch(s, matching, nullptr)) found->setObject(s);
    }
    all->release();
    OSIterator* it = OSCollectionIterator::withCollection(found);
    // The iterator retains the array, which leaves it as the only owner.
    found->release();
    return it;
}

// --- the catalogue's test and host interface

namespace sim {

// Works on a copy of the service list, because starting drivers can register further services.
void rematchRegisteredServices() {
    OSArray* services = copyRegisteredServices();
    for (unsigned i = 0; i < services->getCount(); ++i) {
        IOService* s = OSDynamicCast(IOService, services->getObject(i));
        if (s && !s->isInactive()) runDriverMatching(s);
    }
    services->release();
}

void catalogueRecordBundle(const std::string& name) {
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> g(c.m);
    if (std::find(c.bundles.begin(), c.bundles.end(), name) == c.bundles.end()) c.bundles.push_back(name);
}

// Accepts only a personality with a string under the class key. The catalogue stores its own copy
// and owns that reference. No matching runs here; the caller has to start it.
bool catalogueAdd(OSDictionary* personality) {
    bootIOKit();
    if (!personality || !OSDynamicCast(OSString, personality->getObject(kIOClassKey))) return false;
    OSDictionary* copy = OSDictionary::withDictionary(personality);
    if (!copy) return false;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        c.personalities.push_back(copy);
    }
    // Must stay outside the block above: catalogueRecordBundle locks the same mutex and would
    // deadlock.
    if (OSString* id = OSDynamicCast(OSString, copy->getObject(kIOBundleIdentifierKey)))
        catalogueRecordBundle(id->getCStringNoCopy());
    return true;
}

bool KextCatalogue::addPersonality(OSDictionary* personality) {
    if (!catalogueAdd(personality)) return false;
    rematchRegisteredServices();
    return true;
}

// Returns how many were removed. Personalities without a bundle identifier string are kept.
unsigned KextCatalogue::removePersonalities(const std::string& bundleIdentifier) {
    std::vector<OSDictionary*> gone;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        auto keep =
            std::stable_partition(c.personalities.begin(), c.personalities.end(), [&](OSDictionary* p) {
                OSString* id = OSDynamicCast(OSString, p->getObject(kIOBundleIdentifierKey));
                return !(id && id->isEqualTo(bundleIdentifier.c_str()));
            });
        gone.assign(keep, c.personalities.end());
        c.personalities.erase(keep, c.personalities.end());
        c.bundles.erase(std::remove(c.bundles.begin(), c.bundles.end(), bundleIdentifier), c.bundles.end());
    }
    for (OSDictionary* p : gone) p->release();
    return unsigned(gone.size());
}

// Empties the personalities and the bundle names but leaves the notifiers registered.
void KextCatalogue::reset() {
    std::vector<OSDictionary*> gone;
    {
        Catalogue& c = catalogue();
        std::lock_guard<std::mutex> g(c.m);
        gone.swap(c.personalities);
        c.bundles.clear();
    }
    for (OSDictionary* p : gone) p->release();
}

unsigned KextCatalogue::personalityCount() {
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> g(c.m);
    return unsigned(c.personalities.size());
}

std::vector<std::string> KextCatalogue::loadedBundles() {
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> g(c.m);
    return c.bundles;
}

}  // namespace sim

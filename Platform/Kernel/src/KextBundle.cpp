// Reading a kernel extension's bundle: its Info.plist (libplist) and, when
// its classes are not in the process yet, its executable (dlopen).
#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "IOKitPrivate.h"
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>

namespace {

// Turns one libplist node, and everything below it, into the matching OSObject. Null means the
// node type has no counterpart here, and the containers below leave such children out.
OSObject* fromPlist(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b ? kOSBooleanTrue : kOSBooleanFalse;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // The narrower width is used while the value fits: 0xFFFFFFFF becomes a 32-bit number,
            // 0x100000000 a 64-bit one.
            return OSNumber::withNumber(v, v > 0xFFFFFFFFull ? 64 : 32);
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            // Going through a signed integer drops the fraction and keeps negative values defined,
            // since converting a negative double straight to unsigned is not. So 2.9 is stored as
            // 2, and -1.5 as the 64-bit pattern of -1.
            return OSNumber::withNumber((unsigned long long)(long long)v, 64);
        }
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            OSString* o = OSString::withCString(s ? s : "");
            // libplist hands out its own allocated copy of the text, and withCString has copied it
            // again, so this one must be freed here.
            std::free(s);
            return o;
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            OSData* o = OSData::withBytes(bytes, unsigned(length));
            std::free(bytes);
            return o;
        }
        case PLIST_ARRAY: {
            uint32_t n = plist_array_get_size(node);
            OSArray* a = OSArray::withCapacity(n);
            for (uint32_t i = 0; i < n; ++i) {
                OSObject* item = fromPlist(plist_array_get_item(node, i));
                // An unconvertible item closes the gap instead of leaving a hole: string, date,
                // string gives an array of two, so indices can differ from the plist's.
                if (item) {
                    a->setObject(item);
                    // setObject took its own reference, so the one from creation is dropped.
                    item->release();
                }
            }
            return a;
        }
        case PLIST_DICT: {
            OSDictionary* d = OSDictionary::withCapacity(plist_dict_get_size(node));
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // The iterator reports its end through a null value, which is why both pointers
                // are reset on each round.
                if (!value) {
                    std::free(key);
                    break;
                }
                OSObject* o = fromPlist(value);
                if (key && o) d->setObject(key, o);
                OSSafeReleaseNULL(o);
                std::free(key);
            }
            std::free(it);
            return d;
        }
        default:
            return nullptr;  // dates and UIDs carry nothing IOKit matches on
    }
}

bool fail(std::string* error, const std::string& why) {
    // Callers may pass a null error pointer when they only want the result. The constant false
    // lets a failing path report and return in one statement.
    if (error) *error = why;
    return false;
}

// The bundle's top-level dictionary, or null.
OSDictionary* parseInfo(const std::string& bytes, std::string* error) {
    if (bytes.empty()) {
        fail(error, "empty property list");
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (!root) {
        fail(error, "not a property list");
        return nullptr;
    }
    OSObject* o = fromPlist(root);
    // The node tree can go now, because the converted objects hold copies of its text and bytes.
    plist_free(root);
    OSDictionary* d = OSDynamicCast(OSDictionary, o);
    if (!d) {
        // A root of another type, such as an array, was still converted and has to be released
        // before returning null.
        OSSafeReleaseNULL(o);
        fail(error, "the property list is not a dictionary");
    }
    return d;
}

std::string stringIn(OSDictionary* d, const char* key) {
    OSString* s = OSDynamicCast(OSString, d->getObject(key));
    // A missing key and a value that is not a string both give an empty string. The text is
    // copied, so the result outlives the dictionary it came from.
    return s ? s->getCStringNoCopy() : std::string();
}

// Each personality as a dictionary that names its bundle.
std::vector<OSDictionary*> personalitiesOf(OSDictionary* info) {
    std::vector<OSDictionary*> out;
    OSDictionary* all = OSDynamicCast(OSDictionary, info->getObject("IOKitPersonalities"));
    if (!all) return out;
    std::string bundle = stringIn(info, kIOBundleIdentifierKey);
    for (unsigned i = 0; i < all->getCount(); ++i) {
        OSDictionary* p = OSDynamicCast(OSDictionary, all->objectAt(i));
        if (!p) continue;
        // The copy is shallow: it has its own entries but shares the values, each retained. Adding
        // the identifier therefore leaves the parsed plist alone, and the copy survives the
        // release of info. The returned vector owns one reference per element, to be given up
        // through addAll or releaseAll.
        OSDictionary* copy = OSDictionary::withDictionary(p);
        // A personality that names a bundle itself keeps that name; only a missing one is filled
        // in from the top level.
        if (!copy->getObject(kIOBundleIdentifierKey) && !bundle.empty()) {
            OSString* id = OSString::withCString(bundle.c_str());
            copy->setObject(kIOBundleIdentifierKey, id);
            id->release();
        }
        out.push_back(copy);
    }
    return out;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Handles of images opened by loadBundle. None is closed, because registered classes keep pointing
// at code inside the image.
struct LoadedImages {
    std::mutex m;
    std::vector<void*> handles;  // kept for the life of the machine
};
LoadedImages& loadedImages() {
    static LoadedImages* l = new LoadedImages;
    return *l;
}

// Consumes the vector: its references are released whether or not an add succeeded, and it comes
// back empty.
bool addAll(std::vector<OSDictionary*>& personalities) {
    bool ok = true;
    for (OSDictionary* p : personalities) {
        // The call stands left of && so that an earlier failure does not skip it. If the second of
        // three personalities is refused, the third is still offered and the result is false.
        ok = sim::catalogueAdd(p) && ok;
        p->release();
    }
    personalities.clear();
    // Matching runs again once, after the whole batch is in.
    sim::rematchRegisteredServices();
    return ok;
}

// Counterpart of addAll for paths that give up before anything reaches the catalogue.
void releaseAll(std::vector<OSDictionary*>& personalities) {
    for (OSDictionary* p : personalities) p->release();
    personalities.clear();
}

}  // namespace

namespace sim {

bool KextCatalogue::addPersonalitiesFromPlist(const std::string& plistBytes, std::string* error) {
    bootIOKit();
    OSDictionary* info = parseInfo(plistBytes, error);
    if (!info) return false;
    std::vector<OSDictionary*> personalities = personalitiesOf(info);
    info->release();
    if (personalities.empty()) return fail(error, "no IOKitPersonalities");
    // fail returns false, so the right side only fills in the message.
    return addAll(personalities) || fail(error, "a personality has no IOClass");
}

bool KextCatalogue::loadBundle(const std::string& bundlePath, std::string* error, Load load) {
    bootIOKit();
    std::string bytes;
    if (!readFile(bundlePath + "/Contents/Info.plist", bytes))
        return fail(error, "cannot read " + bundlePath + "/Contents/Info.plist");
    OSDictionary* info = parseInfo(bytes, error);
    if (!info) return false;
    std::string identifier = stringIn(info, kIOBundleIdentifierKey);
    std::string executable = stringIn(info, "CFBundleExecutable");
    std::vector<OSDictionary*> personalities = personalitiesOf(info);
    info->release();
    if (personalities.empty()) return fail(error, "no IOKitPersonalities in " + bundlePath);

    // Names the first personality class that is not registered; an empty result means all are
    // present. A personality without a class gets a placeholder text, so it cannot pass for
    // success.
    auto missingClass = [&]() -> std::string {
        for (OSDictionary* p : personalities) {
            std::string cls = stringIn(p, kIOClassKey);
            if (!OSMetaClass::getMetaClassWithName(cls.c_str())) return cls.empty() ? "(no IOClass)" : cls;
        }
        return {};
    };
    // Any mode other than Always and IfNeeded opens no image, so the classes must already be
    // registered.
    bool needImage = load == Load::Always || (load == Load::IfNeeded && !missingClass().empty());
    if (needImage) {
        if (executable.empty()) {
            releaseAll(personalities);
            return fail(error, "no CFBundleExecutable in " + bundlePath);
        }
        std::string image = bundlePath + "/Contents/MacOS/" + executable;
        // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and
        // RTLD_LOCAL keeps the image's symbols from satisfying images loaded later.
        void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            releaseAll(personalities);
            return fail(error, std::string("cannot load ") + image + ": " + (why ? why : "?"));
        }
        // The lock ends with this block, so it is not held while personalities are added and
        // matched.
        std::lock_guard<std::mutex> g(loadedImages().m);
        loadedImages().handles.push_back(handle);
    }
    // Asked again because dlopen runs the image's static constructors before it returns, and those
    // can register classes. Without an image this is the first check in some modes.
    std::string missing = missingClass();
    if (!missing.empty()) {
        releaseAll(personalities);
        return fail(error, "class " + missing + " is not in " + bundlePath);
    }
    // Recorded only once every class is known to exist, and before addAll starts matching.
    if (!identifier.empty()) catalogueRecordBundle(identifier);
    return addAll(personalities);
}

}  // namespace sim

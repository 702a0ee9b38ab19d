// The kernel's driver catalogue: the IOKit personalities of the loaded
// kernel extensions, against which every registered service is matched.
//
// A host program loads a bundle folder `X.kext` (Contents/Info.plist with
// IOKitPersonalities, Contents/MacOS/<CFBundleExecutable>) with loadBundle.
// When every IOClass the personalities name is already in the process (the
// tests link the extension statically) the executable is not loaded;
// otherwise it is dlopen'ed and its OSMetaClass statics register its
// classes. The host must export the kernel's symbols to it (CMake:
// orvex_kext_host). Adding personalities runs matching for the services
// registered already; later registerService calls match against them too.
#pragma once

#include <string>
#include <vector>

class OSDictionary;

namespace sim {

class KextCatalogue {
  public:
    enum class Load {
        IfNeeded,  // dlopen only when a personality's IOClass is unknown
        Never,     // the classes must be linked in already
        Always,
    };

    // False with a reason in *error when the bundle cannot be read, names no
    // personality, or its executable cannot be loaded.
    static bool loadBundle(const std::string& bundlePath, std::string* error = nullptr,
                           Load load = Load::IfNeeded);
    // Adds one personality (a copy of it); its CFBundleIdentifier names the
    // extension it belongs to.
    static bool addPersonality(OSDictionary* personality);
    // Parses an Info.plist (XML or binary) and adds its personalities.
    static bool addPersonalitiesFromPlist(const std::string& plistBytes, std::string* error = nullptr);
    // Forgets the personalities of one extension (by bundle identifier), or
    // all of them. Drivers already running keep running.
    static unsigned removePersonalities(const std::string& bundleIdentifier);
    static void reset();
    static unsigned personalityCount();
    // Bundle identifiers of the loaded extensions, in load order.
    static std::vector<std::string> loadedBundles();
};

}  // namespace sim

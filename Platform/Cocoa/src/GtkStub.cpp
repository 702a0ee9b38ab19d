// A build without GTK: windows are shown as text or not at all.
#include <sim/Cocoa.h>

namespace sim {

std::shared_ptr<CocoaDisplay> makeGtkDisplay(const GtkDisplayOptions&) {
    return nullptr;
}

bool gtkBuilt() {
    return false;
}

bool gtkDisplayAvailable() {
    return false;
}

std::vector<GtkViewLayout> gtkLayout(CocoaDisplay&, const std::string&) {
    return {};
}

bool gtkClick(CocoaDisplay&, const std::string&, const std::string&) {
    return false;
}

}  // namespace sim

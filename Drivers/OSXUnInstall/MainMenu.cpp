// The uninstaller's window: the message, Cancel and Uninstall.
#include "controller.h"

namespace {

// Both buttons share height and width; only x places them. The outlet is a pointer to a controller
// member, naming the field that is to hold the button.
NSNibView button(const char* identifier, double x, const char* text, NSButton* controller::*outlet,
                 NSSelector action) {
    NSNibView v;
    v.kind = NSNibViewKind::Button;
    v.identifier = identifier;
    v.frame = NSMakeRect(x, 16, 90, 34);
    v.text = text;
    v.outlet = NSOutlet(outlet);
    v.action = action;
    return v;
}

// The positions depend on each other: Cancel spans 130 to 220 and Uninstall 230 to 320, leaving a
// gap of 10 and a margin of 20 in the 340 wide window.
NSNib makeNib() {
    NSNib nib;
    nib.windowTitle = "Tembra Orvex Uninstaller";
    nib.contentRect = NSMakeRect(0, 0, 340, 170);
    nib.makeOwner = [] { return new controller; };

    NSNibView text;
    text.identifier = "textField";
    text.frame = NSMakeRect(20, 65, 300, 90);
    text.alignment = NSCenterTextAlignment;
    text.outlet = NSOutlet(&controller::textField);
    nib.views.push_back(text);

    nib.views.push_back(button("cancelButton", 130, "Cancel", &controller::cancelButton,
                               NSAction(&controller::doCancel, "doCancel:")));
    nib.views.push_back(button("uninstallButton", 230, "Uninstall", &controller::uninstallButton,
                               NSAction(&controller::doUninstall, "doUninstall:")));
    return nib;
}

}  // namespace

// Built on the first call and kept, so the returned reference stays valid for later callers.
const NSNib& UnInstallMainMenuNib() {
    static const NSNib nib = makeNib();
    return nib;
}

// The uninstaller's window: the message, Cancel and Uninstall.
#include "controller.h"

namespace {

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

    NSNibView cancel;
    cancel.kind = NSNibViewKind::Button;
    cancel.identifier = "cancelButton";
    cancel.frame = NSMakeRect(130, 16, 90, 34);
    cancel.text = "Cancel";
    cancel.outlet = NSOutlet(&controller::cancelButton);
    cancel.action = NSAction(&controller::doCancel, "doCancel:");
    nib.views.push_back(cancel);

    NSNibView uninstall;
    uninstall.kind = NSNibViewKind::Button;
    uninstall.identifier = "uninstallButton";
    uninstall.frame = NSMakeRect(230, 16, 90, 34);
    uninstall.text = "Uninstall";
    uninstall.outlet = NSOutlet(&controller::uninstallButton);
    uninstall.action = NSAction(&controller::doUninstall, "doUninstall:");
    nib.views.push_back(uninstall);
    return nib;
}

}  // namespace

const NSNib& UnInstallMainMenuNib() {
    static const NSNib nib = makeNib();
    return nib;
}

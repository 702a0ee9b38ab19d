// The main window: the status line, a caption and a field per item, and the
// Close button.
#include "MrController.h"

namespace {

// Captions for Inputs and Outputs are made without an outlet, so the controller has no pointer to
// them and they stay as laid out here. A caption that ShowInfo must reach needs its member pointer
// passed in.
NSNibView caption(const char* identifier, double y, const char* text,
                  NSTextField* MrController::*outlet = nullptr) {
    NSNibView v;
    v.identifier = identifier;
    v.frame = NSMakeRect(20, y, 140, 20);
    v.text = text;
    v.alignment = NSRightTextAlignment;
    if (outlet) v.outlet = NSOutlet(outlet);
    return v;
}

// Shares y with its caption to form one row. The caption ends at x 160 and the field runs from 170
// to 360, which leaves a 20 point margin in the 380 wide window.
NSNibView field(const char* identifier, double y, NSTextField* MrController::*outlet) {
    NSNibView v;
    v.identifier = identifier;
    v.frame = NSMakeRect(170, y, 190, 20);
    v.outlet = NSOutlet(outlet);
    return v;
}

// Outlets and actions are given as pointers to members, so the whole description can be built
// before a controller exists. Rows are 20 high and step down by 25, from 220 to 70; the button's
// top edge is at 16 + 34 = 50, clear of the last row.
NSNib makeNib() {
    NSNib nib;
    nib.windowTitle = "Tembra Orvex USB Audio Panel";
    nib.contentRect = NSMakeRect(0, 0, 380, 300);
    // Only the recipe for the owner is stored; building the nib creates no controller.
    nib.makeOwner = [] { return new MrController; };

    NSNibView status;
    status.identifier = "MrStatusField";
    status.frame = NSMakeRect(20, 255, 340, 20);
    status.alignment = NSCenterTextAlignment;
    status.outlet = NSOutlet(&MrController::MrStatusField);
    nib.views.push_back(status);

    nib.views.push_back(caption("MrDeviceFieldTitle", 220, "Device:", &MrController::MrDeviceFieldTitle));
    nib.views.push_back(field("MrDeviceField", 220, &MrController::MrDeviceField));
    nib.views.push_back(caption("MrInputsFieldTitle", 195, "Inputs:"));
    nib.views.push_back(field("MrInputsField", 195, &MrController::MrInputsField));
    nib.views.push_back(caption("MrOutputsFieldTitle", 170, "Outputs:"));
    nib.views.push_back(field("MrOutputsField", 170, &MrController::MrOutputsField));
    nib.views.push_back(
        caption("MrSampleWidthFieldTitle", 145, "Sample width:", &MrController::MrSampleWidthFieldTitle));
    nib.views.push_back(field("MrSampleWidthField", 145, &MrController::MrSampleWidthField));
    nib.views.push_back(
        caption("MrSampleRateFieldTitle", 120, "Sample rate:", &MrController::MrSampleRateFieldTitle));
    nib.views.push_back(field("MrSampleRateField", 120, &MrController::MrSampleRateField));
    nib.views.push_back(caption("MrFirmwareVersionFieldTitle", 95,
                                "Firmware version:", &MrController::MrFirmwareVersionFieldTitle));
    nib.views.push_back(field("MrFirmwareVersionField", 95, &MrController::MrFirmwareVersionField));
    nib.views.push_back(caption("MrDriverVersionFieldTitle", 70,
                                "Driver version:", &MrController::MrDriverVersionFieldTitle));
    nib.views.push_back(field("MrDriverVersionField", 70, &MrController::MrDriverVersionField));

    NSNibView close;
    close.kind = NSNibViewKind::Button;
    close.identifier = "CloseButton";
    close.frame = NSMakeRect(270, 16, 90, 34);
    close.text = "Close";
    close.outlet = NSOutlet(&MrController::CloseButton);
    close.action = NSAction(&MrController::doCloseButton, "doCloseButton:");
    nib.views.push_back(close);
    return nib;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference returned stays valid
// for the whole run of the application.
const NSNib& MrMainMenuNib() {
    static const NSNib nib = makeNib();
    return nib;
}

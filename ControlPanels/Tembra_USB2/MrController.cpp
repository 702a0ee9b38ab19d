/*
 * Turns numbered items from the IO layer into visible or hidden text fields. A call travels from
 * controlDlg through CPanelClass to ShowInfo, which picks the fields by item number. init makes
 * the bridge before launching finishes, because applicationDidFinishLaunching starts the IO layer
 * and anything that layer shows without a bridge is dropped. init also reads the installed
 * driver's version, which ShowInfo falls back on for item 7. Termination shuts the IO layer down.
 */
#include "MrController.h"

#include "CPanelClass.h"
#include "io.h"

#include <initializer_list>

CPanelClass* controlDlg = nullptr;

namespace {

constexpr const char* kKextInfoPlist = "/System/Library/Extensions/TembraOrvexAudio.kext/Contents/Info.plist";
constexpr const char* kVersionKey = "QSModuleVersionString";

// A field never gets nil: a text that does not decode is shown empty.
void setText(NSTextField* field, const char* text) {
    // Outlets start out null, so a missing one is skipped instead of being dereferenced.
    if (!field) return;
    NSString* s = text ? NSString::stringWithCString(text) : nullptr;
    field->setStringValue(s ? s : NSString::stringWithCString(""));
}

void setShown(NSTextField* field, bool shown) {
    if (field) field->setHidden(shown ? NO : YES);
}

}  // namespace

// ---- CPanelClass ----

CPanelClass::CPanelClass(void* owner) : m_owner(owner) {
    controlDlg = this;
}

CPanelClass::~CPanelClass() {
    // A newer bridge may have taken over controlDlg; destroying an older one must not disconnect
    // it.
    if (controlDlg == this) controlDlg = nullptr;
}

void CPanelClass::ShowInfo(long item, bool visible, long unused, const char* text) {
    // The cast is right only if the owner was an MrController pointer when it became void*, as in
    // init. MrController has two bases, and a pointer to one of them may hold a different address.
    if (m_owner) static_cast<MrController*>(m_owner)->ShowInfo(item, visible ? YES : NO, unused, text);
}

void CPanelClass::Invalidate(bool all) {
    if (m_owner) static_cast<MrController*>(m_owner)->Invalidate(all ? YES : NO);
}

// ---- MrController ----

NSObject* MrController::init() {
    NSObject::init();
    NSApp->setDelegate(this);
    MrPluggedIn = NO;
    MrFirmwareValid = NO;
    mpDlg = new CPanelClass(this);
    szDriverFileVersion[0] = 0;
    // Only the System location is looked at.
    NSDictionary* info = NSDictionary::dictionaryWithContentsOfFile(NSSTR(kKextInfoPlist));
    // An entry that is absent or not a string leaves the version empty.
    if (auto* version = info ? dynamic_cast<NSString*>(info->objectForKey(kVersionKey)) : nullptr)
        version->getCString(szDriverFileVersion, sizeof szDriverFileVersion);
    return this;
}

void MrController::dealloc() {
    // The bridge's destructor also clears controlDlg, so later calls from the IO layer find no
    // bridge instead of a dead controller.
    delete mpDlg;
    mpDlg = nullptr;
    NSObject::dealloc();
}

void MrController::awakeFromNib() {
    // Items 3 and 4 are left as the nib made them. Item 7 appears even though NO is passed, with
    // the version read in init, and 8 has no field and changes nothing.
    for (long item : {2, 5, 0, 6, 7, 1, 8}) ShowInfo(item, NO, 0, nullptr);
}

void MrController::applicationDidFinishLaunching(NSNotification*) {
    // Devices already present are reported inside this call, so the fields can be filled before it
    // returns.
    IOInit();
}

void MrController::applicationWillTerminate(NSNotification*) {
    IOTerm();
}

BOOL MrController::applicationShouldTerminateAfterLastWindowClosed(NSApplication*) {
    return YES;
}

void MrController::doCloseButton(NSObject*) {
    NSApp->terminate(this);
}

void MrController::ShowInfo(long item, BOOL visible, long, const char* text) {
    const bool shown = visible != NO;
    switch (item) {
        case 0:
            setShown(MrStatusField, shown);
            if (shown) setText(MrStatusField, text);
            break;
        case 1:
            setShown(MrDeviceField, shown);
            setShown(MrDeviceFieldTitle, shown);
            if (shown) setText(MrDeviceField, text);
            break;
        case 2:
            if (!shown) {
                setShown(MrSampleWidthField, false);
                // The caption stays visible while its value is hidden; items 5 and 6 do the same.
                setShown(MrSampleWidthFieldTitle, true);
                break;
            }
            // Emptied before it is revealed, so the previous width does not show.
            setText(MrSampleWidthField, "");
            setShown(MrSampleWidthField, true);
            setShown(MrSampleWidthFieldTitle, true);
            setText(MrSampleWidthField, text);
            break;
        case 3:
            setShown(MrInputsField, shown);
            if (shown) setText(MrInputsField, text);
            break;
        case 4:
            setShown(MrOutputsField, shown);
            if (shown) setText(MrOutputsField, text);
            break;
        case 5:
        case 6: {
            NSTextField* field = item == 5 ? MrSampleRateField : MrFirmwareVersionField;
            NSTextField* caption = item == 5 ? MrSampleRateFieldTitle : MrFirmwareVersionFieldTitle;
            setShown(field, shown);
            setShown(caption, true);
            if (shown) setText(field, text);
            break;
        }
        case 7:
            setShown(MrDriverVersionField, true);
            setShown(MrDriverVersionFieldTitle, true);
            // Without a device the IO layer sends an empty text, and the field then shows the
            // version from Info.plist; a text such as "1.2.3" takes precedence.
            setText(MrDriverVersionField, shown && text && *text ? text : szDriverFileVersion);
            break;
        default:
            break;
    }
}

void MrController::Invalidate(BOOL) {}

void MrController::updateInputSelectControls() {}

// Changes one bit and keeps the others: bit 3 with YES turns 0x01 into 0x09. Numbers 8 to 31 lie
// outside the byte and leave it unchanged.
void MrController::setBit(int bit, uint8_t* byte, BOOL value) {
    if (!byte) return;
    const uint32_t mask = 1u << (unsigned(bit) % 32);
    if (value)
        *byte = uint8_t(*byte | mask);
    else
        *byte = uint8_t(*byte & ~mask);
}

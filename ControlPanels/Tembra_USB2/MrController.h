// The control panel's application controller: the application's delegate and
// the owner of the main window's outlets. It shows the items the IO layer
// hands it (through CPanelClass) in the window's fields.
#pragma once

#include <Cocoa/Cocoa.h>

#include <cstdint>

class CPanelClass;

class MrController : public NSObject, public NSApplicationDelegate {
  public:
    NSTextField* MrInputsField = nullptr;           // item 3
    NSTextField* MrOutputsField = nullptr;          // item 4
    NSTextField* MrDriverVersionField = nullptr;    // item 7
    NSTextField* MrDeviceField = nullptr;           // item 1
    NSTextField* MrFirmwareVersionField = nullptr;  // item 6
    NSTextField* MrSampleWidthField = nullptr;      // item 2
    NSTextField* MrSampleRateField = nullptr;       // item 5
    NSTextField* MrStatusField = nullptr;           // item 0
    NSTextField* MrDriverVersionFieldTitle = nullptr;
    NSTextField* MrDeviceFieldTitle = nullptr;
    NSTextField* MrFirmwareVersionFieldTitle = nullptr;
    NSTextField* MrSampleWidthFieldTitle = nullptr;
    NSTextField* MrSampleRateFieldTitle = nullptr;
    NSButton* CloseButton = nullptr;
    char MrPluggedIn = NO;
    char MrFirmwareValid = NO;
    unsigned int MrVersionNumber = 0;
    unsigned short MrProductID = 0;
    NSObject* pollingTimer = nullptr;
    CPanelClass* mpDlg = nullptr;
    // The kernel extension's version from its installed Info.plist; empty when not found.
    char szDriverFileVersion[256] = {};

    NSObject* init() override;
    void awakeFromNib() override;
    void dealloc() override;

    void applicationDidFinishLaunching(NSNotification* notification) override;
    void applicationWillTerminate(NSNotification* notification) override;
    BOOL applicationShouldTerminateAfterLastWindowClosed(NSApplication* sender) override;

    void doCloseButton(NSObject* sender);
    // ShowInfo::::: the item, whether it is shown, a long not looked at, the text.
    void ShowInfo(long item, BOOL visible, long unused, const char* text);
    void Invalidate(BOOL all);
    void updateInputSelectControls();
    void setBit(int bit, uint8_t* byte, BOOL value);
};

// The main window (it stands in for the application's nib).
const NSNib& MrMainMenuNib();

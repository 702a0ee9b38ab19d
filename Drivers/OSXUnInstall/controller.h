// The uninstaller's controller: the window's outlets and the removal of the
// package's five other deliverables, their installer receipts and package
// registrations with tools run with administrator rights.
//
// Main thread only: the whole removal runs synchronously in doUninstall.
#pragma once

#include <Cocoa/Cocoa.h>
#include <Security/Security.h>

class controller : public NSObject {
  public:
    NSTextField* textField = nullptr;
    NSButton* cancelButton = nullptr;
    NSButton* uninstallButton = nullptr;
    AuthorizationRef authorizationRef = nullptr;  // only during doUninstall
    int myCommand = 0;

    NSObject* init() override;
    void awakeFromNib() override;

    void doCancel(NSObject* sender);
    void setText(NSString* text);
    void doUninstall(NSObject* sender);

    // The eight steps; YES when every step that counts succeeded.
    BOOL removeAll();
    // Each: the installed path, the old-style receipt package, the package identifier.
    BOOL removeDriverDriverName(NSString* driverName, NSString* packageName, NSString* receiptID);
    BOOL removeHalDriverName(NSString* driverName, NSString* packageName, NSString* receiptID);
    BOOL removeCoreaudioDriverName(NSString* driverName, NSString* packageName, NSString* receiptID);
    BOOL removeControlDriverName(NSString* driverName, NSString* packageName, NSString* receiptID);
    BOOL removeMidiDriverName(NSString* driverName, NSString* packageName, NSString* receiptID);
    BOOL removeTemplates();
    BOOL removeVarDbReceipt(NSString* receiptBaseName);

  private:
    // The plug-in steps share their commands.
    BOOL removePlugIn(NSString* statusText, NSString* driverName, NSString* packageName, NSString* receiptID);
};

// The uninstaller's window (it stands in for the application's nib).
const NSNib& UnInstallMainMenuNib();

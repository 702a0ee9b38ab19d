// The service's side of its user-client connections: making a connection of
// a type, and the state-change messages to every connection and every
// general-interest notification.
#include <IOKit/IOLib.h>
#include <IOKit/IOMessage.h>
#include <KVIOTrace.h>

#include <cstring>

#include "ASClientTEMBRAORVEX.h"
#include "AudioUserClientTEMBRAORVEX.h"
#include "CtrlUserClientTEMBRAORVEX.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "MidiUserClientTEMBRAORVEX.h"
#include "QS_StateChange.h"

namespace {

// Connection types.
enum : UInt32 { kTypeAudio = 0, kTypeMidi = 1, kTypeControl = 2, kTypeAudioServer = 3 };

}  // namespace

// Creates a connection object for the requested type, then takes it through initWithTask, attach
// and start before handing it to the caller through *handler. All of it runs under mDeviceLock, so
// the termination flag and m_pDevice are tested and used within one locked section. A terminating
// service or a missing device object gives kIOReturnNoDevice; the failures after that give
// kIOReturnBadArgument.
IOReturn KVKernelDeviceTEMBRAORVEX::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                  OSDictionary*, IOUserClient** handler) {
    CriticalSection section(mDeviceLock, "KVKernelDeviceTEMBRAORVEX::newUserClient");
    KVIOTrace trace("KERNELDEVICECLASS::newUserClient", int(type));
    trace.traceptr1("securityID is", securityID);
    // Cleared before the first check, so a caller that gets an error finds null here and not a
    // stale pointer. The null test is needed because a missing handler is only rejected further
    // down, after the two device checks.
    if (handler) *handler = nullptr;
    if (m_bTerminateRequested) {
        IOLog("USB: %s\n", "abort newUserClient - service is terminating");
        return kIOReturnNoDevice;
    }
    if (!m_pDevice) {
        IOLog("USB: %s\n", "abort newUserClient - m_pcDevice is NULL");
        return kIOReturnNoDevice;
    }
    IOLog("USB: %s %d\n", "KERNELDEVICECLASS::newUserClient TYPE", int(type));
    if (!handler) {
        IOLog("USBDriver: passed Handler %p returning  kIOReturnBadArgument\n", static_cast<void*>(handler));
        return kIOReturnBadArgument;
    }

    IOUserClient* client = nullptr;
    switch (type) {
        case kTypeAudio:
            // In firmware update mode the break leaves client null, so the request ends in the
            // common kIOReturnBadArgument return below. The audio and MIDI types are refused this
            // way; control and audio server connections are still made during an update.
            if (m_pDevice->mbFirmwareUpdateMode) {
                IOLog("USBDriver: abort Audio - FirmwareUpdater is active\n");
                break;
            }
            IOLog("USBDriver: creating  AUDIOUSERCLIENTCLASS\n");
            client = new AudioUserClientTEMBRAORVEX;
            IOLog("USBDriver: created  AUDIOUSERCLIENTCLASS %p \n", static_cast<void*>(client));
            break;
        case kTypeMidi:
            if (m_pDevice->mbFirmwareUpdateMode) {
                IOLog("USBDriver: abort Midi - FirmwareUpdater is active\n");
                break;
            }
            client = new MidiUserClientTEMBRAORVEX;
            IOLog("USBDriver: created  MIDIUSERCLIENTCLASS %p \n", static_cast<void*>(client));
            break;
        case kTypeControl:
            client = new CtrlUserClientTEMBRAORVEX;
            break;
        case kTypeAudioServer:
            client = new ASClientTEMBRAORVEX;
            IOLog("USBDriver: created  AUDIOSERVERCLIENTCLASS (%s) %p \n", "ASClientTEMBRAORVEX",
                  static_cast<void*>(client));
            break;
        default:
            IOLog("USBDriver: newUserClient Invalid type %d \n", int(type));
            break;
    }

    // Init has to succeed before attach. On failure the release drops the reference that new gave,
    // and the null skips the attach step and leads to the error return.
    if (client && !client->initWithTask(owningTask, securityID, type)) {
        IOLog("USBDriver: Could not init handler %p \n", static_cast<void*>(client));
        client->release();
        client = nullptr;
    }
    // In the service plane the connection hears the service's messages and
    // goes when the service goes.
    if (client && !client->attach(this)) {
        IOLog("USBDriver: Could not init handler %p \n", static_cast<void*>(client));
        client->release();
        client = nullptr;
    }
    // Four cases meet here: an unknown type, a type refused in firmware update mode, a failed init
    // and a failed attach.
    if (!client) {
        IOLog("USBDriver: *Handler %p returning  kIOReturnBadArgument\n", static_cast<void*>(handler));
        return kIOReturnBadArgument;
    }
    // A connection whose start failed lacks its service, device object or
    // driver data; its requests then say so.
    client->start(this);
    *handler = client;
    trace.trace("return success");
    return kIOReturnSuccess;
}

// The variant without a properties dictionary. It takes no lock itself, since the call it forwards
// to does.
IOReturn KVKernelDeviceTEMBRAORVEX::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                  IOUserClient** handler) {
    return newUserClient(owningTask, securityID, type, nullptr, handler);
}

// Packs the arguments into a QS_StateChange and sends it as the argument of a
// kIOMessageServicePropertyChange message. The parameters change to signed on the way: a param1 of
// 0xFFFFFFFF arrives as -1.
void KVKernelDeviceTEMBRAORVEX::messageToClients(uint32_t type, uint64_t issuer, uint32_t param1,
                                                 uint32_t param2) {
    QS_StateChange record;
    // Zeroes the whole record, padding included, so no leftover kernel stack bytes travel with the
    // message.
    std::memset(&record, 0, sizeof record);
    record.size = sizeof record;
    record.type = type;
    record.param1 = int32_t(param1);
    record.issuer = issuer;
    record.param2 = int32_t(param2);
    // The record is a local variable, so its address is good only until this call returns; a
    // receiver that needs it later must copy it.
    messageClients(kIOMessageServicePropertyChange, &record, sizeof record);
}

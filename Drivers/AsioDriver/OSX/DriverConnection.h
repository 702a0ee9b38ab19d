// The HAL device's connection to the kernel extension: one audio user client
// (type 0) on the device's service, the driver block it maps (memory type 1),
// and the one request block that every request of the connection goes
// through.
//
// Threads: requests come from host threads (property handlers), the main run
// loop (state changes) and the IO thread (attach, detach). A request is a
// sequence (fill the block, call, read the reply) that holds the request lock
// from the first to the last step; take a RequestLock around it. Lock order:
// the device's state spin lock before the request lock, never the other way.
#pragma once

#include <IOKit/IOKitLib.h>

#include <CAMutex.h>
#include <DriverSM.h>
#include <OSXDispatch.h>

#include "DriverRequests.h"
#include "QsClientID.h"

class DriverConnection {
  public:
    // Retains the service and opens the connection (see ioIsOpen).
    explicit DriverConnection(io_service_t service);
    virtual ~DriverConnection();
    DriverConnection(const DriverConnection&) = delete;
    DriverConnection& operator=(const DriverConnection&) = delete;

    // Opens the user client, tells the kernel who we are, maps and checks the
    // driver block and names the control groups the kernel left unnamed.
    bool ioOpenConnection();
    // Unmaps the driver block and closes the user client (the kernel detaches
    // a slot still attached). Only where no other thread can be reading the
    // block: the destructor (the device's last reference is gone; every
    // reader holds one) and an open that failed.
    void ioCloseConnection();
    bool ioIsOpen() const { return m_uConnection != 0; }
    io_service_t ioGetService() const { return m_uService; }

    // Sends the request block as it stands with that request number (one of
    // QsRequest or HALRequest); true when the kernel answered success, the
    // reply then in the block.
    bool callDriver(int32_t request);
    // The caller writes the process ID into the first payload word first.
    bool callAttach(UInt32 frameSize);
    bool callDetach();

    // One request sequence of this connection.
    class RequestLock {
      public:
        explicit RequestLock(DriverConnection& c) : m_locker(c.m_cRequestMutex) {}

      private:
        CAMutex::Locker m_locker;
    };

    DriverSM* getDriverSM() const { return m_pDriverSM; }
    // Any thread: the IO thread reads it while a host thread attaches and detaches.
    SInt32 getClientSlot() const { return __atomic_load_n(&m_iClientSlot, __ATOMIC_RELAXED); }
    const QsClientID& getClientID() const { return m_uClientID; }

    // The request block's first payload words; under a RequestLock.
    UInt32 payloadWord(int index) const;
    void setPayloadWord(int index, UInt32 value);

    // The connection's state. Open, because the shared device logic reads
    // and writes these by name (its host contract); only the connection's
    // own operations change the connection word, the slot and the block.
    OSXDispatch m_cDispatch;
    QsClientID m_uClientID;
    io_connect_t m_uConnection;
    io_service_t m_uService;
    DriverSM* m_pDriverSM;
    SInt32 m_iClientSlot;  // atomic (getClientSlot); written under the request lock
    CAMutex m_cRequestMutex;

  private:
    // Names an unnamed control group after the device ("%s: Input" from
    // Darwin 12 on, else the plain direction).
    void fixUpControls(XsControlGroup& group, const char* direction);
};

// The state changes a service sends, heard by a kernel general-interest
// notification on it (kernel handlers hear them on the sender's thread).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <IOKit/IOMessage.h>
#include <IOKit/IOService.h>
#include <QS_StateChange.h>
#include <sim/usb/HostController.h>

// Keeps the messages in order of arrival. The handler runs on the sender's thread while a test
// reads, so m_lock guards the records, the thread flags and the malformed count.
class StateChanges {
  public:
    explicit StateChanges(IOService* service) {
        m_notifier = service->registerInterest(gIOGeneralInterest, &StateChanges::handler, this);
        EXPECT_NE(m_notifier, nullptr);
    }
    // Ends the registration before the members that the handler writes to are destroyed.
    ~StateChanges() {
        if (m_notifier) m_notifier->remove();
    }
    // The registration holds this object's address, so a copy would remove the same notifier a
    // second time.
    StateChanges(const StateChanges&) = delete;
    StateChanges& operator=(const StateChanges&) = delete;

    // Returns a copy made under the lock, so callers can walk through it while further messages
    // arrive.
    std::vector<QS_StateChange> records() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_records;
    }
    std::vector<uint32_t> types() const {
        std::vector<uint32_t> t;
        // Takes no lock here because records() does; std::mutex is not recursive, and locking it
        // twice on one thread would hang.
        for (const QS_StateChange& r : records()) t.push_back(r.type);
        return t;
    }
    size_t countOf(uint32_t type) const {
        size_t n = 0;
        for (const QS_StateChange& r : records()) n += r.type == type;
        return n;
    }
    // How many of `type` were sent from a USB completion thread.
    size_t countFromCompletions(uint32_t type) const {
        // Both vectors are read under one lock, so index i means the same message in each.
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (size_t i = 0; i < m_records.size(); ++i) n += m_records[i].type == type && m_fromCompletion[i];
        return n;
    }
    // Messages that were not a 36-byte state change.
    size_t malformed() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_malformed;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_records.clear();
        // Cleared together with the records, or the flags would no longer line up with later
        // messages.
        m_fromCompletion.clear();
        m_malformed = 0;
    }

  private:
    static IOReturn handler(void* target, void*, UInt32 type, IOService*, void* argument, vm_size_t size) {
        auto* self = static_cast<StateChanges*>(target);
        // Other message types are ignored and do not count as malformed.
        if (type != kIOMessageServicePropertyChange) return kIOReturnSuccess;
        std::lock_guard<std::mutex> g(self->m_lock);
        // A null argument or a wrong size is counted and never copied, so the memcpy below reads
        // exactly one whole record.
        if (!argument || size != sizeof(QS_StateChange)) {
            ++self->m_malformed;
            return kIOReturnSuccess;
        }
        QS_StateChange record;
        std::memcpy(&record, argument, sizeof record);
        self->m_records.push_back(record);
        // Has to be asked here, while still on the sender's thread; a later call from the test
        // would describe the test's thread.
        self->m_fromCompletion.push_back(sim::usb::HostController::onCompletionThread());
        return kIOReturnSuccess;
    }

    IONotifier* m_notifier = nullptr;
    mutable std::mutex m_lock;
    std::vector<QS_StateChange> m_records;
    std::vector<bool> m_fromCompletion;  // per record: sent on a USB completion thread
    size_t m_malformed = 0;
};

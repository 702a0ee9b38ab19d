// The kernel's end of user-space IOKit: the names (io_object_t) that tasks
// hold for kernel objects, the ports that carry notifications to user space,
// and the calls behind IOKitLib. User space reaches kernel objects only
// through these names; structures and properties cross by copy.
//
// A name belongs to a task. The same object named twice in one task gives
// the same name with one more user reference; the last release drops the
// kernel reference. When a task dies its connections hear clientDied, its
// ports close and its names and mappings go.
//
// Only the user-space IOKit library calls this; every call may come from any
// thread.
#pragma once

#include <IOKit/IOTypes.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OSObject;
class OSDictionary;

namespace sim::iokit {

typedef mach_port_t Name;

// A notification on its way to user space.
struct Message {
    enum class Kind { Matching, Interest };
    Kind kind = Kind::Matching;
    void* callback = nullptr;
    void* refcon = nullptr;
    Name object = 0;  // the notification's iterator (matching) or the service (interest)
    uint32_t messageType = 0;
    std::vector<uint8_t> argument;  // a copy of the message's argument...
    bool argumentCopied = false;
    uintptr_t argumentValue = 0;              // ...or, with no size, the argument itself
    std::shared_ptr<std::atomic<bool>> live;  // false once the notification is released
};

// A receive right: the kernel queues messages and calls the wake-up; the
// owner takes them on its own thread.
class Port {
  public:
    explicit Port(task_t task);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    task_t task() const { return m_task; }
    // Called after each queued message, on the sender's thread, without locks.
    void setWakeup(std::function<void()> wakeup);
    void post(Message&& message);
    bool take(Message& out);
    // A closed port takes no more messages.
    void close();
    bool isClosed() const;

  private:
    task_t m_task;
    mutable std::mutex m_lock;
    std::deque<Message> m_queue;
    std::function<void()> m_wakeup;
    bool m_closed = false;
};

kern_return_t objectRetain(Name object);
kern_return_t objectRelease(Name object);
kern_return_t objectGetClass(Name object, std::string* className);
bool objectConformsTo(Name object, const char* className);
bool objectIsEqualTo(Name a, Name b);

Name iteratorNext(Name iterator);
void iteratorReset(Name iterator);
bool iteratorIsValid(Name iterator);

// `matching` is the caller's; the kernel keeps a reference when it needs one.
kern_return_t getMatchingServices(task_t task, OSDictionary* matching, Name* iterator);
kern_return_t addMatchingNotification(const std::shared_ptr<Port>& port, const char* type,
                                      OSDictionary* matching, void* callback, void* refcon,
                                      Name* notification);
kern_return_t addInterestNotification(const std::shared_ptr<Port>& port, Name service, const char* type,
                                      void* callback, void* refcon, Name* notification);

// Copies for the caller (it releases them).
kern_return_t copyProperties(Name entry, OSDictionary** properties);
kern_return_t copyProperty(Name entry, const char* key, OSObject** value);
kern_return_t setProperties(Name entry, OSObject* properties);
kern_return_t getName(Name entry, const char* plane, std::string* name);
kern_return_t getRootEntry(task_t task, Name* root);
kern_return_t getParentIterator(task_t task, Name entry, const char* plane, Name* iterator);
kern_return_t getChildIterator(task_t task, Name entry, const char* plane, Name* iterator);
kern_return_t getParentEntry(task_t task, Name entry, const char* plane, Name* parent);
kern_return_t getChildEntry(task_t task, Name entry, const char* plane, Name* child);

kern_return_t serviceOpen(task_t task, Name service, task_t owningTask, uint32_t type, Name* connect);
kern_return_t serviceClose(Name connect);
kern_return_t connectGetService(task_t task, Name connect, Name* service);
kern_return_t connectMethod(Name connect, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                            const void* inputStruct, size_t inputStructSize, uint64_t* output,
                            uint32_t* outputCount, void* outputStruct, size_t* outputStructSize);
kern_return_t connectMapMemory(Name connect, uint32_t type, task_t intoTask, mach_vm_address_t* address,
                               mach_vm_size_t* size, IOOptionBits options);
kern_return_t connectUnmapMemory(Name connect, uint32_t type, task_t fromTask, mach_vm_address_t address);
kern_return_t connectSetNotificationPort(Name connect, uint32_t type, mach_port_t port, uintptr_t reference);
kern_return_t connectTrap(Name connect, uint32_t index, const uintptr_t arguments[6]);

// System power for applications: an interest notification on the root
// domain, and a connection to it for the answers.
kern_return_t registerForSystemPower(const std::shared_ptr<Port>& port, void* callback, void* refcon,
                                     Name* notifier, Name* rootConnect);
kern_return_t allowPowerChange(Name rootConnect, uintptr_t notificationID);
kern_return_t cancelPowerChange(Name rootConnect, uintptr_t notificationID);

// Names held by all tasks now.
size_t liveNames();

}  // namespace sim::iokit

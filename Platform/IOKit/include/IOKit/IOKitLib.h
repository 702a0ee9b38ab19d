// User-space IOKit of the simulated machine. User space and the kernel share
// one OS process, but user code reaches kernel objects only through the
// io_object_t names these calls hand out; properties and method structures
// cross by copy, shared memory is mapped at another address than the
// kernel's.
//
// Notifications (matching, interest, system power) are queued to their
// notification port and delivered asynchronously: on the run loop that runs
// the port's run-loop source, or on the port's dispatch queue. Names belong
// to the calling task (mach_task_self()); a task that dies loses its names,
// its ports close and its connections hear clientDied.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitKeys.h>
#include <IOKit/IOMessage.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IOSharedTypes.h>
#include <mach/mach_types.h>

typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_enumerator_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef char io_name_t[128];
typedef char io_string_t[512];
typedef uint64_t IOByteCount;
typedef uint32_t IOItemCount;

#define IO_OBJECT_NULL ((io_object_t)0)

// The master port: any call that takes one accepts kIOMasterPortDefault.
extern const mach_port_t kIOMasterPortDefault;
extern mach_port_t bootstrap_port;
kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);
// Port rights are IOKit names here: deallocating one releases it.
kern_return_t mach_port_deallocate(task_t task, mach_port_t name);

typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, uint32_t messageType,
                                          void* messageArgument);
typedef struct dispatch_queue_s* dispatch_queue_t;

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Also releases the port's run-loop source.
void IONotificationPortDestroy(IONotificationPortRef notify);
// Owned by the port; add it to a run loop to be called there.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);
// Delivery on a serial queue instead (null stops it).
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue);

kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
CFStringRef IOObjectCopyClass(io_object_t object);
boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className);
boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject);

// The next object with a reference for the caller, or 0 at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
boolean_t IOIteratorIsValid(io_iterator_t iterator);

// A matching dictionary for a class ("IOProviderClass") or a name; the caller
// owns it (the calls below that take one consume one reference).
CFMutableDictionaryRef IOServiceMatching(const char* name);
CFMutableDictionaryRef IOServiceNameMatching(const char* name);
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);
// Types: kIOPublishNotification, kIOFirstPublishNotification,
// kIOMatchedNotification, kIOFirstMatchNotification (the iterator starts with
// the services present) and kIOTerminatedNotification. The callback comes
// once the iterator has been drained and a new service is queued.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const io_name_t notificationType, CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification);
// kIOGeneralInterest: the service's messageClients; the argument is a copy of
// the kernel's (its size as sent) valid during the callback.
kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const io_name_t interestType,
                                               IOServiceInterestCallback callback, void* refCon,
                                               io_object_t* notification);

kern_return_t IOServiceOpen(io_service_t service, task_t owningTask, uint32_t type, io_connect_t* connect);
// clientClose in the kernel; the connection's name is released.
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOConnectGetService(io_connect_t connect, io_service_t* service);
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port,
                                           uintptr_t reference);

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                  uint32_t inputCnt, const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt);
kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, uint32_t index,
                                                  IOItemCount structureInputSize,
                                                  IOByteCount* structureOutputSize, void* inputStructure,
                                                  void* ouputStructure);
kern_return_t IOConnectTrap0(io_connect_t connect, uint32_t index);
kern_return_t IOConnectTrap1(io_connect_t connect, uint32_t index, uintptr_t p1);
kern_return_t IOConnectTrap2(io_connect_t connect, uint32_t index, uintptr_t p1, uintptr_t p2);

// The memory of a type, mapped into intoTask (kIOMapAnywhere, or at
// *atAddress); *ofSize is the mapping's size.
kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_t intoTask,
                                 vm_address_t* atAddress, vm_size_t* ofSize, IOOptionBits options);
kern_return_t IOConnectMapMemory64(io_connect_t connect, uint32_t memoryType, task_t intoTask,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize,
                                   IOOptionBits options);
kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_t fromTask,
                                   vm_address_t atAddress);
kern_return_t IOConnectUnmapMemory64(io_connect_t connect, uint32_t memoryType, task_t fromTask,
                                     mach_vm_address_t atAddress);

// Registry. The Create functions copy for the caller.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName,
                                           CFTypeRef property);
kern_return_t IORegistryEntrySetCFProperties(io_registry_entry_t entry, CFTypeRef properties);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IORegistryEntryGetNameInPlane(io_registry_entry_t entry, const io_name_t plane, io_name_t name);
kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const io_name_t plane,
                                               io_iterator_t* iterator);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const io_name_t plane,
                                              io_iterator_t* iterator);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetChildEntry(io_registry_entry_t entry, const io_name_t plane,
                                           io_registry_entry_t* child);
io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);

// System power (also declared by IOKit/pwr_mgt/IOPMLib.h). The callback
// hears kIOMessageCanSystemSleep and kIOMessageSystemWillSleep with a
// notification ID to answer with IOAllowPowerChange (or IOCancelPowerChange
// for the first), and kIOMessageSystemWillNotSleep, kIOMessageSystemWillPowerOn
// and kIOMessageSystemHasPoweredOn. Returns the root domain connection (0 on
// failure) and makes a notification port for the caller to destroy.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
IOReturn IOCancelPowerChange(io_connect_t kernelPort, intptr_t notificationID);

/*
 * Answers the four properties every object has (class, base class, owner, owned objects) and keeps
 * the registry that maps IDs to counted objects. An entry starts in MapObject with a count of 1,
 * rises with look-ups and RetainObject, and is erased by ReleaseObject at 0 or by UnmapObject with
 * the last ID. Both erase it under the mutex and only then queue DestroyObject, so no look-up
 * finds an object whose deletion is pending. Instance builds the registry at first use; a call
 * that gets null from it gives up without an error.
 */
#include "QsASPlugInObject.h"

#include <CADispatchQueue.h>
#include <CAException.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <syslog.h>

namespace {

// Being noreturn, it lets the switches below leave their default branch without a value.
[[noreturn]] void fail(UInt32 status) {
    throw CAException(OSStatus(status));
}

// A four-character code as text, most significant byte first.
struct FourCC {
    char text[5];
    explicit FourCC(UInt32 code) {
        // The shifts are 24, 16, 8 and 0, so 0x636C6173 gives 63, 6C, 61, 73, which prints as
        // clas.
        for (int i = 0; i < 4; ++i) text[i] = char((code >> (24 - 8 * i)) & 0xFF);
        text[4] = 0;
    }
};

// HasProperty and IsPropertySettable share this list, but the switches in GetPropertyDataSize and
// GetPropertyData spell it out again, so a new selector has to go into all three places.
bool isBaseSelector(AudioObjectPropertySelector selector) {
    switch (selector) {
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
        case kAudioObjectPropertyOwnedObjects:
            return true;
        default:
            return false;
    }
}

}  // namespace

// --- QsASPlugInObject

QsASPlugInObject::QsASPlugInObject(AudioObjectID objectID, AudioClassID classID, AudioClassID baseClassID,
                                   AudioObjectID ownerObjectID)
    : mObjectID(objectID),
      mClassID(classID),
      mBaseClassID(baseClassID),
      mOwnerObjectID(ownerObjectID),
      mIsActive(false) {}

QsASPlugInObject::~QsASPlugInObject() = default;

void QsASPlugInObject::Activate() {
    mIsActive = true;
}

void QsASPlugInObject::Deactivate() {
    mIsActive = false;
}

// Scope and element count only here; the operations below look at the selector alone. An unknown
// selector gives false, where the others throw.
bool QsASPlugInObject::HasProperty(AudioObjectID, pid_t, const AudioObjectPropertyAddress& address) const {
    return isBaseSelector(address.mSelector) && address.mScope == kAudioObjectPropertyScopeGlobal &&
           address.mElement == kAudioObjectPropertyElementMain;
}

bool QsASPlugInObject::IsPropertySettable(AudioObjectID, pid_t,
                                          const AudioObjectPropertyAddress& address) const {
    // Throwing keeps an unknown property apart from a known one that is read-only.
    if (!isBaseSelector(address.mSelector)) fail(kAudioHardwareUnknownPropertyError);
    return false;
}

// The sizes match what GetPropertyData writes: 4 bytes for a class or owner, 0 for owned objects,
// of which the base class keeps no list.
UInt32 QsASPlugInObject::GetPropertyDataSize(AudioObjectID, pid_t, const AudioObjectPropertyAddress& address,
                                             UInt32, const void*) const {
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
            return sizeof(UInt32);
        case kAudioObjectPropertyOwnedObjects:
            return 0;
        default:
            fail(kAudioHardwareUnknownPropertyError);
    }
}

void QsASPlugInObject::GetPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress& address,
                                       UInt32, const void*, UInt32 dataSize, UInt32& outDataSize,
                                       void* outData) const {
    UInt32 value;
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            // Checked before anything is written: 3 bytes end in a size error with outData and
            // outDataSize untouched, while 16 bytes are accepted and 4 of them used.
            if (dataSize < sizeof(UInt32)) {
                syslog(LOG_NOTICE,
                       "QsASPlugInObject::GetPropertyData: not enough space for the return value of "
                       "kAudioObjectPropertyBaseClass");
                fail(kAudioHardwareBadPropertySizeError);
            }
            value = mBaseClassID;
            break;
        case kAudioObjectPropertyClass:
            if (dataSize < sizeof(UInt32)) {
                syslog(LOG_NOTICE,
                       "QsASPlugInObject::GetPropertyData: not enough space for the return value of "
                       "kAudioObjectPropertyClass");
                fail(kAudioHardwareBadPropertySizeError);
            }
            value = mClassID;
            break;
        case kAudioObjectPropertyOwner:
            if (dataSize < sizeof(UInt32)) {
                syslog(LOG_NOTICE,
                       "QsASPlugInObject::GetPropertyData: not enough space for the return value of "
                       "kAudioObjectPropertyOwner");
                fail(kAudioHardwareBadPropertySizeError);
            }
            value = mOwnerObjectID;
            break;
        case kAudioObjectPropertyOwnedObjects:
            // An empty list fits any buffer, so there is no space check and outData is left alone.
            outDataSize = 0;
            return;
        default:
            fail(kAudioHardwareUnknownPropertyError);
    }
    *static_cast<UInt32*>(outData) = value;
    outDataSize = sizeof(UInt32);
}

void QsASPlugInObject::SetPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress&, UInt32,
                                       const void*, UInt32, const void*) {
    // Throws for every address, the four base selectors included. A derived class with settable
    // properties must handle them before it passes a call on.
    fail(kAudioHardwareUnknownPropertyError);
}

// --- QsASPlugInObjectMap

bool QsASPlugInObjectMap::ObjectInfo::operator==(AudioObjectID objectID) const {
    // Lets std::find search the entries by ID. An object can carry several IDs, so the cost of a
    // look-up grows with all the IDs registered.
    return std::find(mObjectIDs.begin(), mObjectIDs.end(), objectID) != mObjectIDs.end();
}

// Counting from 32 leaves the low IDs to fixed ones such as kAudioObjectPlugInObject, which the
// plug-in maps without asking GetNextObjectID.
QsASPlugInObjectMap::QsASPlugInObjectMap() : mMutex("QsASPlugInObjectMap Mutex"), mNextObjectID(32) {
    mObjectInfoList.reserve(256);
}

namespace {
std::once_flag gMapOnce;
QsASPlugInObjectMap* gMap = nullptr;  // lives until the process ends
}  // namespace

// The once flag is spent even when the allocation fails, and stays spent after ProcessEnded, so
// this then returns null and never builds a second registry.
QsASPlugInObjectMap* QsASPlugInObjectMap::Instance() {
    std::call_once(gMapOnce, [] {
        gMap = new (std::nothrow) QsASPlugInObjectMap;
        if (!gMap)
            syslog(LOG_NOTICE, "QsASPlugInObjectMap::StaticInitializer: failed to create the object map");
    });
    return gMap;
}

void QsASPlugInObjectMap::ProcessEnded() {
    // Read directly, not through Instance, so a registry that was never needed is not built just
    // to be torn down.
    QsASPlugInObjectMap* map = gMap;
    if (!map) return;
    std::vector<ObjectInfo> left;
    {
        CAMutex::Locker locker(map->mMutex);
        // Swapped out here and deleted once the mutex is free. A destructor that calls back into
        // the registry finds it empty, so its ReleaseObject returns 0 and queues no second
        // deletion.
        left.swap(map->mObjectInfoList);
    }
    for (const ObjectInfo& info : left) delete info.mObject;
    gMap = nullptr;
    delete map;
}

AudioObjectID QsASPlugInObjectMap::GetNextObjectID() {
    QsASPlugInObjectMap* map = Instance();
    if (!map) return kAudioObjectUnknown;
    CAMutex::Locker locker(map->mMutex);
    return map->mNextObjectID++;
}

bool QsASPlugInObjectMap::MapObject(AudioObjectID objectID, QsASPlugInObject* object) {
    if (objectID == kAudioObjectUnknown || !object) return false;
    QsASPlugInObjectMap* map = Instance();
    if (!map) return false;
    CAMutex::Locker locker(map->mMutex);
    auto& list = map->mObjectInfoList;
    // An ID in use is refused even when it already names this same object.
    auto holder = std::find(list.begin(), list.end(), objectID);
    if (holder != list.end()) {
        syslog(
            LOG_NOTICE,
            "HALB_ObjectMap::_MapObject: %d cannot be mapped to object %p because it is already mapped to %p",
            int(objectID), static_cast<void*>(object), static_cast<void*>(holder->mObject));
        return false;
    }
    // A further ID for a known object leaves the count alone. A new object starts at 1: the
    // registry's own reference, which somebody has to give back with ReleaseObject.
    auto entry = std::find(list.begin(), list.end(), static_cast<const QsASPlugInObject*>(object));
    if (entry != list.end())
        entry->mObjectIDs.push_back(objectID);
    else
        list.push_back(ObjectInfo{object, 1, {objectID}});
    return true;
}

void QsASPlugInObjectMap::UnmapObject(AudioObjectID objectID, QsASPlugInObject* object) {
    if (objectID == kAudioObjectUnknown || !object) return;
    QsASPlugInObjectMap* map = Instance();
    if (!map) return;
    bool destroy = false;
    {
        CAMutex::Locker locker(map->mMutex);
        auto& list = map->mObjectInfoList;
        auto entry = std::find(list.begin(), list.end(), objectID);
        if (entry == list.end() || entry->mObject != object) return;
        auto& ids = entry->mObjectIDs;
        ids.erase(std::find(ids.begin(), ids.end(), objectID));
        // The count is not consulted. References still out do not keep the entry, and their later
        // ReleaseObject calls find none and return 0.
        if (ids.empty()) {
            list.erase(entry);
            destroy = true;
        }
    }
    if (destroy) CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [object] { DestroyObject(object); });
}

QsASPlugInObject* QsASPlugInObjectMap::CopyObjectByObjectID(AudioObjectID objectID) {
    if (objectID == kAudioObjectUnknown) return nullptr;
    QsASPlugInObjectMap* map = Instance();
    if (!map) return nullptr;
    CAMutex::Locker locker(map->mMutex);
    auto& list = map->mObjectInfoList;
    auto entry = std::find(list.begin(), list.end(), objectID);
    if (entry == list.end()) return nullptr;
    // Refusing at the maximum keeps the count from wrapping round to 0 and losing track of its
    // holders.
    if (entry->mRefCount == ~UInt64(0)) {
        syslog(LOG_NOTICE,
               "QsASPlugInObjectMap::_CopyObjectByObjectID: not copying because the reference count is at "
               "maximum");
        return nullptr;
    }
    // Found and counted under one lock, so no release on another thread can drop the last
    // reference between the two steps.
    ++entry->mRefCount;
    return entry->mObject;
}

// Returns 0 when the object has no entry and nothing was retained. At the maximum the count comes
// back unchanged, so a nonzero result does not prove that a reference was added.
UInt64 QsASPlugInObjectMap::RetainObject(QsASPlugInObject* object) {
    if (!object) return 0;
    QsASPlugInObjectMap* map = Instance();
    if (!map) return 0;
    CAMutex::Locker locker(map->mMutex);
    auto& list = map->mObjectInfoList;
    auto entry = std::find(list.begin(), list.end(), static_cast<const QsASPlugInObject*>(object));
    if (entry == list.end()) return 0;
    if (entry->mRefCount == ~UInt64(0))
        syslog(LOG_NOTICE,
               "QsASPlugInObjectMap::_RetainObject: not retaining because the reference count is at maximum");
    else
        ++entry->mRefCount;
    return entry->mRefCount;
}

UInt64 QsASPlugInObjectMap::ReleaseObject(QsASPlugInObject* object) {
    if (!object) return 0;
    QsASPlugInObjectMap* map = Instance();
    if (!map) return 0;
    UInt64 left;
    {
        CAMutex::Locker locker(map->mMutex);
        auto& list = map->mObjectInfoList;
        auto entry = std::find(list.begin(), list.end(), static_cast<const QsASPlugInObject*>(object));
        if (entry == list.end()) return 0;
        if (entry->mRefCount == 0) {
            syslog(
                LOG_NOTICE,
                "QsASPlugInObjectMap::_ReleaseObject: not releasing because the reference count is already "
                "at 0");
            return 0;
        }
        // At 0 the entry goes before the mutex is freed, so no look-up can revive the object. With
        // the registry's reference and one look-up out, two releases take the count through 1 to
        // 0, and only the second queues the destruction.
        left = --entry->mRefCount;
        if (left == 0) list.erase(entry);
    }
    if (left == 0)
        CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [object] { DestroyObject(object); });
    return left;
}

void QsASPlugInObjectMap::Dump() {
    QsASPlugInObjectMap* map = Instance();
    if (!map) return;
    // Held for the whole listing, so the lines show one moment, while other registry calls wait.
    CAMutex::Locker locker(map->mMutex);
    syslog(LOG_NOTICE, "HALB_ObjectMap::_Dump:");
    if (map->mObjectInfoList.empty()) {
        syslog(LOG_NOTICE, "  No Objects");
        return;
    }
    for (const ObjectInfo& info : map->mObjectInfoList) {
        const FourCC classID(info.mObject->GetClassID());
        const FourCC baseClassID(info.mObject->GetBaseClassID());
        const long long refs = static_cast<long long>(info.mRefCount);
        if (info.mObjectIDs.size() == 1) {
            syslog(LOG_NOTICE, "  Object: %p | Class: '%s' | Base Class: '%s' | Ref: %4lld | ID: %d",
                   static_cast<void*>(info.mObject), classID.text, baseClassID.text, refs,
                   int(info.mObjectIDs[0]));
        } else {
            syslog(LOG_NOTICE, "  Object: %p | Class: '%s' | Base Class: '%s' | Ref: %4lld | Number IDs: %d",
                   static_cast<void*>(info.mObject), classID.text, baseClassID.text, refs,
                   int(info.mObjectIDs.size()));
            for (size_t i = 0; i < info.mObjectIDs.size(); ++i)
                syslog(LOG_NOTICE, "    ID %3d: %d", int(i), int(info.mObjectIDs[i]));
        }
    }
}

// The virtual destructor makes this run the derived class's cleanup.
void QsASPlugInObjectMap::DestroyObject(QsASPlugInObject* object) {
    delete object;
}

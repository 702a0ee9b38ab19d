// The base of every object the Audio Server host addresses by ID, and the
// process-wide registry from IDs to objects.
//
// Every lookup by ID adds a reference that the caller gives back through a
// QsASPlugInObjectReleaser; an object whose count reaches 0, or whose last ID
// is unmapped, is destroyed later on the global serial queue, never inside
// the call that let it go. The registry's mutex is held only inside one
// registry operation, and nothing calls out of the registry while it is
// held. Any thread, the host's real-time IO thread included.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <CAMutex.h>

#include <cstdint>
#include <sys/types.h>
#include <vector>

class QsASPlugInObject {
  public:
    QsASPlugInObject(AudioObjectID objectID, AudioClassID classID, AudioClassID baseClassID,
                     AudioObjectID ownerObjectID);
    virtual void Activate();
    virtual void Deactivate();
    virtual ~QsASPlugInObject();

    // The property operations take the ID the host asked about, so one object
    // can answer for several IDs. Failures throw CAException.
    virtual bool HasProperty(AudioObjectID objectID, pid_t clientPID,
                             const AudioObjectPropertyAddress& address) const;
    virtual bool IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                                    const AudioObjectPropertyAddress& address) const;
    virtual UInt32 GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                       const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                       const void* qualifierData) const;
    virtual void GetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                 const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                 const void* qualifierData, UInt32 dataSize, UInt32& outDataSize,
                                 void* outData) const;
    virtual void SetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                 const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                 const void* qualifierData, UInt32 dataSize, const void* data);

    AudioObjectID GetObjectID() const { return mObjectID; }
    // The ID widened to a pointer: the reference constant of IOKit notifications.
    void* GetObjectIDAsPtr() const { return reinterpret_cast<void*>(uintptr_t(mObjectID)); }
    AudioClassID GetClassID() const { return mClassID; }
    AudioClassID GetBaseClassID() const { return mBaseClassID; }
    AudioObjectID GetOwnerObjectID() const { return mOwnerObjectID; }
    bool IsActive() const { return mIsActive; }

    QsASPlugInObject(const QsASPlugInObject&) = delete;
    QsASPlugInObject& operator=(const QsASPlugInObject&) = delete;

  protected:
    AudioObjectID mObjectID;
    AudioClassID mClassID;
    AudioClassID mBaseClassID;
    AudioObjectID mOwnerObjectID;
    bool mIsActive;  // set and cleared by the owner's thread
};

class QsASPlugInObjectMap {
  public:
    struct ObjectInfo {
        QsASPlugInObject* mObject;
        UInt64 mRefCount;
        std::vector<AudioObjectID> mObjectIDs;
        bool operator==(const QsASPlugInObject* object) const { return mObject == object; }
        bool operator==(AudioObjectID objectID) const;
    };

    // Hands out the next free ID (32 first); IDs are never reused.
    static AudioObjectID GetNextObjectID();
    // The ID names the object from now on; false for ID 0, a null object or
    // an ID that names an object already.
    static bool MapObject(AudioObjectID objectID, QsASPlugInObject* object);
    // Removes the ID from the object's entry; the last ID unmapped ends the
    // object (later, on the global serial queue).
    static void UnmapObject(AudioObjectID objectID, QsASPlugInObject* object);
    // The object with one more reference, or null.
    static QsASPlugInObject* CopyObjectByObjectID(AudioObjectID objectID);
    // The same for an object of class T (T::kClassID); another class counts as
    // not found and keeps no reference.
    template <class T>
    static T* CopyObjectOfClassByObjectID(AudioObjectID objectID) {
        QsASPlugInObject* object = CopyObjectByObjectID(objectID);
        if (object && object->GetClassID() != T::kClassID) {
            ReleaseObject(object);
            object = nullptr;
        }
        return static_cast<T*>(object);
    }
    static UInt64 RetainObject(QsASPlugInObject* object);
    // One reference less; at 0 the object is destroyed later. The count left.
    static UInt64 ReleaseObject(QsASPlugInObject* object);
    // The whole registry to the system log.
    static void Dump();
    static void DestroyObject(QsASPlugInObject* object);
    // The process ends and its copy of the plug-in is unloaded: every object
    // still registered goes, and the registry with them. Nothing of the
    // process may run plug-in code any more.
    static void ProcessEnded();

  private:
    QsASPlugInObjectMap();
    static QsASPlugInObjectMap* Instance();

    CAMutex mMutex;
    AudioObjectID mNextObjectID;
    std::vector<ObjectInfo> mObjectInfoList;
};

// Holds one reference that came out of the registry and gives it back when
// the scope ends, also when it ends by an exception.
template <class T>
class QsASPlugInObjectReleaser {
  public:
    explicit QsASPlugInObjectReleaser(T* object) : mObject(object) {}
    ~QsASPlugInObjectReleaser() {
        if (mObject) QsASPlugInObjectMap::ReleaseObject(mObject);
    }
    QsASPlugInObjectReleaser(const QsASPlugInObjectReleaser&) = delete;
    QsASPlugInObjectReleaser& operator=(const QsASPlugInObjectReleaser&) = delete;

    bool IsValid() const { return mObject != nullptr; }
    T* operator->() const { return mObject; }
    operator T*() const { return mObject; }
    T* GetObject() const { return mObject; }

  private:
    T* mObject;
};

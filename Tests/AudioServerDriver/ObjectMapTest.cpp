// The object registry and the base object's properties, in one simulated
// process: IDs from 32, mapping refused twice, references counted, and
// destruction only later on the global serial queue.
#include <gmock/gmock.h>

#include <CAException.h>
#include <QsASPlugInObject.h>
#include <sim/Dispatch.h>

#include "ProcessFixture.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Raises the caller's flag in its destructor, so a test can tell whether and when the registry
// destroyed the object; with a null pointer the destructor reports nothing. The class ID can be
// replaced for a test that has to tell two objects apart.
class TestObject : public QsASPlugInObject {
  public:
    static constexpr AudioClassID kClassID = 'tobj';
    TestObject(AudioObjectID id, bool* destroyed, AudioClassID classID = kClassID)
        : QsASPlugInObject(id, classID, kAudioObjectClassID, kAudioObjectPlugInObject),
          m_destroyed(destroyed) {}
    ~TestObject() override {
        if (m_destroyed) *m_destroyed = true;
    }

  private:
    bool* m_destroyed;
};

class OtherObject : public QsASPlugInObject {
  public:
    static constexpr AudioClassID kClassID = 'othr';
};

// The registry is static, so entries outlast a test. Mappings made through map() are recorded and
// undone in TearDown; a test that unmaps directly has to call forget() too, otherwise TearDown
// would unmap again with a pointer whose object may be gone.
class ObjectMap : public ProcessFixture {
  protected:
    void TearDown() override {
        // Unmapping an object's last ID only queues its destruction, so the queues are drained
        // before the base fixture goes down.
        for (auto& [id, object] : m_mapped) QsASPlugInObjectMap::UnmapObject(id, object);
        drain();
        ProcessFixture::TearDown();
    }
    // An ID nobody else uses in this process.
    static AudioObjectID freshID() { return QsASPlugInObjectMap::GetNextObjectID(); }
    bool map(AudioObjectID id, QsASPlugInObject* object) {
        const bool mapped = QsASPlugInObjectMap::MapObject(id, object);
        if (mapped) m_mapped.emplace_back(id, object);
        return mapped;
    }
    void forget(AudioObjectID id) {
        std::erase_if(m_mapped, [id](const auto& m) { return m.first == id; });
    }
    void drain() { ASSERT_TRUE(sim::waitForQueuesIdle(task)); }
    // The registry's count: one more reference and back.
    static UInt64 count(QsASPlugInObject* object) {
        // RetainObject returns the count after the increment: an object held once gives 2, and the
        // result is 1. The object must be registered; for an unknown one RetainObject returns 0
        // and the subtraction would wrap around.
        const UInt64 n = QsASPlugInObjectMap::RetainObject(object);
        QsASPlugInObjectMap::ReleaseObject(object);
        return n - 1;
    }

    std::vector<std::pair<AudioObjectID, QsASPlugInObject*>> m_mapped;
};

TEST_F(ObjectMap, IDsStartAt32AndAreNeverReused) {
    const AudioObjectID first = QsASPlugInObjectMap::GetNextObjectID();
    EXPECT_GE(first, 32u);
    EXPECT_EQ(QsASPlugInObjectMap::GetNextObjectID(), first + 1);
}

TEST_F(ObjectMap, AnIDNamesOneObjectAndAnObjectMayHaveSeveral) {
    bool aGone = false, bGone = false;
    // The ID given to the constructor is not entered in the registry by that alone; `a` gets its
    // entries below under 5 and 6, `b` gets none.
    auto* a = new TestObject(freshID(), &aGone);
    auto* b = new TestObject(freshID(), &bGone);
    // IDs below 32 are never handed out: 5 and 6 are free.
    const AudioObjectID five = 5, six = 6;
    EXPECT_TRUE(map(five, a));
    EXPECT_FALSE(map(five, b));
    EXPECT_THAT(lines(), Contains(HasSubstr("cannot be mapped to object")));
    EXPECT_FALSE(map(five, a)) << "the same object again is refused too";
    {
        // The lookup adds a reference, which the releaser gives back at the end of the scope;
        // without that the count below would be 2.
        QsASPlugInObjectReleaser<QsASPlugInObject> named(QsASPlugInObjectMap::CopyObjectByObjectID(five));
        EXPECT_EQ(named.GetObject(), a);
    }
    EXPECT_TRUE(map(six, a));
    EXPECT_EQ(count(a), 1u) << "a second ID does not add a reference";

    EXPECT_FALSE(QsASPlugInObjectMap::MapObject(0, a));
    EXPECT_FALSE(QsASPlugInObjectMap::MapObject(7, nullptr));
    EXPECT_EQ(QsASPlugInObjectMap::CopyObjectByObjectID(0), nullptr);

    // One of two IDs goes: the object stays under the other.
    QsASPlugInObjectMap::UnmapObject(five, a);
    forget(five);
    // Drained before the check, so that a destruction queued too early would have run and set the
    // flag.
    drain();
    EXPECT_FALSE(aGone);
    EXPECT_EQ(QsASPlugInObjectMap::CopyObjectByObjectID(five), nullptr);
    // The last one goes: destroyed, but only on the global serial queue.
    QsASPlugInObjectMap::UnmapObject(six, a);
    forget(six);
    drain();
    EXPECT_TRUE(aGone);
    EXPECT_EQ(QsASPlugInObjectMap::CopyObjectByObjectID(six), nullptr);
    // The one attempt to map `b` was refused, so the registry holds no reference to it and the
    // test deletes it itself.
    delete b;
    EXPECT_TRUE(bGone);
}

TEST_F(ObjectMap, UnmappingAnotherObjectsIDChangesNothing) {
    bool aGone = false;
    auto* a = new TestObject(freshID(), &aGone);
    TestObject b(freshID(), nullptr);
    const AudioObjectID id = freshID();
    ASSERT_TRUE(map(id, a));
    // First the right ID with the wrong object, then the right object with an ID that was never
    // mapped: an entry goes only if both match.
    QsASPlugInObjectMap::UnmapObject(id, &b);
    QsASPlugInObjectMap::UnmapObject(freshID(), a);
    drain();
    EXPECT_FALSE(aGone);
    QsASPlugInObjectReleaser<QsASPlugInObject> still(QsASPlugInObjectMap::CopyObjectByObjectID(id));
    EXPECT_EQ(still.GetObject(), a);
}

TEST_F(ObjectMap, TheLastReleaseDestroysLaterAndEveryIDGoes) {
    bool gone = false;
    auto* a = new TestObject(freshID(), &gone);
    const AudioObjectID one = freshID(), two = freshID();
    // Mapped without map(), because the test releases the last reference itself and TearDown must
    // not unmap a destroyed object.
    ASSERT_TRUE(QsASPlugInObjectMap::MapObject(one, a));
    ASSERT_TRUE(QsASPlugInObjectMap::MapObject(two, a));
    QsASPlugInObject* x = QsASPlugInObjectMap::CopyObjectByObjectID(one);
    QsASPlugInObject* y = QsASPlugInObjectMap::CopyObjectByObjectID(two);
    // One reference from the mapping, however many IDs, plus one for each of the two lookups makes
    // 3; the releases then count 2, 1, 0.
    EXPECT_EQ(count(a), 3u);
    EXPECT_EQ(QsASPlugInObjectMap::ReleaseObject(x), 2u);
    EXPECT_EQ(QsASPlugInObjectMap::ReleaseObject(y), 1u);
    EXPECT_EQ(QsASPlugInObjectMap::ReleaseObject(a), 0u) << "the owner's reference";
    EXPECT_FALSE(gone) << "never inside the call that let it go";
    drain();
    EXPECT_TRUE(gone);
    EXPECT_EQ(QsASPlugInObjectMap::CopyObjectByObjectID(one), nullptr);
    EXPECT_EQ(QsASPlugInObjectMap::CopyObjectByObjectID(two), nullptr);
    TestObject unknown(freshID(), nullptr);
    EXPECT_EQ(QsASPlugInObjectMap::RetainObject(&unknown), 0u);
    EXPECT_EQ(QsASPlugInObjectMap::ReleaseObject(&unknown), 0u);
    EXPECT_EQ(QsASPlugInObjectMap::ReleaseObject(nullptr), 0u);
}

TEST_F(ObjectMap, ALookupOfAnotherClassKeepsNoReference) {
    auto* a = new TestObject(freshID(), nullptr);
    const AudioObjectID id = freshID();
    ASSERT_TRUE(map(id, a));
    // A mismatch returns null and must leave no reference behind, hence the count of 1; the
    // matching lookup below keeps its reference and makes it 2.
    EXPECT_EQ(QsASPlugInObjectMap::CopyObjectOfClassByObjectID<OtherObject>(id), nullptr);
    EXPECT_EQ(count(a), 1u);
    TestObject* same = QsASPlugInObjectMap::CopyObjectOfClassByObjectID<TestObject>(id);
    EXPECT_EQ(same, a);
    EXPECT_EQ(count(a), 2u);
    QsASPlugInObjectMap::ReleaseObject(same);
}

TEST_F(ObjectMap, DumpListsEveryEntry) {
    auto* a = new TestObject(freshID(), nullptr);
    auto* b = new TestObject(freshID(), nullptr, 'adev');
    const AudioObjectID one = freshID(), two = freshID(), three = freshID();
    ASSERT_TRUE(map(one, a));
    ASSERT_TRUE(map(two, b));
    ASSERT_TRUE(map(three, b));
    clearLines();
    QsASPlugInObjectMap::Dump();
    const std::vector<std::string> dump = lines();
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(dump[0], "HALB_ObjectMap::_Dump:");
    EXPECT_THAT(dump, Contains(HasSubstr("| Class: 'tobj' | Base Class: 'aobj' | Ref:    1 | ID: " +
                                         std::to_string(one))));
    EXPECT_THAT(dump,
                Contains(HasSubstr("| Class: 'adev' | Base Class: 'aobj' | Ref:    1 | Number IDs: 2")));
    // The IDs of an object with several are listed on lines of their own; `three`, the second ID
    // given to `b`, stands at index 1.
    EXPECT_THAT(dump, Contains("    ID   1: " + std::to_string(three)));
}

// --- the base object's properties

struct BaseCase {
    AudioObjectPropertySelector selector;
    UInt32 size;
    UInt32 value;
};

class BaseProperties : public ProcessFixture {
  protected:
    TestObject object{40, nullptr};
    static AudioObjectPropertyAddress at(
        AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
        AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
        return {selector, scope, element};
    }
    // Turns a thrown CAException into its status and a normal return into 0, so a call that should
    // fail but does not is caught by the comparison. Other exceptions pass through.
    static OSStatus statusOf(const std::function<void()>& f) {
        try {
            f();
            return 0;
        } catch (const CAException& e) {
            return e.GetError();
        }
    }
};

TEST_F(BaseProperties, TheFourSelectorsInTheGlobalScope) {
    const BaseCase cases[] = {
        {kAudioObjectPropertyBaseClass, 4, kAudioObjectClassID},
        {kAudioObjectPropertyClass, 4, TestObject::kClassID},
        {kAudioObjectPropertyOwner, 4, kAudioObjectPlugInObject},
        {kAudioObjectPropertyOwnedObjects, 0, 0},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_TRUE(object.HasProperty(40, pid, at(c.selector)));
        EXPECT_FALSE(object.HasProperty(40, pid, at(c.selector, kAudioObjectPropertyScopeInput)));
        EXPECT_FALSE(object.HasProperty(40, pid, at(c.selector, kAudioObjectPropertyScopeGlobal, 1)));
        EXPECT_FALSE(object.IsPropertySettable(40, pid, at(c.selector)));
        EXPECT_EQ(object.GetPropertyDataSize(40, pid, at(c.selector), 0, nullptr), c.size);
        // Starting values that are none of the expected answers: the size must be overwritten even
        // when the list is empty and the answer is 0.
        UInt32 value = 0xDEADBEEF, size = 99;
        object.GetPropertyData(40, pid, at(c.selector), 0, nullptr, 4, size, &value);
        EXPECT_EQ(size, c.size);
        if (c.size) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST_F(BaseProperties, AShortBufferAndUnknownSelectorsFail) {
    UInt32 value = 0, size = 0;
    EXPECT_EQ(statusOf([&] { object.GetPropertyData(40, pid, at('clas'), 0, nullptr, 3, size, &value); }),
              OSStatus(kAudioHardwareBadPropertySizeError));
    EXPECT_THAT(lines(),
                Contains("QsASPlugInObject::GetPropertyData: not enough space for the return value of "
                         "kAudioObjectPropertyClass"));
    // HasProperty answers false for an unknown selector, while the other calls throw.
    EXPECT_FALSE(object.HasProperty(40, pid, at('lnam')));
    const OSStatus unknown = OSStatus(kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(statusOf([&] { object.IsPropertySettable(40, pid, at('lnam')); }), unknown);
    EXPECT_EQ(statusOf([&] { object.GetPropertyDataSize(40, pid, at('lnam'), 0, nullptr); }), unknown);
    EXPECT_EQ(statusOf([&] { object.GetPropertyData(40, pid, at('lnam'), 0, nullptr, 4, size, &value); }),
              unknown);
    // 'clas' is a known selector, but it cannot be set, so writing it fails with the same status
    // as an unknown one.
    EXPECT_EQ(statusOf([&] { object.SetPropertyData(40, pid, at('clas'), 0, nullptr, 4, &value); }), unknown);
}

TEST_F(BaseProperties, ActivationSetsAndClearsTheFlag) {
    EXPECT_FALSE(object.IsActive());
    object.Activate();
    EXPECT_TRUE(object.IsActive());
    object.Deactivate();
    EXPECT_FALSE(object.IsActive());
    // The pointer is the number 40 itself, not an address, and must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object.GetObjectIDAsPtr()), 40u);
}

}  // namespace

/*
 * Checks reference counting, run-time class information, the retaining containers and the atomic
 * operations. Base counts how often its objects are freed, and Derived adds a second level to the
 * class chain for the casts and instance counts. A new object starts with one reference that its
 * creator must release. Two tests compare sim::liveOSObjects() before and after, so an unbalanced
 * retain or release shows up as a difference.
 */
#include <gtest/gtest.h>

#include <libkern/OSAtomic.h>
#include <libkern/c++/OSContainers.h>
#include <sim/KernelAlloc.h>

namespace {

class Base : public OSObject {
    OSDeclareDefaultStructors(Base);

  public:
    static int freed;

  protected:
    // Runs on the last release. The call to OSObject::free comes last because the object is gone
    // after it.
    void free() override {
        ++freed;
        OSObject::free();
    }
};
int Base::freed = 0;
OSDefineMetaClassAndStructors(Base, OSObject)

    class Derived : public Base {
    OSDeclareDefaultStructors(Derived);
};
OSDefineMetaClassAndStructors(Derived, Base)

    TEST(OSObject, LastReleaseFreesAndTheCensusBalances) {
    int live = sim::liveOSObjects();
    Base::freed = 0;
    Derived* d = new Derived;
    EXPECT_EQ(d->getRetainCount(), 1);
    EXPECT_EQ(Derived::gMetaClass.getInstanceCount(), 1u);
    EXPECT_EQ(Base::gMetaClass.getInstanceCount(), 1u);  // a Derived is a Base too
    // The count goes 1, 2, 1, so nothing is freed yet; the release after the check takes it to 0.
    d->retain();
    d->release();
    EXPECT_EQ(Base::freed, 0);
    d->release();
    EXPECT_EQ(Base::freed, 1);
    EXPECT_EQ(Derived::gMetaClass.getInstanceCount(), 0u);
    EXPECT_EQ(sim::liveOSObjects(), live);
}

TEST(OSObject, DynamicCastWalksTheClassChain) {
    Derived* d = new Derived;
    Base* b = new Base;
    EXPECT_EQ(OSDynamicCast(Base, d), d);
    EXPECT_EQ(OSDynamicCast(OSObject, d), d);
    // Casts go by the real class of the object: a Derived passes as a Base, but a plain Base does
    // not pass as a Derived. A null pointer casts to null.
    EXPECT_EQ(OSDynamicCast(Derived, b), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, d), nullptr);
    EXPECT_EQ(OSDynamicCast(Base, (OSObject*)nullptr), nullptr);
    EXPECT_TRUE(d->metaCast("Base"));
    EXPECT_FALSE(b->metaCast("Derived"));
    d->release();
    b->release();
}

TEST(OSObject, ClassesAreFoundAndMadeByName) {
    OSObject* o = OSMetaClass::allocClassWithName("Derived");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->getMetaClass()->getClassName(), "Derived");
    o->release();
    // An unknown name and a class that cannot be instantiated both give null, so callers have to
    // check the result.
    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("OSCollection"), nullptr);  // abstract
}

TEST(OSContainers, CollectionsRetainWhatTheyHoldAndReleaseItAtTheEnd) {
    int live = sim::liveOSObjects();
    OSString* s = OSString::withCString("value");
    OSNumber* n = OSNumber::withNumber(0x1FFull, 8);
    EXPECT_EQ(n->unsigned32BitValue(), 0xFFu);  // kept to its width
    OSDictionary* d = OSDictionary::withCapacity(1);
    // Capacities are only starting sizes: the dictionary made for one entry takes two, and the
    // array made for none takes one.
    OSArray* a = OSArray::withCapacity(0);
    EXPECT_TRUE(d->setObject("s", s));
    EXPECT_TRUE(d->setObject("n", n));
    EXPECT_TRUE(d->setObject("s", n));  // replaces
    EXPECT_TRUE(a->setObject(s));
    EXPECT_FALSE(a->setObject(nullptr));
    EXPECT_EQ(d->getCount(), 2u);
    EXPECT_EQ(d->getObject("s"), n);
    // n is held by its creator and under both keys, which makes 3. s lost its dictionary reference
    // when it was replaced, leaving the creator and the array.
    EXPECT_EQ(n->getRetainCount(), 3);
    EXPECT_EQ(s->getRetainCount(), 2);
    d->removeObject("n");
    EXPECT_EQ(n->getRetainCount(), 2);

    OSCollectionIterator* it = OSCollectionIterator::withCollection(d);
    // Iterating a dictionary yields its keys, not its values; only "s" is left after the removal.
    OSString* key = OSDynamicCast(OSString, it->getNextObject());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->isEqualTo("s"));
    EXPECT_EQ(it->getNextObject(), nullptr);
    it->release();

    OSData* data = OSData::withBytes("ab", 2);
    data->appendBytes("cd", 2);
    EXPECT_TRUE(data->isEqualTo("abcd", 4));
    // Two bytes from offset 3 would end at 5, past the 4 bytes held, so the whole request is
    // refused.
    EXPECT_EQ(data->getBytesNoCopy(3, 2), nullptr);

    // s and n survive their own release here, since a and d still hold them; they go when those
    // containers are freed.
    for (OSObject* o : {(OSObject*)s, (OSObject*)n, (OSObject*)d, (OSObject*)a, (OSObject*)data})
        o->release();
    EXPECT_EQ(sim::liveOSObjects(), live);
}

TEST(OSContainers, SymbolsAreInterned) {
    const OSSymbol* a = OSSymbol::withCString("IOUSB");
    const OSSymbol* b = OSSymbol::withCString("IOUSB");
    // Equal text gives the same object, so symbols can be compared by pointer. Each call still
    // adds a reference, hence two releases.
    EXPECT_EQ(a, b);
    a->release();
    b->release();
    EXPECT_TRUE(kOSBooleanTrue->isTrue());
    EXPECT_EQ(OSBoolean::withBoolean(false), kOSBooleanFalse);
}

TEST(OSAtomic, OperationsReturnTheValueBefore) {
    volatile SInt32 v = 5;
    // v goes 5, 8, 7, 8, and the calls return 5, 8 and 7.
    EXPECT_EQ(OSAddAtomic(3, &v), 5);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(OSDecrementAtomic(&v), 8);
    EXPECT_EQ(OSIncrementAtomic(&v), 7);
    volatile UInt32 bits = 1;
    EXPECT_EQ(OSBitOrAtomic(6, &bits), 1u);
    EXPECT_TRUE(OSCompareAndSwap(7, 9, &bits));
    // bits is 1 | 6 = 7, then 9 after the first swap. The second swap still expects 7, so it fails
    // and writes nothing.
    EXPECT_FALSE(OSCompareAndSwap(7, 1, &bits));
    EXPECT_EQ(bits, 9u);
}

}  // namespace

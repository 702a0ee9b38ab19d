// The kernel's class model: every OSObject class has one meta-class object
// that knows its name, its super class and its live instances. Kernel code has
// no RTTI; OSDynamicCast walks the meta-class chain instead.
#pragma once

#include <libkern/OSTypes.h>

class OSObject;

// The address of this object is the identity of the class: OSTypeID yields &type::gMetaClass. A
// copy would be a second identity for the same class, hence the deleted copy operations.
class OSMetaClass {
  public:
    typedef OSObject* (*Allocator)();

    OSMetaClass(const char* className, const OSMetaClass* superClass, unsigned int classSize,
                Allocator alloc);
    ~OSMetaClass();
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return m_name; }
    const OSMetaClass* getSuperClass() const { return m_super; }
    unsigned int getClassSize() const { return m_size; }
    unsigned int getInstanceCount() const;
    bool isSubclassOf(const OSMetaClass* other) const;
    // Null for a class defined with the abstract macro, which passes no allocator, and also when
    // the allocator itself gets no memory.
    OSObject* alloc() const { return m_alloc ? m_alloc() : nullptr; }

    // Called by the constructor that the macros generate at each level, so creating one OSArray
    // reports to the meta-classes of both OSArray and OSCollection.
    void instanceConstructed() const;
    void instanceDestructed() const;

    static const OSMetaClass* getMetaClassWithName(const char* name);
    static OSObject* allocClassWithName(const char* name);
    static OSObject* safeMetaCast(const OSObject* object, const OSMetaClass* toType);
    static bool checkMetaCastWithName(const char* name, const OSObject* object);

  private:
    const char* m_name;
    const OSMetaClass* m_super;
    unsigned int m_size;
    Allocator m_alloc;
    // Mutable because the meta-class objects are const and the two instance hooks are const
    // methods.
    mutable int m_instances = 0;
};

// OSTypeID names a class known at compile time; OSTypeIDInst asks an object for its actual class,
// which may be a subclass of the pointer's type.
#define OSTypeID(type) (&type::gMetaClass)
#define OSTypeIDInst(typeinst) ((typeinst)->getMetaClass())
// Gives null when the object is not of the type. No reference is taken, so the result lives only
// as long as the object passed in.
#define OSDynamicCast(type, inst) ((type*)OSMetaClass::safeMetaCast((inst), OSTypeID(type)))
#define OSCheckTypeInst(typeinst, inst) OSMetaClass::safeMetaCast((inst), OSTypeIDInst(typeinst))
#define OSTypeAlloc(type) ((type*)((type::metaClass)->alloc()))

// The expansion ends in a private section, so whatever follows it in a class body is private until
// the next access label.
#define OSDeclareCommonStructors(className)           \
  public:                                             \
    static const OSMetaClass gMetaClass;              \
    static const OSMetaClass* const metaClass;        \
    const OSMetaClass* getMetaClass() const override; \
    className();                                      \
    ~className() override;                            \
                                                      \
  private:

#define OSDeclareDefaultStructors(className) OSDeclareCommonStructors(className)
#define OSDeclareAbstractStructors(className) OSDeclareCommonStructors(className)

// Only the address of the super class's gMetaClass is taken here, so the link is right even if
// that object, in another source file, is constructed later.
#define OSDefineMetaClassAndStructorsWithAlloc(className, superclassName, allocator)                    \
    const OSMetaClass className::gMetaClass(#className, &superclassName::gMetaClass, sizeof(className), \
                                            allocator);                                                 \
    __attribute__((unused)) const OSMetaClass* const className::metaClass = &className::gMetaClass;     \
    const OSMetaClass* className::getMetaClass() const {                                                \
        return &gMetaClass;                                                                             \
    }                                                                                                   \
    className::className() {                                                                            \
        gMetaClass.instanceConstructed();                                                               \
    }                                                                                                   \
    className::~className() {                                                                           \
        gMetaClass.instanceDestructed();                                                                \
    }

// The lambda captures nothing and so converts to the plain function pointer Allocator.
#define OSDefineMetaClassAndStructors(className, superclassName)      \
    OSDefineMetaClassAndStructorsWithAlloc(className, superclassName, \
                                           []() -> OSObject* { return new className; })

#define OSDefineMetaClassAndAbstractStructors(className, superclassName) \
    OSDefineMetaClassAndStructorsWithAlloc(className, superclassName, nullptr)

// IOKit's spelling of `super`: classes typedef it in their body.

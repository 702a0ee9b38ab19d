/*
 * Implements the owner-aware mutex, the dispatch queues, the volume curve and the longer methods
 * of the CoreFoundation holders. The mutex keeps its owner's thread ID under a short internal
 * guard and parks other threads on a wait queue of the simulation. The global queue is looked up
 * by the calling process, so simulated processes don't share one. Curve conversions first settle
 * missing ranges and the ends, then interpolate in double. The holders' getters check presence and
 * type before they hand out a value.
 */
#include <CACFString.h>
#include <CADispatchQueue.h>
#include <CAMutex.h>
#include <CAVolumeCurve.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include <mach/mach.h>
#include <sim/Clock.h>
#include <sim/Explore.h>
#include <sim/Task.h>

// --- CAMutex

namespace {
unsigned long self() {
    return static_cast<unsigned long>(pthread_self());
}
}  // namespace

CAMutex::CAMutex(const char* name) : mName(name), mWaiters(new sim::WaitQueue(sim::WaitKind::Lock)) {}

CAMutex::~CAMutex() {
    delete mWaiters;
}

bool CAMutex::IsOwnedByCurrentThread() const {
    // Read without mGuard: only the current thread ever stores its own ID here, so the answer
    // can't change during the call.
    return mOwner.load() == self();
}

bool CAMutex::Lock() {
    if (IsOwnedByCurrentThread()) return false;
    // Comes before mGuard is taken, so no other thread is kept from the guard meanwhile.
    sim::yieldPoint();
    // The guard makes the test for 0 and the store of the owner one step. The loop tests again
    // after each wait, because another thread may have taken the mutex between the wake-up and
    // this thread's return.
    std::unique_lock<std::mutex> g(mGuard);
    while (mOwner.load() != 0) mWaiters->wait(&g);
    mOwner = self();
    return true;
}

void CAMutex::Unlock() {
    // A call from a thread that doesn't hold the mutex changes nothing.
    if (!IsOwnedByCurrentThread()) return;
    {
        std::lock_guard<std::mutex> g(mGuard);
        mOwner = 0;
        // One waiter is enough, since only one can become the owner; it wakes the next in its own
        // Unlock.
        mWaiters->notifyOne();
    }
    sim::yieldPoint();
}

// The result says whether the caller holds the mutex, outWasLocked whether it must unlock. Already
// the owner: true and false; free: true and true; held by another thread: false and false.
bool CAMutex::Try(bool& outWasLocked) {
    outWasLocked = false;
    if (IsOwnedByCurrentThread()) return true;
    std::lock_guard<std::mutex> g(mGuard);
    if (mOwner.load() != 0) return false;
    mOwner = self();
    outWasLocked = true;
    return true;
}

// --- CADispatchQueue

CADispatchQueue::CADispatchQueue(const char* name)
    : mQueue(dispatch_queue_create(name, DISPATCH_QUEUE_SERIAL)) {}

CADispatchQueue::~CADispatchQueue() {
    dispatch_release(mQueue);
}

// A block running on this queue must not call this with inDoSync true: the queue is serial, so it
// would wait for itself.
void CADispatchQueue::Dispatch(bool inDoSync, dispatch_block_t block) const {
    if (inDoSync)
        dispatch_sync(mQueue, std::move(block));
    else
        dispatch_async(mQueue, std::move(block));
}

CADispatchQueue& CADispatchQueue::GetGlobalSerialQueue() {
    // By process: a later process of the same pid gets a queue of its own,
    // not the one of the process that ended. The entry keeps its task, so no
    // new task can come at its address. Queues are never destroyed.
    struct Entry {
        task_t task = nullptr;
        CADispatchQueue* queue = nullptr;
    };
    static std::mutex m;
    // Allocated and never freed, so no destructor takes the map away from threads still running at
    // exit.
    static auto* queues = new std::map<int, Entry>;
    static auto* ended = new std::vector<CADispatchQueue*>;  // of processes that have gone
    // Held through the creation of the queue, so two threads of one process can't make two.
    std::lock_guard<std::mutex> g(m);
    task_t task = current_task();
    // A new pid gets an empty entry, whose null queue leads into the branch below.
    Entry& e = (*queues)[sim::taskPid(task)];
    // Suppose pid 12 belonged to task A and now to task B: A's queue moves to `ended`, A is
    // released, B is retained and gets a new queue.
    if (!e.queue || e.task != task) {
        if (e.queue) ended->push_back(e.queue);
        if (e.task) sim::releaseTask(e.task);
        sim::retainTask(task);
        e.task = task;
        e.queue = new CADispatchQueue("com.apple.audio.CADispatchQueue.GlobalSerialQueue");
    }
    return *e.queue;
}

// --- CAVolumeCurve

void CAVolumeCurve::AddRange(SInt32 minRaw, SInt32 maxRaw, Float32 minDB, Float32 maxDB) {
    // Each pair is ordered by itself, so the curve can't fall: raw 10 to 0 with -20 to 0 dB
    // becomes raw 0 to 10, and raw 0 gives -20 dB.
    if (minRaw > maxRaw) std::swap(minRaw, maxRaw);
    if (minDB > maxDB) std::swap(minDB, maxDB);
    mMinRaw = minRaw;
    mMaxRaw = maxRaw;
    mMinDB = minDB;
    mMaxDB = maxDB;
    mHasRange = true;
}

void CAVolumeCurve::ResetRange() {
    *this = CAVolumeCurve();
}

Float32 CAVolumeCurve::ConvertRawToDB(SInt32 raw) const {
    if (!mHasRange || raw <= mMinRaw) return mMinDB;
    if (raw >= mMaxRaw) return mMaxDB;
    // The raw value lies strictly between the ends here, so the divisor isn't 0. With raw 0 to 100
    // and -60 to 0 dB, raw 25 gives t = 0.25 and -45 dB.
    const double t = double(raw - mMinRaw) / double(mMaxRaw - mMinRaw);
    return Float32(mMinDB + t * (double(mMaxDB) - mMinDB));
}

SInt32 CAVolumeCurve::ConvertDBToRaw(Float32 dB) const {
    // Written as a negated comparison so that NaN also lands on the minimum.
    if (!mHasRange || !(dB > mMinDB)) return mMinRaw;
    if (dB >= mMaxDB) return mMaxRaw;
    const double t = (double(dB) - mMinDB) / (double(mMaxDB) - mMinDB);
    // Rounds to the nearest step, halves away from zero: with raw 0 to 10 and -20 to 0 dB, -5 dB
    // gives 7.5 and so raw 8.
    return SInt32(std::lround(mMinRaw + t * (double(mMaxRaw) - mMinRaw)));
}

Float32 CAVolumeCurve::ConvertRawToScalar(SInt32 raw) const {
    // A range of a single raw value answers 1 for any input, while a curve without a range answers
    // 0.
    if (!mHasRange || mMaxRaw == mMinRaw || raw <= mMinRaw)
        return mHasRange && mMaxRaw == mMinRaw ? 1.0f : 0.0f;
    if (raw >= mMaxRaw) return 1.0f;
    return Float32(double(raw - mMinRaw) / double(mMaxRaw - mMinRaw));
}

SInt32 CAVolumeCurve::ConvertScalarToRaw(Float32 scalar) const {
    if (!mHasRange || !(scalar > 0)) return mMinRaw;
    if (scalar >= 1) return mMaxRaw;
    return SInt32(std::lround(mMinRaw + double(scalar) * (double(mMaxRaw) - mMinRaw)));
}

Float32 CAVolumeCurve::ConvertDBToScalar(Float32 dB) const {
    // Without a width there is nothing to interpolate, so this is a step at mMaxDB, which is 0
    // when no range is set.
    if (!mHasRange || mMaxDB == mMinDB) return dB >= mMaxDB ? 1.0f : 0.0f;
    if (!(dB > mMinDB)) return 0.0f;
    if (dB >= mMaxDB) return 1.0f;
    return Float32((double(dB) - mMinDB) / (double(mMaxDB) - mMinDB));
}

// Needs no range check: without one both ends are 0 dB, and so is the result.
Float32 CAVolumeCurve::ConvertScalarToDB(Float32 scalar) const {
    if (!(scalar > 0)) return mMinDB;
    if (scalar >= 1) return mMaxDB;
    return Float32(mMinDB + double(scalar) * (double(mMaxDB) - mMinDB));
}

// --- CF holders

void CACFString::GetCString(char* outText, UInt32& ioSize, CFStringEncoding encoding) const {
    if (!outText || ioSize == 0) {
        ioSize = 0;
        return;
    }
    // Makes the text empty from the start, so strlen below finds a terminator even when there is
    // no string.
    outText[0] = 0;
    if (mString) CFStringGetCString(mString, outText, CFIndex(ioSize), encoding);
    // Excludes the terminator: "abc" in a buffer of 16 leaves 3. Set ioSize to the capacity again
    // before reusing it.
    ioSize = UInt32(std::strlen(outText));
}

SInt32 CACFNumber::GetSInt32() const {
    SInt32 v = 0;
    if (mNumber) CFNumberGetValue(mNumber, kCFNumberSInt32Type, &v);
    return v;
}

Float64 CACFNumber::GetFloat64() const {
    Float64 v = 0;
    if (mNumber) CFNumberGetValue(mNumber, kCFNumberFloat64Type, &v);
    return v;
}

bool CACFArray::AppendCFType(CFTypeRef item) {
    if (!mArray || !mMutable || !item) return false;
    CFArrayAppendValue(const_cast<CFMutableArrayRef>(mArray), item);
    return true;
}

bool CACFArray::GetCFType(UInt32 index, CFTypeRef& outItem) const {
    outItem = nullptr;
    // CFArrayGetValueAtIndex doesn't tolerate an index past the end, so it's checked first.
    if (!mArray || index >= GetNumberItems()) return false;
    outItem = CFArrayGetValueAtIndex(mArray, CFIndex(index));
    return outItem != nullptr;
}

bool CACFDictionary::AddCFType(CFStringRef key, CFTypeRef value) {
    if (!mDictionary || !mMutable || !key || !value) return false;
    // Replaces the value of a key that is already present.
    CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(mDictionary), key, value);
    return true;
}

bool CACFDictionary::AddSInt32(CFStringRef key, SInt32 value) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    const bool ok = AddCFType(key, n);
    // The dictionary keeps its own reference after a successful add; after a refused one this
    // frees the number.
    CFRelease(n);
    return ok;
}

bool CACFDictionary::GetCFType(CFStringRef key, CFTypeRef& outValue) const {
    outValue = mDictionary ? CFDictionaryGetValue(mDictionary, key) : nullptr;
    return outValue != nullptr;
}

bool CACFDictionary::GetSInt32(CFStringRef key, SInt32& outValue) const {
    CFTypeRef v;
    // The type check must precede the cast. A number that doesn't fit, such as 3000000000, makes
    // CFNumberGetValue and so this method answer false.
    return GetCFType(key, v) && CFGetTypeID(v) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &outValue);
}

bool CACFDictionary::GetUInt32(CFStringRef key, UInt32& outValue) const {
    SInt64 v = 0;
    CFTypeRef n;
    if (!GetCFType(key, n) || CFGetTypeID(n) != CFNumberGetTypeID()) return false;
    // Read as 64 bits so that values above the SInt32 range survive: 3000000000 comes out intact.
    // The cast keeps the low 32 bits, so -1 becomes 4294967295.
    CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &v);
    outValue = UInt32(v);
    return true;
}

bool CACFDictionary::GetString(CFStringRef key, CFStringRef& outValue) const {
    CFTypeRef v;
    // On a missing key or another type outValue stays as it was, whereas GetCFType sets it to
    // null.
    if (!GetCFType(key, v) || CFGetTypeID(v) != CFStringGetTypeID()) return false;
    outValue = static_cast<CFStringRef>(v);
    return true;
}

bool CACFDictionary::GetDictionary(CFStringRef key, CFDictionaryRef& outValue) const {
    CFTypeRef v;
    if (!GetCFType(key, v) || CFGetTypeID(v) != CFDictionaryGetTypeID()) return false;
    outValue = static_cast<CFDictionaryRef>(v);
    return true;
}

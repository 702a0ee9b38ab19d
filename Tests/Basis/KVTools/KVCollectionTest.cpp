/*
 * Checks reference-counted objects and the two containers that hold them, one in order of
 * insertion and one kept sorted. Adding takes a reference and removing gives it back; an object
 * starts without references, so one that only a container holds is deleted when it leaves.
 * Elements count their deletions and carry a tag, which lets the tests read off both lifetime and
 * order. The sorted container searches by comparison while its sorted state holds, and by
 * equality, one by one, after an unsorted insertion has broken it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KVCollection.h"
#include <sim/Clock.h>

namespace {

// An element that orders by its key, is equal by its key, records commands
// and counts its deletions.
class Item : public KVObject {
  public:
    // The counter is optional and must outlive the item, because the destructor writes to it.
    Item(int key, char tag = ' ', int* deleted = nullptr) : m_key(key), m_tag(tag), m_deleted(deleted) {}
    ~Item() override {
        if (m_deleted) ++*m_deleted;
    }
    int compare(const KVObject& other) const override {
        // The cast is unchecked, so an Item may be compared only with another Item.
        int o = static_cast<const Item&>(other).m_key;
        return m_key < o ? -1 : (m_key > o ? 1 : 0);
    }
    bool isEqual(const KVObject& other) const override {
        return m_key == static_cast<const Item&>(other).m_key;
    }
    // Packs both values into one number, so command 3 with argument 4 is recorded as 304.
    void onCommand(SInt32 command, SInt32 argument) override { commands.push_back(command * 100 + argument); }

    int references() const { return m_references; }
    int key() const { return m_key; }
    char tag() const { return m_tag; }
    std::vector<int> commands;

  private:
    int m_key;
    char m_tag;
    int* m_deleted;
};

// A compare that answers by magnitude rather than exactly -1 or 1.
class Loud : public Item {
  public:
    using Item::Item;
    int compare(const KVObject& other) const override { return 7 * Item::compare(other); }
};

// Opens the protected capacity and growth step to the tests.
class Collection : public KVCollection {
  public:
    int capacity() const { return m_capacity; }
    bool grow(int n) { return expand(n); }
};

// Valid only for collections that hold nothing but Items.
Item* at(const KVCollection& c, int i) {
    return static_cast<Item*>(c.atPos(i));
}

std::string tags(const KVCollection& c) {
    std::string s;
    for (int i = 0; i < c.count(); ++i) s += at(c, i)->tag();
    return s;
}

TEST(KVObject, TheLastReferenceDeletesTheObject) {
    int deleted = 0;
    auto* kept = new Item(1, 'k', &deleted);
    auto* dropped = new Item(2, 'd', &deleted);
    // This reference is the test's own. With the collection's it makes two, so removal leaves one
    // and the object lives on, while the other item goes from one to zero and is deleted.
    kept->incReferences();
    {
        KVCollection c;
        c.add(kept);
        c.add(dropped);
        EXPECT_EQ(kept->references(), 2);
        c.remove(dropped);
        EXPECT_EQ(deleted, 1);
        c.remove(kept);
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(kept->references(), 1);
    }
    kept->decReferences();
    EXPECT_EQ(deleted, 2);
}

TEST(KVObject, ConcurrentHoldersDeleteExactlyOnce) {
    int deleted = 0;
    auto* shared = new Item(1, 's', &deleted);
    // Keeps the count above zero until the threads have ended; without it the last thread to
    // finish would delete the object and the checks after the wait would read freed memory.
    shared->incReferences();  // the test's own
    for (int t = 0; t < 4; ++t) {
        // Taken before the thread starts, so the thread never runs without a reference of its own.
        shared->incReferences();  // each thread's
        sim::startThread([shared] {
            for (int i = 0; i < 10000; ++i) {
                shared->incReferences();
                shared->decReferences();
            }
            shared->decReferences();
        });
    }
    ASSERT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs));
    EXPECT_EQ(deleted, 0);
    // Each thread's 10000 pairs cancel out and its own reference is given back, which leaves 1 + 4
    // - 4 = 1.
    EXPECT_EQ(shared->references(), 1);
    shared->decReferences();
    EXPECT_EQ(deleted, 1);
}

TEST(KVCollection, TheSameObjectTwiceIsTwoEntries) {
    auto* a = new Item(1, 'a');
    auto* b = new Item(2, 'b');
    KVCollection c;
    c.add(a);
    c.add(b);
    c.add(a);
    EXPECT_EQ(a->references(), 2);
    EXPECT_EQ(tags(c), "aba");
    // One call removes one entry, the first that matches, and gives back one reference.
    c.remove(a);
    EXPECT_EQ(tags(c), "ba");
    EXPECT_EQ(a->references(), 1);
    EXPECT_EQ(c.findSameIndex(a), 1);
}

TEST(KVCollection, NullAndOutOfRangeGiveNothing) {
    KVCollection c;
    auto* a = new Item(1);
    c.add(a);
    EXPECT_FALSE(c.add(nullptr));
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(c.atPos(-1), nullptr);
    EXPECT_EQ(c.atPos(1), nullptr);
    EXPECT_EQ(c.findIndex(nullptr), -1);
    EXPECT_EQ(c.find(nullptr), nullptr);
    EXPECT_FALSE(c.findSame(nullptr));
    EXPECT_EQ(c.findSameIndex(nullptr), -1);
    c.remove(nullptr);
    // A stack object serves as a probe for searches. It must not be added: releasing the last
    // reference would delete memory that did not come from new.
    Item absent(1);
    c.remove(&absent);  // equal but not the same: stays
    EXPECT_EQ(c.count(), 1);
}

TEST(KVCollection, FindUsesEqualityAndFindSameIdentity) {
    KVCollection c;
    auto* a = new Item(5, 'a');
    auto* b = new Item(7, 'b');
    c.add(a);
    c.add(b);
    Item probe(7);
    // The probe equals the second item by key but is another object, so the equality search finds
    // it and the identity search does not.
    EXPECT_EQ(c.findIndex(&probe), 1);
    EXPECT_EQ(c.find(&probe), b);
    EXPECT_FALSE(c.findSame(&probe));
    EXPECT_TRUE(c.findSame(b));
    Item none(9);
    EXPECT_EQ(c.find(&none), nullptr);
}

TEST(KVCollection, CapacityDoublesFromFive) {
    Collection c;
    auto* a = new Item(1);
    // An extra reference keeps the item alive through removeAll(), which gives back all 41 held by
    // the collection.
    a->incReferences();
    struct Step {
        int adds;
        int capacity;
    };
    int added = 0;
    // The add counts are running totals. Capacity changes on the add that finds the array full, so
    // 5 adds still fit and the 6th doubles it.
    for (Step s : {Step{0, 5}, Step{5, 5}, Step{6, 10}, Step{11, 20}, Step{21, 40}, Step{41, 80}}) {
        while (added < s.adds) c.add(a), ++added;
        EXPECT_EQ(c.capacity(), s.capacity) << s.adds << " adds";
    }
    c.removeAll();
    EXPECT_EQ(c.count(), 0);
    // Emptying keeps the storage.
    EXPECT_EQ(c.capacity(), 80);
    EXPECT_EQ(a->references(), 1);
    a->decReferences();
}

TEST(KVCollection, ExpandingToNoMoreThanTheCapacityAddsFive) {
    Collection c;
    // A request of 0 is not above the capacity of 5, so five are added; 3 is not above 10 either,
    // which gives 15. A request of 100 is larger and taken as it stands.
    EXPECT_TRUE(c.grow(0));
    EXPECT_EQ(c.capacity(), 10);
    EXPECT_TRUE(c.grow(3));
    EXPECT_EQ(c.capacity(), 15);
    EXPECT_TRUE(c.grow(100));
    EXPECT_EQ(c.capacity(), 100);
}

TEST(KVCollection, HoldsAtMost40960Entries) {
    Collection c;
    auto* a = new Item(1);
    for (int i = 0; i < 40960; ++i) ASSERT_TRUE(c.add(a)) << i;
    // Doubling from five reaches the limit exactly: 5 * 8192 = 40960. The refused add that follows
    // must not take a reference, as the last check shows.
    EXPECT_EQ(c.capacity(), 40960);
    EXPECT_FALSE(c.add(a));
    EXPECT_EQ(c.count(), 40960);
    EXPECT_EQ(a->references(), 40960);
}

TEST(KVCollection, ForEachCommandsEveryElementInOrder) {
    KVCollection c;
    auto* a = new Item(1);
    auto* b = new Item(2);
    c.add(a);
    c.add(b);
    c.add(a);
    // The return value counts entries, not distinct objects: the item held twice gets the command
    // twice.
    EXPECT_EQ(c.forEach(3, 4), 3);
    EXPECT_EQ(a->commands, (std::vector<int>{304, 304}));
    EXPECT_EQ(b->commands, (std::vector<int>{304}));
}

TEST(KVSortedCollection, EqualElementsGoInFrontOfTheOneTheSearchMeets) {
    struct Case {
        std::vector<std::pair<int, char>> adds;
        std::string order;
    };
    // With b, a in place, c lands before b. Then c, b, a has b in the middle, so d goes between c
    // and b. Equal elements therefore keep no order of insertion, and code that relies on one
    // would break.
    const Case cases[] = {
        {{{2, 'a'}, {2, 'b'}}, "ba"},
        {{{2, 'a'}, {2, 'b'}, {2, 'c'}}, "cba"},
        // With three equal elements the search meets the middle one first.
        {{{2, 'a'}, {2, 'b'}, {2, 'c'}, {2, 'd'}}, "cdba"},
        {{{3, 'c'}, {1, 'a'}, {2, 'b'}, {2, 'x'}, {4, 'd'}}, "axbcd"},
    };
    for (const Case& k : cases) {
        KVSortedCollection c;
        for (auto [key, tag] : k.adds) c.add(new Item(key, tag));
        EXPECT_EQ(tags(c), k.order);
    }
}

TEST(KVSortedCollection, LookupFindsTheFirstOfARunOfEqualElements) {
    // The keys settle as 1, 2, 2, 3, so the answer for 2 is index 1 whichever of the pair the
    // binary search hits. The keys 4 and 0 lie beyond either end.
    KVSortedCollection c;
    for (int key : {3, 2, 1, 2}) c.add(new Item(key));
    Item two(2), four(4), zero(0);
    EXPECT_EQ(c.findIndex(&two), 1);
    EXPECT_EQ(c.findIndex(&four), -1);
    EXPECT_EQ(c.findIndex(&zero), -1);
    EXPECT_EQ(c.findIndex(nullptr), -1);
}

// These elements compare as 7, 0 or -7. Insertion, lookup and the full sort each have to test the
// sign; a test for exactly 1 or -1 would misplace them.
TEST(KVSortedCollection, CompareResultsCountByTheirSign) {
    KVSortedCollection c;
    const int keys[] = {5, 3, 9, 1, 3, 7, 2};
    for (int k : keys) c.add(new Loud(k, char('0' + k)));
    EXPECT_EQ(tags(c), "1233579");
    Loud seven(7);
    EXPECT_EQ(c.findIndex(&seven), 5);
    for (int k : keys) c.addUnsorted(new Loud(k, char('0' + k)));
    c.doSort();
    EXPECT_EQ(tags(c), "11223333557799");
}

TEST(KVSortedCollection, UnsortedAppendsAndSearchesByEquality) {
    KVSortedCollection c;
    c.add(new Item(2, 'b'));
    // This insertion ends the sorted state, so the next plain add appends as well.
    c.addUnsorted(new Item(3, 'c'));
    c.add(new Item(1, 'a'));  // appended while unsorted
    EXPECT_EQ(tags(c), "bca");
    Item one(1);
    EXPECT_EQ(c.findIndex(&one), 2);  // linear
    // Turning the state back on sorts at once, and turning it off leaves the order alone: the item
    // with key 0 is appended as z and moves to the front only with the forced sort.
    c.setSorted(true);
    EXPECT_EQ(tags(c), "abc");
    EXPECT_EQ(c.findIndex(&one), 0);
    c.setSorted(false);
    c.add(new Item(0, 'z'));
    EXPECT_EQ(tags(c), "abcz");
    c.forceResort();
    EXPECT_EQ(tags(c), "zabc");
    EXPECT_FALSE(c.addUnsorted(nullptr));
    EXPECT_FALSE(c.add(nullptr));
}

TEST(KVSortedCollection, SortedInsertionIsNotBoundByTheLimitOfPlainAdd) {
    KVSortedCollection c;
    // Rising keys put every item at the end, one entry beyond the 40960 that the plain container
    // accepts.
    for (int i = 0; i < 40961; ++i) ASSERT_TRUE(c.add(new Item(i)));
    EXPECT_EQ(c.count(), 40961);
    EXPECT_EQ(at(c, 40960)->key(), 40960);
}

}  // namespace

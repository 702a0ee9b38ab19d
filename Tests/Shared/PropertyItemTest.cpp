/*
 * Checks that a property cell stores a 32-bit value, reports through its owner only when the value
 * really changes and the caller asked for notice, and refuses access when its type is not UInt32.
 */
#include <PropertyItem.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Owner : PropertyItemHost {
    std::vector<PropertyItem*> notices;
    void onPropertyChanged(PropertyItem* item) override { notices.push_back(item); }
};

TEST(PropertyItem, StartsAtZeroAndNotifiesOnlyRealChanges) {
    Owner owner;
    PropertyItem cell(&owner, ePropTypeUInt32);
    EXPECT_EQ(cell.getUInt32(), 0u);

    EXPECT_FALSE(cell.set(0, true));  // the value it holds already
    EXPECT_TRUE(owner.notices.empty());

    EXPECT_TRUE(cell.set(512, true));
    ASSERT_EQ(owner.notices.size(), 1u);
    EXPECT_EQ(owner.notices[0], &cell);
    EXPECT_EQ(cell.getUInt32(), 512u);

    EXPECT_FALSE(cell.set(512, true));
    EXPECT_EQ(owner.notices.size(), 1u);

    EXPECT_TRUE(cell.set(256, false));  // changed, but told to keep quiet
    EXPECT_EQ(owner.notices.size(), 1u);
    EXPECT_EQ(cell.getUInt32(), 256u);
}

TEST(PropertyItem, ACellOfAnotherTypeRefusesBothWays) {
    Owner owner;
    PropertyItem cell(&owner, EPropType(3));
    // Capturing must start before the two calls, since the refusals are reported on standard
    // output. Their order matters, because both lines are compared as one string.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cell.set(7, true));
    EXPECT_EQ(cell.getUInt32(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PropertyItem::set(UInt32 v) invalid type 3\nPropertyItem::getUInt32 invalid type 3\n");
    // A refused set must not notify the owner either.
    EXPECT_TRUE(owner.notices.empty());
}

}  // namespace

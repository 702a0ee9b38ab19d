// The converter table and its three initialisations.
#include <gtest/gtest.h>

#include <DMAConverterRoutines.h>

#include <vector>

namespace {

// `slot` is the address of the global routine pointer, not its current value, so one static list
// can be used to read or overwrite the table after any initialisation.
struct Entry {
    int number;
    const char* name;
    DMA_CONVERTER* slot;
    DMA_CONVERTER portable;
    bool hasOptimised;
};

// Each table line yields its number, the name as text, the address of the pointer and the matching
// _C routine, so every converter in the table needs a portable version.
#define ORVEX_ENTRY(number, name, optimised) {number, #name, &name, name##_C, optimised},
const std::vector<Entry> kEntries = {ORVEX_DMA_CONVERTER_TABLE(ORVEX_ENTRY)};
#undef ORVEX_ENTRY

// The macro expands to one `if` per optimised converter. It compares slot addresses, so the answer
// does not depend on which set is installed; a converter missing from that list gives null.
DMA_CONVERTER optimisedOf(const Entry& e) {
#define ORVEX_OPTIMISED(name) \
    if (e.slot == &name) return name##_ASM;
    ORVEX_DMA_OPTIMISED_TABLE(ORVEX_OPTIMISED)
#undef ORVEX_OPTIMISED
    return nullptr;
}

std::vector<DMA_CONVERTER> snapshot() {
    std::vector<DMA_CONVERTER> v;
    for (const Entry& e : kEntries) v.push_back(*e.slot);
    return v;
}

// A routine that belongs to neither set. Only its address matters: a slot still holding it was not
// written.
uint32_t sentinelRoutine(DMA_CONV_DATA*) {
    return 0;
}

// The routine pointers are global to the process, so what one test installs would otherwise be
// seen by the next.
class ConverterTable : public ::testing::Test {
  protected:
    // The kernel service installs the optimised set; leave it so for others.
    void TearDown() override { DMAConverterInit(0); }
};

TEST_F(ConverterTable, HasThirtyFiveEntriesInOrder) {
    ASSERT_EQ(int(kEntries.size()), kDMAConverterTableEntries);
    for (size_t i = 0; i < kEntries.size(); ++i) EXPECT_EQ(kEntries[i].number, int(i) + 1);
    // Entries 27-30 and the Pravel entries 1-6 have no optimised routine.
    for (const Entry& e : kEntries) {
        // Numbers start at 1, so this covers ten entries, leaving 25 of the 35 with an optimised
        // routine.
        const bool portableOnly = e.number <= 6 || (e.number >= 27 && e.number <= 30);
        EXPECT_EQ(e.hasOptimised, !portableOnly) << e.name;
        // The flag in the main table and the separate optimised list must agree, so adding a
        // routine to just one of them fails here.
        EXPECT_EQ(optimisedOf(e) != nullptr, e.hasOptimised) << e.name;
    }
}

TEST_F(ConverterTable, TypeOneInstallsThePortableSet) {
    DMAConverterInit(1);
    for (const Entry& e : kEntries) EXPECT_EQ(*e.slot, e.portable) << e.name;
}

TEST_F(ConverterTable, EveryOtherTypeInstallsTheOptimisedSet) {
    // Only 1 selects the portable set. Values above it and negative ones behave like 0, and
    // entries without an optimised routine fall back to the portable one.
    for (int type : {0, 2, 3, -1}) {
        DMAConverterInit(type);
        for (const Entry& e : kEntries) {
            ASSERT_NE(*e.slot, nullptr) << e.name;
            EXPECT_EQ(*e.slot, e.hasOptimised ? optimisedOf(e) : e.portable) << e.name << " type " << type;
        }
    }
}

TEST_F(ConverterTable, RepeatingATypeChangesNothingAndTypeOneRestoresPortable) {
    DMAConverterInit(0);
    const auto optimised = snapshot();
    DMAConverterInit(0);
    EXPECT_EQ(snapshot(), optimised);
    DMAConverterInit(1);
    const auto portable = snapshot();
    DMAConverterInit(1);
    EXPECT_EQ(snapshot(), portable);
    for (const Entry& e : kEntries) EXPECT_EQ(*e.slot, e.portable) << e.name;
}

TEST_F(ConverterTable, OptimisedInitLeavesEntries27To30Alone) {
    // Overwriting every slot first separates "left alone" from "set to portable". Entries 1-6 must
    // be rewritten with their portable routine, while 27-30 must still hold the sentinel.
    for (const Entry& e : kEntries) *e.slot = sentinelRoutine;
    dmaConvertInit_ASM();
    for (const Entry& e : kEntries) {
        if (e.number >= 27 && e.number <= 30)
            EXPECT_EQ(*e.slot, sentinelRoutine) << e.name;
        else
            EXPECT_EQ(*e.slot, e.hasOptimised ? optimisedOf(e) : e.portable) << e.name;
    }
}

TEST_F(ConverterTable, CpuFeatureCheckKnowsOneToFour) {
    // The values just outside the range, 0 and 5, must answer 0, as must negative and large ones.
    const std::pair<int, int> answers[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 1},
                                           {3, 1},  {4, 1}, {5, 0}, {1000, 0}};
    for (const auto& [feature, answer] : answers) EXPECT_EQ(cpuCheckFeature(feature), answer) << feature;
}

TEST_F(ConverterTable, NullBlockCountsThroughTheTable) {
    // The calls go through the global pointers, so both sets must report the same sizes: encoders
    // in bytes (2 * 10 * 4 = 80), decoders in samples (2 * 8 = 16).
    for (int type : {0, 1}) {
        DMAConverterInit(type);
        EXPECT_EQ(dmaEncode02(nullptr), 80u);
        EXPECT_EQ(dmaEncode16(nullptr), 640u);
        EXPECT_EQ(dmaDecode16To02At32Bit(nullptr), 16u);
        EXPECT_EQ(dmaDecode32To32At32Bit(nullptr), 128u);
        EXPECT_EQ(dmaDecode16To32At32Bit_PRAVEL(nullptr), 128u);
    }
}

}  // namespace

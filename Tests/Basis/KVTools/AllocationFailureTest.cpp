// The tools under failed allocations, as a plug-in meets them: a string that
// could not get its buffer is an empty string to every reader (the HAL
// plug-in's host-kind rules match against one, its settings registry parses
// one), never a null pointer.
#include <gtest/gtest.h>

#include <sim/Explore.h>

#include "KVString.h"
#include "XML.h"

namespace {

using sim::AllocationSite;

// The next `count` checked allocations of this program fail.
struct Failing {
    explicit Failing(uint64_t count) { sim::failAllocations(AllocationSite::PlugIn, 0, count); }
    ~Failing() { sim::clearAllocationFailures(); }
};

TEST(KVStringWithoutMemory, ReadsAsAnEmptyStringAndTakesNoWrites) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        auto make = [&]() -> KVString* {
            Failing none(2);  // the buffer, then the empty one it falls back to
            switch (which) {
                case 0:
                    return new KVString();
                case 1:
                    return new KVString("SystemUIServer");
                default:
                    return new KVString('x', 4);
            }
        };
        KVString* s = make();
        ASSERT_NE(s->getCharPointer(), nullptr);
        EXPECT_STREQ(s->getCharPointer(), "");
        EXPECT_EQ(s->getLength(), 0);
        EXPECT_EQ(s->match("UI"), -1);
        EXPECT_EQ(s->strcmp(""), 0);
        s->uppercase();
        s->trimLeft();
        s->trimRight();
        {
            Failing still(8);
            s->assign("more");
            *s += 'c';
            *s += "text";
            s->setLength(3);
        }
        EXPECT_STREQ(s->getCharPointer(), "");
        s->assign("later");  // memory again: it works again
        EXPECT_STREQ(s->getCharPointer(), "later");
        delete s;
    }
}

TEST(XMLWithoutMemory, ParsingAStringWithoutItsBufferFindsNothing) {
    KVString* text = nullptr;
    {
        Failing none(2);
        text = new KVString("<a><b>1</b></a>");
    }
    XML::Doc doc;
    doc.load(*text);
    EXPECT_EQ(doc.getCountNodes(), 0);
    delete text;
}

}  // namespace

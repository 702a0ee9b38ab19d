// The Cocoa stand-in as an application meets it: NSApplicationMain's order,
// strings that do not decode, a nil value, property lists, buttons, events
// that raise, and the windows in text.
#include <Cocoa/Cocoa.h>
#include <gtest/gtest.h>

#include <sim/Cocoa.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessFixture.h"

namespace {

// Global, because the owner is created and deallocated inside NSApplicationMain and the test reads
// the record afterwards. TearDown empties it for the next test.
std::vector<std::string> gOrder;

// Nib owner and application delegate in one. Its callbacks append to gOrder; init and awakeFromNib
// also note whether the field outlet is set, which tells on which side of the connecting they ran.
class Owner : public NSObject, public NSApplicationDelegate {
  public:
    NSTextField* field = nullptr;
    NSButton* button = nullptr;
    NSObject* init() override {
        gOrder.push_back(std::string("init, field ") + (field ? "connected" : "not connected"));
        // Setting the delegate this early has it in place before the application finishes
        // launching.
        NSApp->setDelegate(this);
        return NSObject::init();
    }
    void awakeFromNib() override {
        gOrder.push_back(std::string("awakeFromNib, field ") + (field ? "connected" : "not connected"));
    }
    void applicationDidFinishLaunching(NSNotification* n) override {
        gOrder.push_back("applicationDidFinishLaunching " + n->name());
        // terminate calls applicationWillTerminate and then returns here, so the code after it
        // still runs; the next entry proves that.
        NSApp->terminate(this);
        gOrder.push_back("terminate returned");
    }
    void applicationWillTerminate(NSNotification* n) override {
        gOrder.push_back("applicationWillTerminate " + n->name());
    }
    void dealloc() override {
        // Recorded before the base call, because the object must not be used after
        // NSObject::dealloc.
        gOrder.push_back("dealloc");
        NSObject::dealloc();
    }
    void pressed(NSObject*) { gOrder.push_back("pressed"); }
};

// Describes a window with a text field above a button. The outlets and the action are member
// pointers of Owner, so they also fit a class derived from it: a test can replace makeOwner alone,
// as the one with Waiting does.
NSNib nib() {
    NSNib n;
    n.windowTitle = "Test";
    n.contentRect = NSMakeRect(0, 0, 160, 75);
    n.makeOwner = [] { return new Owner; };
    NSNibView f;
    f.identifier = "field";
    f.frame = NSMakeRect(8, 50, 144, 25);
    f.text = "Hello";
    f.outlet = NSOutlet(&Owner::field);
    n.views.push_back(f);
    NSNibView b;
    b.kind = NSNibViewKind::Button;
    b.identifier = "button";
    b.frame = NSMakeRect(40, 0, 80, 25);
    b.text = "Go";
    b.outlet = NSOutlet(&Owner::button);
    b.action = NSAction(&Owner::pressed, "pressed:");
    n.views.push_back(b);
    return n;
}

class Cocoa : public ProcessFixture {
  protected:
    void TearDown() override {
        sim::endApplication(task);
        gOrder.clear();
        ProcessFixture::TearDown();
    }
    const char* processName() const override { return "Test"; }
};

TEST_F(Cocoa, ApplicationMainRunsTheNibTheDelegateAndTheRunLoopInOrder) {
    const char* argv[] = {"Test", nullptr};
    EXPECT_EQ(NSApplicationMain(1, argv, nib()), 0);
    EXPECT_EQ(gOrder, (std::vector<std::string>{
                          "init, field not connected",
                          "awakeFromNib, field connected",
                          "applicationDidFinishLaunching NSApplicationDidFinishLaunchingNotification",
                          "applicationWillTerminate NSApplicationWillTerminateNotification",
                          "terminate returned",
                          "dealloc",
                      }));
}

TEST_F(Cocoa, StringsOfBytesThatDoNotDecodeAreNil) {
    NSAutoreleasePool pool;
    struct Case {
        const char* bytes;
        bool decodes;
    };
    // The refused ones are, in order: a lead byte without its continuation, twice; an overlong
    // form of "/"; the surrogate U+D800; U+110000, one past the last code point; a continuation
    // byte alone; and a three-byte sequence cut after two. An empty string is valid and gives an
    // empty NSString, not nil.
    const Case cases[] = {
        {"plain", true},
        {"", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x8E\xB5", true},
        {"caf\xE9", false},
        {"\xC3", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\x80", false},
        {"a\xE2\x82", false},
    };
    for (const Case& c : cases) {
        NSString* s = NSString::stringWithCString(c.bytes);
        EXPECT_EQ(s != nullptr, c.decodes) << c.bytes;
        if (s) {
            EXPECT_STREQ(s->UTF8String(), c.bytes);
        }
    }
    EXPECT_EQ(NSString::stringWithCString(nullptr), nullptr);
}

TEST_F(Cocoa, SetStringValueOfNilRaises) {
    NSAutoreleasePool pool;
    auto* field = new NSTextField;
    field->init();
    field->setStringValue(NSSTR("kept"));
    try {
        // The nil has to be refused before the old value is touched; the check for "kept" after
        // the catch depends on it.
        field->setStringValue(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const NSException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
    }
    EXPECT_EQ(field->text(), "kept");
    field->release();
}

TEST_F(Cocoa, GetCStringNeverSplitsACharacter) {
    NSAutoreleasePool pool;
    NSString* s = NSSTR("ab\xC3\xA9");  // "abé", 4 bytes
    char buffer[8];
    EXPECT_EQ(s->getCString(buffer, sizeof buffer), YES);
    EXPECT_STREQ(buffer, "ab\xC3\xA9");
    // Four bytes leave room for three and the terminator. "ab" and the first byte of the last
    // character would fit, but half a character is not copied, so "ab" stays and the result is NO.
    EXPECT_EQ(s->getCString(buffer, 4), NO);
    EXPECT_STREQ(buffer, "ab") << "the cut character is left out whole";
    EXPECT_EQ(s->length(), 3u);
}

TEST_F(Cocoa, DictionaryWithContentsOfFileReadsAPropertyList) {
    NSAutoreleasePool pool;
    // The test writes through the host's path, while the Cocoa call is given the path as the
    // simulated machine knows it.
    const auto path = hostPath("/Library/Test.plist");
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>Name</key><string>Orvex</string><key>Rate</key><integer>44100</integer>"
                           "<key>On</key><true/><key>Inner</key><dict><key>A</key><array><string>x</string>"
                           "</array></dict></dict></plist>";
    NSDictionary* d = NSDictionary::dictionaryWithContentsOfFile(NSSTR("/Library/Test.plist"));
    ASSERT_NE(d, nullptr);
    auto* name = dynamic_cast<NSString*>(d->objectForKey("Name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Orvex");
    auto* rate = dynamic_cast<NSNumber*>(d->objectForKey("Rate"));
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->longLongValue(), 44100);
    // An integer comes back as an NSNumber only and is not converted to a string on request.
    EXPECT_EQ(dynamic_cast<NSString*>(d->objectForKey("Rate")), nullptr);
    auto* inner = dynamic_cast<NSDictionary*>(d->objectForKey("Inner"));
    ASSERT_NE(inner, nullptr);
    auto* array = dynamic_cast<NSArray*>(inner->objectForKey("A"));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count(), 1u);
    EXPECT_EQ(d->objectForKey("Missing"), nullptr);

    EXPECT_EQ(NSDictionary::dictionaryWithContentsOfFile(NSSTR("/Library/None.plist")), nullptr);
    // Opening the stream truncates the file, so a well-formed list with an array at its root
    // replaces the dictionary.
    std::ofstream(path) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    EXPECT_EQ(NSDictionary::dictionaryWithContentsOfFile(NSSTR("/Library/Test.plist")), nullptr)
        << "not a dictionary";
}

// An application on the test thread that stays in its run loop until an
// event ends it: a disabled button does nothing, an exception an event
// raises is logged and the loop goes on, the close box of the last window
// ends the application only when the delegate wants it.
class Waiting : public Owner {
  public:
    // Does not call the base version, which would terminate at once. The clicks, blocks, close and
    // quit below are queued and handled in this order by the run loop, after this method has
    // returned.
    void applicationDidFinishLaunching(NSNotification*) override {
        button->setEnabled(NO);
        sim::clickButton(current_task(), "button");
        // The button is enabled before the exception, so that part takes effect: the first click
        // found it disabled, the second gives the single "pressed".
        sim::postToApplication(current_task(), [this] {
            button->setEnabled(YES);
            field->setStringValue(nullptr);  // raises
        });
        sim::clickButton(current_task(), "button");
        // This delegate does not ask for an end after the last window, so the block queued next
        // still runs and quitApplication ends the loop.
        sim::closeWindow(current_task());
        sim::postToApplication(current_task(), [] { gOrder.push_back("still running"); });
        sim::quitApplication(current_task());
    }
};

TEST_F(Cocoa, EventsOfTheRunLoop) {
    NSNib n = nib();
    n.makeOwner = [] { return new Waiting; };
    const char* argv[] = {"Test", nullptr};
    EXPECT_EQ(NSApplicationMain(1, argv, n), 0);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"init, field not connected", "awakeFromNib, field connected",
                                                "pressed", "still running",
                                                "applicationWillTerminate "
                                                "NSApplicationWillTerminateNotification",
                                                "dealloc"}));
    bool logged = false;
    for (const std::string& line : lines())
        logged =
            logged || line == "*** NSInvalidArgumentException: -[NSControl setStringValue:]: nil argument";
    EXPECT_TRUE(logged);
}

TEST(CocoaText, TheWindowInCharactersAndAsADump) {
    sim::WindowSnapshot w;
    w.title = "Test";
    w.contentRect = NSMakeRect(0, 0, 160, 75);
    w.visible = true;
    w.views.push_back({"NSTextField", "field", NSMakeRect(8, 50, 144, 25), false, true, "Hello\nWorld",
                       NSLeftTextAlignment});
    w.views.push_back(
        {"NSTextField", "hidden", NSMakeRect(8, 25, 144, 25), true, true, "unseen", NSLeftTextAlignment});
    w.views.push_back(
        {"NSButton", "button", NSMakeRect(40, 0, 80, 25), false, false, "Go", NSLeftTextAlignment});
    // A column stands for 8 points and a row for 25, so 160x75 gives 20 columns and 3 rows. y
    // counts from the bottom, which puts the field at y 50 in the top row. Its second line runs
    // into the row of the hidden field, which is not drawn. The button covers columns 5 to 14, and
    // its 6 characters are centred from column 7.
    EXPECT_EQ(sim::renderText(w),
              "+-- Test ------------+\n"
              "| Hello              |\n"
              "| World              |\n"
              "|       [-Go-]       |\n"
              "+--------------------+\n");
    // Unlike the picture, the dump lists the hidden view too. It writes a line break as \n, so
    // that each view keeps to one line.
    EXPECT_EQ(sim::describeSnapshot(w),
              "window \"Test\" 160x75 shown\n"
              "  NSTextField field (8,50 144x25) shown enabled \"Hello\\nWorld\"\n"
              "  NSTextField hidden (8,25 144x25) hidden enabled \"unseen\"\n"
              "  NSButton button (40,0 80x25) shown disabled \"Go\"\n");
}

}  // namespace

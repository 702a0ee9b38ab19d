// The HAL device's properties as a client reads, sizes and writes them, in
// the legacy and the object forms: the product's values, the sizes every
// read and write checks (buffers of exactly the size given, so a write past
// one is caught), and the writes' effects.
#include <gtest/gtest.h>

#include <sim/KernelAlloc.h>
#include <sim/ProcessLog.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "HALIOFixture.h"

namespace {

// OSStatus is a signed 32-bit type, so the tests compare four-character codes and 0xE... values
// after the same cast; the latter two become negative numbers.
constexpr OSStatus kWho = OSStatus('who?');
constexpr OSStatus kSize = OSStatus('!siz');
constexpr OSStatus kDat = OSStatus('!dat');
constexpr OSStatus kBadArgument = OSStatus(0xE00002C2);
constexpr OSStatus kInternal = OSStatus(0xE00002C9);

// Copies the string's characters and leaves its reference count alone, so the caller still has to
// release it. A null reference gives an empty string, which then fails the comparison instead of
// crashing the test.
std::string text(CFStringRef s) {
    char buffer[256] = {};
    if (s) CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingASCII);
    return buffer;
}

// The product as it shows itself at high speed: 24 bits, stereo, 44100 Hz.
class Properties : public HALIOFixture {
  protected:
    // Supplies the fixture's device description. RateProperties overrides it again, so tests that
    // need another set of rates change the description and keep these helpers.
    APIDeviceInfo description() const override {
        return APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100}).info();
    }
    // The value is both buffer and result, and the status goes back unchecked, so a test can
    // expect a refusal as well as a success.
    template <class T>
    OSStatus read(UInt32 selector, T& value, bool input = false, UInt32 channel = 0) {
        return client->get(id, input, selector, value, channel);
    }
    UInt32 word(UInt32 selector, bool input = false) {
        // The filler makes a read that reports success but writes nothing show up as a wrong
        // value, which a zero would hide where 0 is expected.
        UInt32 v = 0xDEADBEEF;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_EQ(read(selector, v, input), 0) << selector;
        return v;
    }
    // A CF value read with its size, released; its text or number.
    std::string cfText(UInt32 selector, bool input = false, UInt32 channel = 0) {
        CFStringRef s = nullptr;
        EXPECT_EQ(read(selector, s, input, channel), 0);
        // The characters are copied out before the release, since the read hands the caller a
        // reference it owns and the string may be gone afterwards.
        const std::string t = text(s);
        if (s) CFRelease(s);
        return t;
    }
    SInt32 cfNumber(UInt32 selector) {
        CFNumberRef n = nullptr;
        EXPECT_EQ(read(selector, n), 0);
        // Stays in place if no number comes back or the conversion writes nothing. Zero would not
        // do as a start, because 'QsMM' is expected to be 0.
        SInt32 v = -12345;
        if (n) {
            CFNumberGetValue(n, kCFNumberSInt32Type, &v);
            CFRelease(n);
        }
        return v;
    }
};

}  // namespace

TEST_F(Properties, TheProductsValues) {
    // There is room for four ranges but the device has one rate, so the size must come back
    // reduced to one range: two Float64 values, 16 bytes.
    AudioValueRange rates[4] = {};
    UInt32 size = sizeof rates;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'nsr#', size, rates), 0);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(rates[0].mMinimum, 44100.0);
    EXPECT_EQ(rates[0].mMaximum, 44100.0);

    UInt32 bytes = 0;
    // Starts as true so that the later check for false proves the call wrote it.
    Boolean writable = true;
    // 80 bytes are two AudioStreamBasicDescription records of 40 bytes each; the physical list
    // below holds one, hence 40.
    ASSERT_EQ(client->deviceGetPropertyInfo(id, 0, false, 'sfm#', &bytes, &writable), 0);
    EXPECT_EQ(bytes, 80u);  // float and integer, stereo
    EXPECT_FALSE(writable);
    ASSERT_EQ(client->deviceGetPropertyInfo(id, 0, true, 'pft#', &bytes, &writable), 0);
    EXPECT_EQ(bytes, 40u);
    AudioStreamBasicDescription formats[2];
    bytes = sizeof formats;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'sfm#', bytes, formats), 0);
    EXPECT_EQ(formats[0].mFormatFlags, 1u);
    EXPECT_EQ(formats[1].mFormatFlags, 4u);
    AudioStreamBasicDescription physical{};
    ASSERT_EQ(read('pft ', physical, true), 0);
    EXPECT_EQ(physical.mBitsPerChannel, 24u);
    // 24 bits are three packed bytes, times two channels gives 6 bytes a frame.
    EXPECT_EQ(physical.mBytesPerFrame, 6u);

    EXPECT_EQ(word('fsiz'), 256u);
    AudioValueRange frames{};
    ASSERT_EQ(read('fsz#', frames), 0);
    EXPECT_EQ(frames.mMinimum, 64.0);
    EXPECT_EQ(frames.mMaximum, 1024.0);
    EXPECT_EQ(word('ltnc', true), 68u);
    // At 256 frames the output latency is (256 / 64 + 4) x 44.1 = 352.8, cut to 352 and not
    // rounded up. The buffer size test checks the same sum at 512 frames.
    EXPECT_EQ(word('ltnc', false), 352u);
    EXPECT_EQ(word('tran'), UInt32('othr'));
    EXPECT_EQ(word('saft'), 0u);
    // 256 frames of two channels with four bytes a sample: the stream's float format, not the
    // three-byte physical one.
    EXPECT_EQ(word('bsiz', true), 256u * 2 * 4);
    Float64 rate = 0;
    ASSERT_EQ(read('nsrt', rate), 0);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(word('sdir', true), 1u);
    EXPECT_EQ(word('term'), UInt32('spdf'));
    EXPECT_EQ(word('livn'), 1u);
    EXPECT_EQ(word('akin'), id);
    EXPECT_EQ(word('stm#', true), in);
    EXPECT_EQ(word('ssrc', true), 101u);
    EXPECT_EQ(word('ssrc', false), 1u);
    EXPECT_EQ(word('csrc'), 0xFFFFFFFFu);  // the stand-in kernel refuses the clock source: -1

    EXPECT_EQ(cfText('lnam'), "Orvex");
    EXPECT_EQ(cfText('lmak'), "Tembra");
    EXPECT_EQ(cfText('uid '), "VID_6B39_PID_0026_FAKE");
    EXPECT_EQ(cfText('capp'), "com.tembra.orvex.control");
    // Channel 0 names the whole direction and the numbers from 1 up name single channels, so the
    // same selector gives a master name or a numbered one.
    EXPECT_EQ(cfText('lchn', true, 0), "Master IN");
    EXPECT_EQ(cfText('lchn', false, 2), "OUT 2");
    EXPECT_EQ(cfNumber('QsVD'), 0x6B39);
    EXPECT_EQ(cfNumber('QsPD'), 0x0026);
    EXPECT_EQ(cfNumber('QsSW'), 24);
    EXPECT_EQ(cfNumber('QsMM'), 0);
    // The log prints in decimal the vendor number read above as 0x6B39: 27449.
    EXPECT_TRUE(logged("VendorID 27449"));

    char name[6] = {};
    // 'name' and 'makr' treat a short buffer differently: 'name' fills what it is given and
    // succeeds, while 'makr' is refused unless the terminator fits as well.
    size = 3;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'name', size, name), 0);
    EXPECT_EQ(std::string(name, 3), "Orv");  // no terminator when it fills the buffer
    size = 6;
    EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'makr', size, name), kWho);  // "Tembra" needs 7
    size = 7;
    char maker[7];
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'makr', size, maker), 0);
    EXPECT_STREQ(maker, "Tembra");
}

TEST_F(Properties, DefaultDeviceByTheSystem) {
    // Both default-device answers turn on the Darwin major version: 12 still allows the device as
    // a default, 13 does not. The value is read anew after each change, so it must not be
    // remembered from an earlier read.
    for (const auto& [darwin, expected] : {std::make_pair(12, 1u), std::make_pair(13, 0u)}) {
        sim::setKernelMajorVersion(darwin);
        EXPECT_EQ(word('dflt'), expected) << darwin;
        EXPECT_EQ(word('sflt'), expected) << darwin;
    }
    // Leaves the simulated version below 12, the range in which the data source test expects the
    // group's name.
    sim::setKernelMajorVersion(10);
}

TEST_F(Properties, ThePreferredChannelLayout) {
    UInt32 bytes = 0;
    Boolean writable = true;
    ASSERT_EQ(client->deviceGetPropertyInfo(id, 0, false, 'srnd', &bytes, &writable), 0);
    // An AudioChannelLayout has a 12-byte header followed by 20 bytes for each channel
    // description, so stereo takes 12 + 2 x 20 = 52.
    EXPECT_EQ(bytes, 52u);
    // 40 bytes hold the header and one description but not the second. The read is refused as a
    // whole and does not return a shortened layout.
    std::vector<uint8_t> small(40);
    UInt32 size = 40;
    EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'srnd', size, small.data()), kSize);
    // The 0xEE fill makes the zero fields checked below, the tag and the first coordinate, prove
    // that they were written.
    std::vector<uint8_t> whole(52, 0xEE);
    size = 52;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'srnd', size, whole.data()), 0);
    // The struct declares one trailing description, but the count says how many follow. Indexing
    // the second stays inside the 52 bytes of the vector.
    const auto* layout = reinterpret_cast<const AudioChannelLayout*>(whole.data());
    EXPECT_EQ(layout->mChannelLayoutTag, 0u);
    EXPECT_EQ(layout->mNumberChannelDescriptions, 2u);
    for (UInt32 i = 0; i < 2; ++i) {
        EXPECT_EQ(layout->mChannelDescriptions[i].mChannelLabel, i + 1);
        EXPECT_EQ(layout->mChannelDescriptions[i].mChannelFlags, 4u);
        EXPECT_EQ(layout->mChannelDescriptions[i].mCoordinates[0], 0.0f);
    }
}

TEST_F(Properties, NamesOfClockAndDataSources) {
    // The clock source's name, cut to four bytes.
    UInt32 id1 = 1;
    // With no zero byte in the array, the string comparison works only if the call ends the name
    // itself: three letters and a terminator fill the four bytes.
    char name[4] = {'x', 'x', 'x', 'x'};
    // The translation carries two pointer and size pairs: the source's ID going in, and the place
    // for its name coming out. The property's own size covers this record, not the name.
    AudioValueTranslation t{&id1, 4, name, 4};
    UInt32 size = sizeof t;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'cscn', size, &t), 0);
    EXPECT_STREQ(name, "Int");
    UInt32 id7 = 7;
    // The record is built afresh for each call because a read may change its output size. For an
    // unknown ID the C name is refused but also emptied, so no old text is left in the buffer.
    t = AudioValueTranslation{&id7, 4, name, 4};
    EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'cscn', size, &t), kWho);
    EXPECT_STREQ(name, "");
    CFStringRef s = nullptr;
    UInt32 id0 = 0;
    // For the CF form the output is the address of a reference, so the output size is that of a
    // pointer and the caller releases what arrives.
    t = AudioValueTranslation{&id0, 4, &s, sizeof s};
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'lcsn', size, &t), 0);
    EXPECT_EQ(text(s), "Hardware");
    CFRelease(s);
    // A source the device does not list: refused, and the caller, who owns
    // nothing after an error, gets nothing in its slot.
    const long objects = sim::liveCFObjects();
    for (int i = 0; i < 3; ++i) {
        s = nullptr;
        t = AudioValueTranslation{&id7, 4, &s, sizeof s};
        EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'lcsn', size, &t), kWho);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(sim::liveCFObjects(), objects) << "a failed read made no string";
    // The nines show what the read touched. One source is counted in the returned size, 4 bytes,
    // yet the slot after it is also set, to 0xFFFFFFFF.
    UInt32 sources[3] = {9, 9, 9};
    size = sizeof sources;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'csc#', size, sources), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(sources[0], 0u);
    EXPECT_EQ(sources[1], 0xFFFFFFFFu);

    // Data sources: the input's are numbered from 101.
    UInt32 ids[1] = {};
    size = sizeof ids;
    ASSERT_EQ(client->deviceGetProperty(id, 0, true, 'ssc#', size, ids), 0);
    EXPECT_EQ(ids[0], 101u);
    UInt32 source = 101;
    s = nullptr;
    t = AudioValueTranslation{&source, 4, &s, sizeof s};
    size = sizeof t;
    ASSERT_EQ(client->deviceGetProperty(id, 0, true, 'lscn', size, &t), 0);
    EXPECT_EQ(text(s), "Input");  // the group's name before Darwin 12
    CFRelease(s);
    char cname[32] = {};
    t = AudioValueTranslation{&source, 4, cname, sizeof cname};
    ASSERT_EQ(client->deviceGetProperty(id, 0, true, 'sscn', size, &t), 0);
    EXPECT_STREQ(cname, "Input");
    // The output size becomes the bytes used, five letters and the terminator, although the buffer
    // had 32.
    EXPECT_EQ(t.mOutputDataSize, 6u);
    // Without an output the size is told.
    t = AudioValueTranslation{&source, 4, nullptr, 0};
    ASSERT_EQ(client->deviceGetProperty(id, 0, true, 'sscn', size, &t), 0);
    EXPECT_EQ(t.mOutputDataSize, 6u);
    // Without an input, or with fewer than four of its bytes, nothing.
    t = AudioValueTranslation{nullptr, 4, cname, sizeof cname};
    EXPECT_EQ(client->deviceGetProperty(id, 0, true, 'sscn', size, &t), kWho);
    t = AudioValueTranslation{&source, 2, cname, sizeof cname};
    EXPECT_EQ(client->deviceGetProperty(id, 0, true, 'lscn', size, &t), kWho);
}

// Every read of a fixed-size value with a buffer one byte short of it, and
// without a buffer: refused, and nothing written past the buffer.
TEST_F(Properties, ShortBuffersAreRefused) {
    // The size in each row is the full one and the loop offers one byte less. The status is that
    // of the short buffer, and it depends on the selector: some answer with the size error, others
    // as if the property were unknown.
    const struct Case {
        UInt32 selector;
        UInt32 size;
        OSStatus status;
        bool input = false;
    } cases[] = {
        {'tran', 4, kSize},  {'plug', 4, kSize},  {'over', 4, kSize},      {'hidn', 4, kSize},
        {'clkd', 4, kSize},  {'jack', 4, kSize},  {'mix?', 4, kSize},      {'dflt', 4, kSize},
        {'sflt', 4, kSize},  {'akin', 4, kSize},  {'livn', 4, kSize},      {'goin', 4, kSize},
        {'gone', 4, kSize},  {'oink', 4, kSize},  {'fsiz', 4, kSize},      {'bsiz', 4, kSize},
        {'ltnc', 4, kSize},  {'saft', 4, kSize},  {'sdir', 4, kSize},      {'schn', 4, kSize},
        {'term', 4, kSize},  {'csrc', 4, kSize},  {'ssrc', 4, kSize},      {'nsrt', 8, kSize},
        {'asrt', 8, kSize},  {'dch2', 8, kSize},  {'lnam', 8, kSize},      {'lmak', 8, kSize},
        {'uid ', 8, kSize},  {'muid', 8, kSize},  {'capp', 8, kSize},      {'icon', 8, kSize},
        {'lchn', 8, kSize},  {'fsz#', 16, kSize}, {'bsz#', 16, kSize},     {'suse', 16, kSize},
        {'slay', 24, kSize}, {'srnd', 52, kSize}, {'sfm?', 40, kSize},     {'sfmm', 40, kSize},
        {'db2v', 4, kSize},  {'sfmt', 40, kWho},  {'pft ', 40, kWho},      {'stm#', 4, kWho},
        {'cscn', 32, kWho},  {'lcsn', 32, kWho},  {'sscn', 32, kWho},      {'lscn', 32, kWho},
        {'csc#', 4, kWho},   {'makr', 7, kWho},   {'ssc#', 4, kWho, true}, {'QsVD', 8, kSize},
        {'QsPD', 8, kSize},  {'QsSW', 8, kSize},  {'QsMM', 8, kSize},      {'QsDM', 8, kSize},
        {'QsDS', 8, kSize},  {'QsDV', 8, kSize},  {'QsFV', 8, kSize},      {'QsSV', 8, kSize},
        {'QsRM', 8, kSize},  {'QsPC', 8, kSize},  {'QsOL', 8, kSize},      {'QsIL', 8, kSize},
        {'QsSt', 8, kSize},  {'QsMB', 8, kSize},  {'QsRo', 12, kSize},     {'QSrt', 12, kSize},
    };
    for (const Case& c : cases) {
        // Unpacks the selector, high byte first, so a failure names 'tran' and not a number.
        const char code[5] = {char(c.selector >> 24), char(c.selector >> 16), char(c.selector >> 8),
                              char(c.selector), 0};
        SCOPED_TRACE(code);
        // The 0x5A bytes also matter for the translation selectors: 31 of them would form
        // meaningless pointers, so the size has to be refused before any pointer in the record is
        // followed.
        std::vector<uint8_t> buffer(c.size - 1, 0x5A);
        UInt32 size = c.size - 1;
        EXPECT_EQ(client->deviceGetProperty(id, 0, c.input, c.selector, size, buffer.data()), c.status);
        // The size is passed by reference and may have been changed by the call before, so it is
        // set again for each read. Without a buffer just a failure is required, since the status
        // may differ from the row's.
        size = c.size;
        EXPECT_NE(client->deviceGetProperty(id, 0, c.input, c.selector, size, nullptr), 0);
        // The object form names the direction by scope and the master channel as element 0; it
        // must give the same status as the legacy form.
        const AudioObjectPropertyAddress address{c.selector, c.input ? UInt32('inpt') : UInt32('outp'), 0};
        size = c.size - 1;
        EXPECT_EQ(client->objectGetPropertyData(id, address, size, buffer.data()), c.status);
    }
    // A rate list with room for none writes none.
    AudioValueRange none[1];
    // Eight bytes are half a range. Unlike the fixed-size values above, this list rounds down to
    // whole entries, and none is still a success with size 0.
    UInt32 size = 8;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'nsr#', size, none), 0);
    EXPECT_EQ(size, 0u);
}

TEST_F(Properties, ShortWritesAreRefused) {
    const struct Case {
        UInt32 selector;
        UInt32 size;
        OSStatus status;
    } cases[] = {
        {'nsrt', 8, kSize}, {'fsiz', 4, kSize},  {'volm', 4, kSize},  {'mute', 4, kSize}, {'thru', 4, kSize},
        {'csrc', 4, kSize}, {'suse', 16, kSize}, {'oink', 4, kSize},  {'sfmt', 40, kWho}, {'pft ', 40, kWho},
        {'ssrc', 4, kWho},  {'QsRo', 12, kSize}, {'QSrt', 12, kSize}, {'QsSt', 8, kSize}, {'QsDM', 8, kSize},
        {'QsSV', 8, kSize}, {'QsRM', 8, kSize},
    };
    // Starting the device has sent requests of its own, so the test compares with the count before
    // the writes and not with zero.
    const int before = int(fake::requests().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        std::vector<uint8_t> value(c.size - 1, 0);
        EXPECT_EQ(client->deviceSetProperty(id, 0, false, c.selector, c.size - 1, value.data()), c.status);
        // A null pointer with the right size gives the same status as a short value; the reads
        // above promise only some error.
        EXPECT_EQ(client->deviceSetProperty(id, 0, false, c.selector, c.size, nullptr), c.status);
    }
    EXPECT_EQ(int(fake::requests().size()), before);  // nothing reached the kernel
    EXPECT_TRUE(logged("Property size incorrect or null pointer", sim::kStandardOutputPriority));
}

TEST_F(Properties, ABufferSizeWriteTellsTheHostAndTheLatenciesFollow) {
    // Drops the notifications recorded so far, so that changes() holds just those of the write
    // below.
    client->clearCalls();
    ASSERT_EQ(client->set(id, false, 'fsiz', UInt32(512)), 0);
    EXPECT_EQ(word('fsiz'), 512u);
    EXPECT_EQ(word('ltnc', false), 529u);  // (512 / 64 + 4) x 44.1
    EXPECT_TRUE(logged("Set kAudioDevicePropertyBufferFrameSize, to 512"));
    // Order and number are compared too: the buffer sizes of the device and both streams are
    // announced first, then the latencies and safety offsets that depend on them.
    const std::vector<Change> expected = {
        {Kind::DevicePropertyChanged, id, 'bsiz', true},   {Kind::DevicePropertyChanged, id, 'bsiz', false},
        {Kind::DevicePropertyChanged, id, 'fsiz', true},   {Kind::DevicePropertyChanged, id, 'fsiz', false},
        {Kind::StreamPropertyChanged, in, 'bsiz', false},  {Kind::StreamPropertyChanged, in, 'fsiz', false},
        {Kind::StreamPropertyChanged, out, 'bsiz', false}, {Kind::StreamPropertyChanged, out, 'fsiz', false},
        {Kind::DevicePropertyChanged, id, 'ltnc', true},   {Kind::DevicePropertyChanged, id, 'saft', true},
        {Kind::StreamPropertyChanged, in, 'ltnc', false},  {Kind::StreamPropertyChanged, in, 'saft', false},
        {Kind::StreamPropertyChanged, out, 'ltnc', false}, {Kind::StreamPropertyChanged, out, 'saft', false},
    };
    EXPECT_EQ(changes(), expected);
    // Beyond the range: the largest size.
    ASSERT_EQ(client->set(id, false, 'fsiz', UInt32(5000)), 0);
    EXPECT_EQ(word('fsiz'), 1024u);
}

TEST_F(Properties, HogModeTogglesForTheWritingProcess) {
    pid_t owner = 0;
    // The first write takes hog mode even though it passes 0: each write toggles the hold,
    // whatever the value.
    ASSERT_EQ(client->set(id, false, 'oink', owner), 0);  // the value is not used as an ID
    UInt32 size = sizeof owner;
    // Neither a process nor the free state, so the -1 below must have been written by the call.
    owner = 12345;
    // The write hands the owner back in the caller's buffer.
    ASSERT_EQ(client->deviceSetProperty(id, 0, false, 'oink', sizeof owner, &owner), 0);
    EXPECT_EQ(owner, -1);  // given by the first, taken back by the second
    ASSERT_EQ(client->deviceSetProperty(id, 0, false, 'oink', sizeof owner, &owner), 0);
    EXPECT_EQ(owner, pid);
    // The fake kernel's own record must agree with the owner handed back, or the driver would
    // merely be echoing the process ID.
    EXPECT_EQ(fake::script().hogOwner, pid);
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'oink', size, &owner), 0);
    EXPECT_EQ(owner, pid);
    EXPECT_TRUE(logged("Hog mode given to " + std::to_string(pid), sim::kStandardOutputPriority));
    EXPECT_TRUE(logged("release hog mode from " + std::to_string(pid), sim::kStandardOutputPriority));
    // Another process's hold stays.
    fake::script().hogOwner = 4242;
    ASSERT_EQ(client->deviceSetProperty(id, 0, false, 'oink', sizeof owner, &owner), 0);
    EXPECT_EQ(owner, 4242);
    EXPECT_TRUE(logged("Hog mode already owned by 4242", sim::kStandardOutputPriority));
}

TEST_F(Properties, RoutingIsKeptInTheSettingsStore) {
    // The record holds direction, index and value. A read takes the first two as the question and
    // fills in the third.
    UInt32 record[3] = {1, 2, 0};
    UInt32 size = sizeof record;
    EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'QsRo', size, record), kInternal);  // never stored
    const UInt32 value[3] = {1, 2, 5};
    ASSERT_EQ(client->deviceSetProperty(id, 0, false, 'QsRo', sizeof value, value), 0);
    EXPECT_EQ(fake::countSubCode(40), 1);
    // Written as 'QsRo' and read as 'QSrt': the two selectors share one store, so a value set
    // through one is seen through the other.
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'QSrt', size, record), 0);
    EXPECT_EQ(record[2], 5u);
    // When the kernel refuses the routing, the write reports the failure to the client.
    fake::script().routingRefused = true;
    EXPECT_EQ(client->deviceSetProperty(id, 0, false, 'QsRo', sizeof value, value), kInternal);
}

// The direction is what the kernel takes (any word but 0 is input), for the
// write and the read alike; an index the kernel keeps no word for is sent,
// answered with success and not kept.
TEST_F(Properties, RoutingIsKeptAsTheKernelTookIt) {
    // A row writes a whole record and then asks with its own direction and index, so the two
    // directions can differ in number and still mean the same word.
    struct Case {
        const char* what;
        UInt32 written[3];
        UInt32 asked[2];
        OSStatus read;
        UInt32 value;
    };
    // Row by row: direction 2 stores 5 as input word 0, and asking with direction 1 finds it;
    // direction 7 finds the 6 stored under 2. Input indexes 0 to 2 and output indexes 0 and 1 are
    // within the kept words, so input 3 and output 2 fail when read back.
    const Case cases[] = {
        {"direction 2 is input", {2, 0, 5}, {1, 0}, 0, 5},
        {"and is read as input", {2, 1, 6}, {7, 1}, 0, 6},
        {"output", {0, 1, 4}, {0, 1}, 0, 4},
        {"a fourth input word", {1, 3, 7}, {1, 3}, kInternal, 0},
        {"a third output word", {0, 2, 9}, {0, 2}, kInternal, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows have already sent this request, so each row checks for one more, including
        // the rows whose word is not kept.
        const int sent = fake::countSubCode(40);
        EXPECT_EQ(client->deviceSetProperty(id, 0, false, 'QsRo', sizeof c.written, c.written), 0);
        EXPECT_EQ(fake::countSubCode(40), sent + 1);
        UInt32 record[3] = {c.asked[0], c.asked[1], 0};
        UInt32 size = sizeof record;
        EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'QsRo', size, record), c.read);
        if (c.read == 0) {
            EXPECT_EQ(record[2], c.value);
        }
    }
}

TEST_F(Properties, CustomWritesTakeTheirObjectTypeOnly) {
    SInt32 zero = 0, one = 1;
    CFNumberRef suspend = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
    CFNumberRef resume = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFStringRef wrong = CFSTR("resume");
    // The pointer to the value is valid but the object in it is null, so this passes the size
    // check and must fail as a bad argument, unlike a missing buffer.
    CFTypeRef none = nullptr;
    // The device logic sends each of them twice.
    EXPECT_EQ(client->set(id, false, 'QsSt', suspend), 0);
    EXPECT_EQ(fake::countSubCode(38), 2);
    EXPECT_EQ(client->set(id, false, 'QsSt', resume), 0);
    EXPECT_EQ(fake::countSubCode(37), 2);
    EXPECT_EQ(client->set(id, false, 'QsSt', wrong), kBadArgument);
    EXPECT_EQ(client->set(id, false, 'QsSt', none), kBadArgument);
    EXPECT_EQ(client->set(id, false, 'QsSV', resume), kBadArgument);  // a number for a dictionary
    // Four is the two accepted writes sent twice each, so the refused objects sent neither
    // request.
    EXPECT_EQ(fake::countSubCode(38) + fake::countSubCode(37), 4);
    // The numbers come from Create calls and are owned here; the CFSTR constant is not, and must
    // not be released.
    CFRelease(suspend);
    CFRelease(resume);
    // A read-only one is not written.
    EXPECT_EQ(client->set(id, false, 'QsVD', none), kWho);
    EXPECT_TRUE(logged("HAL: ********** SetProperty REQUEST FAILED  QsVD"));
}

TEST_F(Properties, WritesWithoutAHandler) {
    UInt32 value = 0;
    // These two writes are accepted with success although the property information below reports
    // 'lisa' as not writable; 'ownd' is refused and logged.
    EXPECT_EQ(client->set(id, false, 'lisa', value), 0);
    EXPECT_EQ(client->set(id, false, 'lisr', value), 0);
    Boolean writable = false;
    UInt32 size = 0;
    ASSERT_EQ(client->deviceGetPropertyInfo(id, 0, false, 'lisa', &size, &writable), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_FALSE(writable);
    EXPECT_EQ(client->set(id, false, 'ownd', value), kWho);
    EXPECT_TRUE(logged("HAL: ********** SetProperty REQUEST FAILED  ownd"));
    EXPECT_TRUE(logged("KVAsioDriver::onDeviceSetProperty;inChannel=0;Output;'ownd', s=4"));
    // 'ssrc' on the master element is sized only for the set-up applications.
    ASSERT_EQ(client->deviceGetPropertyInfo(id, 0, true, 'ssrc', &size, &writable), kWho);
    // The size still held 12 from 'lisa', so 0 shows that the failed call cleared it.
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(client->deviceGetPropertyInfo(id, 1, true, 'ssrc', &size, &writable), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_TRUE(writable);
    // Input sources are numbered from 101: anything below names none.
    for (UInt32 source : {0u, 100u}) EXPECT_EQ(client->set(id, true, 'ssrc', source), kBadArgument) << source;
    EXPECT_EQ(client->set(id, false, 'ssrc', UInt32(0)), kBadArgument);
    // The bad IDs must be stopped before the kernel request; the count rises to 1 only with the
    // valid source.
    EXPECT_EQ(fake::count(19), 0);
    EXPECT_EQ(client->set(id, true, 'ssrc', UInt32(101)), 0);  // the one source there is
    EXPECT_EQ(fake::count(19), 1);
}

namespace {

// Three rates, and the control panel's host.
class RateProperties : public Properties {
  protected:
    APIDeviceInfo description() const override {
        return APIDeviceInfoBuilder().configuration().duplex(24, 2, {32000, 44100, 48000}).info();
    }
};

}  // namespace

TEST_F(RateProperties, ARateWriteIsAWholeNumberOfHertz) {
    const int before = fake::count(6);
    // The fraction is dropped, not rounded: 48000.9 is sent as 48000, where rounding would give
    // 48001, a rate the device does not list.
    ASSERT_EQ(client->set(id, false, 'nsrt', Float64(48000.9)), 0);
    ASSERT_EQ(fake::count(6), before + 1);
    QsChannelSettings sent;
    std::memcpy(&sent, fake::requests().back().payload, sizeof sent);
    // Other requests may follow the rate change, so the last one need not be it. The loop keeps
    // the payload of the latest request numbered 6; the copy before it just gives the struct a
    // defined start.
    for (const fake::Request& r : fake::requests())
        if (r.number == 6) std::memcpy(&sent, r.payload, sizeof sent);
    EXPECT_EQ(sent.iFrequency, 48000u);
    EXPECT_TRUE(logged("...success", sim::kStandardOutputPriority));
    ASSERT_EQ(client->set(id, false, 'nsrt', Float64(44100.9)), 0);
    ASSERT_EQ(fake::count(6), before + 2);
    std::memcpy(&sent, fake::requests().back().payload, sizeof sent);
    for (const fake::Request& r : fake::requests())
        if (r.number == 6) std::memcpy(&sent, r.payload, sizeof sent);
    EXPECT_EQ(sent.iFrequency, 44100u);
    // Each value fails for its own reason: NaN compares false with everything, 1e10 and infinity
    // do not fit in 32 bits, zero and the negative are no rates, and 12345 is an ordinary number
    // that the device does not list.
    for (Float64 bad : {std::numeric_limits<Float64>::quiet_NaN(), 0.0, -44100.0, 1e10,
                        std::numeric_limits<Float64>::infinity(), 12345.0}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(client->set(id, false, 'nsrt', bad), kBadArgument);
    }
    EXPECT_EQ(fake::count(6), before + 2);
    EXPECT_TRUE(logged("...bad arg", sim::kStandardOutputPriority));
}

TEST_F(RateProperties, FormatsMatchedAndSupported) {
    AudioStreamBasicDescription asked{};
    asked.mSampleRate = 44100;
    asked.mChannelsPerFrame = 2;
    asked.mFormatFlags = 4;  // normalised to float
    // The record is both request and answer: the closest entry overwrites the fields that were
    // asked for.
    ASSERT_EQ(client->get(id, false, 'sfmm', asked), 0);
    EXPECT_EQ(asked.mSampleRate, 44100.0);
    EXPECT_EQ(asked.mFormatFlags, 1u);  // the float entry; its integer twin does not replace it
    EXPECT_EQ(asked.mChannelsPerFrame, 2u);
    // No rate and no channels: the nearest rate to the current one.
    AudioStreamBasicDescription any{};
    // A zero field counts as not given. With all fields zero the current rate decides, so 44100
    // comes back and not 32000, the first in the list.
    ASSERT_EQ(client->get(id, false, 'sfmm', any), 0);
    EXPECT_EQ(any.mSampleRate, 44100.0);
    // Supported when any non-zero field matches an entry.
    AudioStreamBasicDescription rateOnly{};
    rateOnly.mSampleRate = 32000;
    // Here the status is the answer: 0 for supported, '!dat' for not. The rate is the one field
    // set, so it alone decides.
    EXPECT_EQ(client->get(id, false, 'sfm?', rateOnly), 0);
    rateOnly.mSampleRate = 96000;
    EXPECT_EQ(client->get(id, false, 'sfm?', rateOnly), kDat);
    AudioStreamBasicDescription formats[6];
    UInt32 size = sizeof formats;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'sfm#', size, formats), 0);
    AudioStreamRangedDescription ranged[6];
    size = sizeof ranged;
    ASSERT_EQ(client->deviceGetProperty(id, 0, false, 'sfma', size, ranged), 0);
    // Three rates in two formats make six entries, in pairs by rate, so index 4 is the first entry
    // of the third rate. A fixed rate has equal ends to its range.
    EXPECT_EQ(ranged[4].mSampleRateRange.mMinimum, 48000.0);
    EXPECT_EQ(ranged[4].mSampleRateRange.mMaximum, 48000.0);
    size = sizeof ranged - 1;  // a count that is not the list's
    EXPECT_EQ(client->deviceGetProperty(id, 0, false, 'sfma', size, ranged), kBadArgument);
}

TEST(CopyStringToTarget, CutsOrCopiesWhole) {
    char small[3] = {'x', 'x', 'x'};
    // The size goes in as the room available and comes out as the bytes used, terminator included:
    // 3 when "abc" is cut to "ab", 4 when it fits whole.
    UInt32 size = 3;
    copyStringToTarget("abc", small, &size);
    // Both strings are built with a length of 3 so that the terminator is compared too; a plain C
    // string comparison would stop before it.
    EXPECT_EQ(std::string(small, 3), std::string("ab\0", 3));
    EXPECT_EQ(size, 3u);
    char big[10];
    size = 10;
    copyStringToTarget("abc", big, &size);
    EXPECT_STREQ(big, "abc");
    EXPECT_EQ(size, 4u);
    // With no room not even a terminator may be written, so the 'a' from the first copy must
    // survive.
    size = 0;
    copyStringToTarget("abc", small, &size);  // nothing
    EXPECT_EQ(small[0], 'a');
    // A null source or a null target must simply return; getting past these two calls is the
    // check.
    copyStringToTarget(nullptr, small, &size);
    copyStringToTarget("abc", nullptr, &size);
}

TEST_F(Properties, TheDeviceOfAUID) {
    // Starts as an ID that is neither the device nor 0, so both results below must have been
    // written.
    AudioDeviceID found = 77;
    EXPECT_EQ(driver().getAudioDeviceIDFromUID(CFSTR("VID_6B39_PID_0026_FAKE"), &found), 0);
    EXPECT_EQ(found, id);
    // An unknown UID is not an error: the call succeeds and the ID 0 means no device. A client has
    // to test the ID, as the status alone does not tell.
    EXPECT_EQ(driver().getAudioDeviceIDFromUID(CFSTR("nobody"), &found), 0);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(driver().getAudioDeviceIDFromUID(nullptr, &found), kBadArgument);
    EXPECT_EQ(driver().getAudioDeviceIDFromUID(CFSTR("x"), nullptr), kBadArgument);
}

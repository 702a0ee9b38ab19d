// The input pump and its parser: the kernel's ring elements (one to eight
// bytes, cut wherever a USB transfer ended) become whole MIDI messages in a
// packet list for the port's source. The ring lives in memory the kernel
// shares with us, so everything read from it is bounded here: at most one
// ring's worth of elements per run, at most 8 bytes per element.
#include <cstdio>
#include <cstring>

#include "DebugMidi.h"
#include "MidiDevice.h"

namespace {

// Every MIDIPacketListAdd in this file is told this capacity, so each port's mPacketList must
// point at a buffer of at least this size.
constexpr ByteCount kPacketListSize = sizeof(MidiPortInput::mPacketBuffer);

// Channel statuses followed by two data bytes. Zero fits neither this test nor the two-byte one,
// so a cleared running status matches nothing in parse.
bool isChannelThreeByte(uint8_t s) {
    return (s >= 0x80 && s <= 0xBF) || (s >= 0xE0 && s <= 0xEF);
}

bool isChannelTwoByte(uint8_t s) {
    return s >= 0xC0 && s <= 0xDF;
}

void logByte(const char* text, uint32_t value) {
    std::printf("%s %08X\n", text, value);
}

// Adds one message of at most 8 bytes; a full list goes to the source first
// and a new one takes the message.
void addMidiPacket(MIDIPacketList* list, MIDIPacket*& current, const MidiIOElement* element,
                   MIDIEndpointRef source) {
    // `current` is a reference to the caller's cursor for this list. It moves with each added
    // message and must only be used with the list it came from.
    current = MIDIPacketListAdd(list, kPacketListSize, current, element->mHostTime, element->mCount,
                                element->mBytes);
    if (current) return;
    std::printf("%s\n", "MIDIPacketListAdd returned NULL -> nust send data to client");
    // Without a bound source the full list is not delivered, and the init below then discards what
    // it held.
    if (source) {
        const OSStatus status = MIDIReceived(source, list);
        if (status) std::printf("%s %d\n", "mid-MIDIReceived returned", int(status));
    }
    current = MIDIPacketListInit(list);
    current = MIDIPacketListAdd(list, kPacketListSize, current, element->mHostTime, element->mCount,
                                element->mBytes);
}

}  // namespace

// Takes bytes off the front and moves the rest down, so mBytes[0] is the next unread byte. A null
// destination discards the bytes; asking for more than is held takes only what is there.
void MidiIOElementEx::get(char* destination, unsigned count) {
    if (count > mCount) count = mCount;
    if (destination) std::memcpy(destination, mBytes, count);
    std::memmove(mBytes, mBytes + count, mCount - count);
    mCount -= count;
}

// Forgets half-received bytes, running status and an open system exclusive together. Clearing only
// some of them would let bytes of the old stream complete a message of the new one.
void MidiPortInput::reset() {
    mPending = MidiIOElementEx{};
    mRunningStatusFlag = false;
    mSysEx = false;
    mSysExSum = 0;
    mSysExSkip = 0;
    mNeeded = 0;
    mRunningStatus = 0;
}

// Wraps raw bytes in an element and queues it on the port's list. `count` is not checked against
// mBytes, so callers must pass at most 8; parse passes at most 3 for a sized message and one full
// chunk for system exclusive.
void MidiDevice::addMessage(int port, MIDIPacket*& current, uint64_t time, const uint8_t* bytes,
                            uint32_t count) {
    MidiIOElement message{};
    message.mHostTime = time;
    message.mCount = count;
    std::memcpy(message.mBytes, bytes, count);
    addMidiPacket(mInput[port].mPacketList, current, &message, source(port));
}

// Each run starts with an empty list per port, collects messages into it, and delivers the lists
// at the end. A pass takes at most one element from each port, so a busy port cannot hold back the
// others, and the order within a port is kept.
void MidiDevice::onMidiUSBProc() {
    KVIOTrace trace(nullptr, this);
    MIDIPacket* current[MIDI_NUM_PORTS];
    for (int port = 0; port < MIDI_NUM_PORTS; ++port)
        current[port] = MIDIPacketListInit(mInput[port].mPacketList);
    // One ring's worth per run: a scribbled write index can never keep the
    // pump here.
    for (uint32_t pass = 0; mpMidiSM && pass < kMidiIOElements; ++pass) {
        bool any = false;
        for (int port = 0; port < MIDI_NUM_PORTS; ++port) {
            MidiIOElement element;
            if (!mpMidiSM->mIn[port].get(&element)) continue;
            any = true;
            processElement(port, element, current[port], false);
        }
        // A pass in which no ring gave an element means all of them were empty, so the run ends
        // early.
        if (!any) break;
    }
    for (int port = 0; port < MIDI_NUM_PORTS; ++port) {
        const MIDIEndpointRef src = source(port);  // once: a removal may unbind it meanwhile
        // Nothing is delivered for a port without a source or without new messages. Its list is
        // initialised again on the next run, while a half-received message survives in mPending.
        if (!src || mInput[port].mPacketList->numPackets == 0) continue;
        const OSStatus status = MIDIReceived(src, mInput[port].mPacketList);
        if (status) std::printf("%s %d\n", "MIDIReceived returned", int(status));
    }
}

// The same pump for elements that hold 4-byte USB-MIDI events. The final `true` makes
// processElement strip the header bytes before parsing.
void MidiDevice::onMidiUSBProcEventPackets() {
    KVIOTrace trace(nullptr, this);
    MIDIPacket* current[MIDI_NUM_PORTS];
    for (int port = 0; port < MIDI_NUM_PORTS; ++port)
        current[port] = MIDIPacketListInit(mInput[port].mPacketList);
    for (uint32_t pass = 0; mpMidiSM && pass < kMidiIOElements; ++pass) {
        bool any = false;
        for (int port = 0; port < MIDI_NUM_PORTS; ++port) {
            MidiIOElement element;
            if (!mpMidiSM->mIn[port].get(&element)) continue;
            any = true;
            processElement(port, element, current[port], true);
        }
        if (!any) break;
    }
    for (int port = 0; port < MIDI_NUM_PORTS; ++port) {
        const MIDIEndpointRef src = source(port);  // once: a removal may unbind it meanwhile
        if (!src || mInput[port].mPacketList->numPackets == 0) continue;
        const OSStatus status = MIDIReceived(src, mInput[port].mPacketList);
        if (status) std::printf("%s %d\n", "MIDIReceived returned", int(status));
    }
}

void MidiDevice::processElement(int port, const MidiIOElement& element, MIDIPacket*& current,
                                bool eventPackets) {
    // The count is limited before any use, because it sizes the moves and copies below.
    uint32_t n = element.mCount < MidiIOElement::kMaxBytes ? element.mCount : MidiIOElement::kMaxBytes;
    if (n == 0) return;
    uint8_t b[MidiIOElement::kMaxBytes];
    std::memcpy(b, element.mBytes, sizeof b);
    const uint64_t time = element.mHostTime;
    if (eventPackets) {
        // Two 4-byte events: their headers are bytes 0 and 4.
        if (n > 4) {
            // The later header goes first, while it is still at offset 4. With h0 a b c h1 d e f,
            // this move gives h0 a b c d e f (n = 7), and the next one gives a b c d e f (n = 6).
            std::memmove(b + 4, b + 5, n - 5);
            --n;
        }
        std::memmove(b, b + 1, n - 1);
        --n;
        if (n > 0 && b[0] >= 0xF8) n = 1;
    }
    // Real-time bytes go out at once, before the rest of their element.
    for (;;) {
        // Each turn removes one byte of 0xF8 or above and searches again. With 90 F8 3C 40, F8 is
        // sent alone and 90 3C 40 goes on to the parser, so a clock byte inside a note does not
        // break it.
        uint32_t at = 0;
        while (at < n && b[at] < 0xF8) ++at;
        if (at == n) break;
        const uint8_t x = b[at];
        std::memmove(b + at, b + at + 1, n - at - 1);
        --n;
        // 0xF9 and 0xFD are undefined in MIDI; they are taken out of the element but not passed
        // on.
        if (x != 0xF9 && x != 0xFD) addMessage(port, current, time, &x, 1);
    }
    if (n == 0) return;
    MidiIOElementEx& pending = mInput[port].mPending;
    // Whatever stays pending is shorter than a message, so this always fits.
    const uint32_t room = MidiIOElementEx::kMaxBytes - pending.mCount;
    if (n > room) n = room;
    std::memcpy(pending.mBytes + pending.mCount, b, n);
    pending.mCount += n;
    // parse gets the same time, so a message spread over several elements carries the time of the
    // element that completed it.
    pending.mHostTime = time;
    parse(port, time, current);
}

// Works in two steps: a status byte only sets mNeeded and stays in pending, and the next turn
// takes the whole message out. For 90 3C 40 3E 41, status 90 sets mNeeded to 3 and 90 3C 40 is
// sent; 3E then finds running status 90, sets mNeeded to 2, and 90 3E 41 is sent. All progress is
// kept in the port's state, so the parser can return at any byte and resume with the next element.
void MidiDevice::parse(int port, uint64_t time, MIDIPacket*& current) {
    MidiPortInput& in = mInput[port];
    MidiIOElementEx& pending = in.mPending;
    for (;;) {
        // This test must come before the system exclusive branch. After 0xF0 both mNeeded and
        // mSysEx are set, and the start byte has to leave pending first, or that branch would take
        // it for a foreign status and abort.
        if (in.mNeeded > 0) {
            if (pending.mCount < in.mNeeded) return;  // the next element brings the rest
            uint8_t message[4];
            uint32_t count = 0;
            // With running status the device did not send the status byte, so it is put back in
            // front. mNeeded counts only bytes still to be read, which keeps the message at 3
            // bytes or fewer.
            if (in.mRunningStatusFlag) {
                message[count++] = in.mRunningStatus;
                in.mRunningStatusFlag = false;
            }
            pending.get(reinterpret_cast<char*>(message + count), in.mNeeded);
            count += in.mNeeded;
            in.mNeeded = 0;
            addMessage(port, current, time, message, count);
            continue;
        }
        if (pending.mCount == 0) return;
        const uint8_t x = pending.mBytes[0];
        if (in.mSysEx) {
            // A status byte other than the end closes the open system exclusive with an added
            // 0xF7, so that receivers do not wait for the rest.
            if (x >= 0x80 && x != 0xF7) {
                logByte("abort sysex 1", x);
                const uint8_t end = 0xF7;
                addMessage(port, current, time, &end, 1);
                in.mSysEx = false;
                continue;  // x is parsed as a status byte
            }
            uint8_t chunk[MidiIOElement::kMaxBytes];
            uint32_t length = 0;
            while (length < sizeof chunk && pending.mCount > 0) {
                const uint8_t y = pending.mBytes[0];
                if (y < 0x80) {
                    pending.get(nullptr, 1);
                    chunk[length++] = y;
                    // The first three data bytes after 0xF0 are left out of the sum. For F0 01 02
                    // 03 04 05 F7 the logged checksum is 04 + 05 = 09. The sum is only logged and
                    // decides nothing.
                    if (in.mSysExSkip > 0)
                        --in.mSysExSkip;
                    else
                        in.mSysExSum += y;
                } else if (y == 0xF7) {
                    pending.get(nullptr, 1);
                    chunk[length++] = y;
                    logByte("Sysx end. Checksum is ", in.mSysExSum & 0xFF);
                    in.mSysEx = false;
                    break;
                } else {
                    // Closed with an end the device never sent; y is parsed next.
                    chunk[length++] = 0xF7;
                    logByte("abort sysex 2", y);
                    in.mSysEx = false;
                    break;
                }
            }
            if (length > 0) {
                std::printf("%s %d\n", "SysX cMidiIOElement.uLen is ", int(length));
                addMessage(port, current, time, chunk, length);
            }
            continue;
        }
        if (isChannelThreeByte(x)) {
            // Channel statuses become the running status. The system messages from 0xF0 to 0xF7
            // clear it, and real-time bytes leave it alone, as MIDI requires.
            in.mRunningStatus = x;
            in.mNeeded = 3;
        } else if (isChannelTwoByte(x)) {
            in.mRunningStatus = x;
            in.mNeeded = 2;
        } else if (x == 0xF0) {
            in.mRunningStatus = 0;
            // The start byte goes out as a message of its own; the data bytes and the end follow
            // in chunks of up to 8 bytes.
            in.mNeeded = 1;
            in.mSysEx = true;
            in.mSysExSum = 0;
            in.mSysExSkip = 3;
        } else if (x == 0xF1 || x == 0xF3) {
            in.mRunningStatus = 0;
            in.mNeeded = 2;
        } else if (x == 0xF2) {
            in.mRunningStatus = 0;
            in.mNeeded = 3;
        } else if (x == 0xF4 || x == 0xF5) {
            in.mRunningStatus = 0;
            logByte("drop byte", x);
            pending.get(nullptr, 1);
        } else if (x == 0xF6) {
            in.mRunningStatus = 0;
            pending.get(nullptr, 1);
            addMessage(port, current, time, &x, 1);
        } else if (x == 0xF7) {
            in.mRunningStatus = 0;
            std::printf("%s\n", "sysex end - should not appear here - just drop this byte");
            pending.get(nullptr, 1);
        } else if (x == 0xF9 || x == 0xFD) {
            logByte("drop byte", x);
            pending.get(nullptr, 1);
        } else if (x >= 0xF8) {
            pending.get(nullptr, 1);
            addMessage(port, current, time, &x, 1);
        } else if (isChannelThreeByte(in.mRunningStatus)) {
            logByte("check running status", in.mRunningStatus);
            // Two rather than three, since the status is not in pending; the flag has it added
            // when the message is built.
            in.mNeeded = 2;
            in.mRunningStatusFlag = true;
        } else if (isChannelTwoByte(in.mRunningStatus)) {
            logByte("check running status", in.mRunningStatus);
            in.mNeeded = 1;
            in.mRunningStatusFlag = true;
        } else {
            // A data byte with no running status belongs to no message. Dropping it lets the
            // parser find the next status byte.
            logByte("error byte (else if ( mRunningStatus[i] )) -  drop it", x);
            pending.get(nullptr, 1);
        }
    }
}

// Encodes a packet list as 4-byte USB-MIDI events and returns the number of bytes written. Each
// event is a header, with the cable in the high and the code in the low four bits, and three MIDI
// bytes filled up with zeros. On cable 1, 90 3C 40 becomes 19 90 3C 40. When the output is full,
// encoding stops and the rest of the list is left out.
uint32_t MidiDevice::prepareOutput(const MIDIPacketList* list, uint8_t* output, uint32_t size,
                                   uint8_t cable) {
    if (!list || !output) return 0;
    uint32_t written = 0;
    const uint8_t head = uint8_t((cable & 0x0F) << 4);
    auto emit = [&](uint8_t code, const uint8_t* bytes, uint32_t count) {
        // `written` grows only after this test, so it never exceeds `size` and the unsigned
        // subtraction cannot wrap.
        if (size - written < 4) return false;
        uint8_t* e = output + written;
        e[0] = head | code;
        e[1] = count > 0 ? bytes[0] : 0;
        e[2] = count > 1 ? bytes[1] : 0;
        e[3] = count > 2 ? bytes[2] : 0;
        written += 4;
        return true;
    };
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 p = 0; p < list->numPackets; ++p, packet = MIDIPacketNext(packet)) {
        if (packet->timeStamp != 0) std::printf("srcpkt->timeStamp != 0\n");
        const uint8_t* d = MIDIPacketData(packet);
        const uint32_t n = packet->length;
        uint32_t i = 0;
        while (i < n) {
            const uint8_t s = d[i];
            // The branches outside system exclusive write at most one event per turn, so this test
            // covers them and they ignore emit's result. The system exclusive loop writes several
            // and checks each one.
            if (size - written < 4) return written;
            if (s >= 0x80 && s <= 0xEF) {
                const uint32_t count = isChannelTwoByte(s) ? 2 : 3;
                const uint32_t have = n - i < count ? n - i : count;
                // For channel messages the event code equals the high four bits of the status, for
                // example 9 for 0x90.
                emit(uint8_t(s >> 4), d + i, have);
                i += have;
            } else if (s == 0xF1 || s == 0xF3) {
                const uint32_t have = n - i < 2 ? n - i : 2;
                emit(2, d + i, have);
                i += have;
            } else if (s == 0xF2) {
                const uint32_t have = n - i < 3 ? n - i : 3;
                emit(3, d + i, have);
                i += have;
            } else if (s == 0xF6 || s == 0xF7) {
                emit(5, d + i, 1);
                ++i;
            } else if (s == 0xF4 || s == 0xF5 || s == 0xF9 || s == 0xFD) {
                ++i;
                while (i < n && d[i] < 0x80) ++i;  // and the data bytes behind it
            } else if (s >= 0xF8) {
                emit(15, d + i, 1);
                ++i;
            } else {
                // System exclusive (0xF0, or data bytes that continue one):
                // three bytes to an event, up to its end.
                uint32_t end = i + 1;
                while (end < n && d[end] < 0x80) ++end;
                const bool closed = end < n && d[end] == 0xF7;
                if (closed) ++end;
                while (i < end) {
                    const uint32_t left = end - i;
                    if (left == 1 && !closed) {
                        if (!emit(15, d + i, 1)) return written;
                        ++i;
                    } else if (closed && left <= 3) {
                        // Codes 5, 6 and 7 end a system exclusive with one, two or three bytes;
                        // code 4 carries three and says more follow. F0 01 02 03 F7 on cable 0
                        // becomes 04 F0 01 02 and then 06 03 F7 00.
                        if (!emit(uint8_t(left == 1 ? 5 : left == 2 ? 6 : 7), d + i, left)) return written;
                        i = end;
                    } else {
                        const uint32_t take = left < 3 ? left : 3;
                        if (!emit(4, d + i, take)) return written;
                        i += take;
                    }
                }
            }
        }
    }
    return written;
}

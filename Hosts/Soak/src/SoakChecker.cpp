/*
 * Compares what came out of a run of the audio and MIDI path with what the shared World record
 * says was played and sent. OutputChecker walks the device's packets and hands each frame to
 * FrameRules, InputChecker follows the codes found in the input ring, and MidiChecker parses the
 * bytes seen on two sides. Mismatches go to World::fail, and the data is folded into its digest.
 * The announcement windows in World excuse losses, and OutputChecker closes them when a later
 * stream is heard. Poll the output before taking input blocks of the same span, because the input
 * check looks up the gaps that poll records.
 */
#include "SoakChecker.h"

#include <QS_StateChange.h>

#include <algorithm>
#include <cstdio>

namespace sim::soak {

namespace {

// A player is heard this long after it saw itself running (the kernel mixes
// from its next pass; the device has the frames a few milliseconds later,
// the loopback's input later still).
constexpr uint64_t kSettleOutputNs = 30 * kMs;
constexpr uint64_t kSettleInputNs = 150 * kMs;
// Heard within this many frames of the start position the kernel gave it
// (a player writes its ring every 4 ms; a later start was a player's own lateness).
constexpr uint32_t kStartSlackFrames = 2205;
// An announcement explains a stream's end this close to it.
constexpr uint64_t kEndBeforeNs = 300 * kMs;
constexpr uint64_t kEndAfterNs = 500 * kMs;
// Samples and MIDI near an announcement may be gone.
constexpr uint64_t kGraceNs = 100 * kMs;
// How long a MIDI message may take to arrive, outside windows.
constexpr uint64_t kMidiTransitNs = 2 * kSecond;

// The longest a stream may take to be heard again after what starts its recovery.
uint64_t recoveryBound(uint32_t cause) {
    // The bound is counted from the window's restartNs, not from its opening, so the two 5 s cases
    // start at different events. A stream broken with its restart at 2000 ms is overdue once the
    // judged time is past 3000 ms.
    switch (cause) {
        case STC_STREAM_BROKEN:
            return 1 * kSecond;  // request 31, 100 ms, request 32, the stream's start
        case STC_SYSTEMSLEEP:
            return 5 * kSecond;  // from the wake: the HAL plug-in waits 3 s first
        default:
            return 5 * kSecond;  // from the replug: matching, start, the players open and configure
    }
}

std::string hex(uint32_t v) {
    char b[16];
    // Samples are 24 bits wide, so the sign extension is masked off: -1 prints as 0xFFFFFF. The
    // text takes 8 characters and the terminator, which fits the buffer.
    std::snprintf(b, sizeof b, "0x%06X", v & 0xFFFFFFu);
    return b;
}

}  // namespace

// ---- FrameRules

const Owner* ownerOfField(const World& world, uint32_t field, uint64_t t) {
    // The interval is half open: at assignedNs the field already belongs to the owner, at
    // releasedNs it no longer does. Null means that nobody had the field at t.
    for (const Owner& o : world.owners)
        if (o.field == field && t >= o.assignedNs && t < o.releasedNs) return &o;
    return nullptr;
}

// Positions restart with the stream, and so do the sets of owners that went silent or were
// reported as missing. A player that fell silent in the last stream may therefore be heard again
// in this one without a report.
void FrameRules::beginStream(uint64_t) {
    for (Run& r : m_runs) r = Run{};
    m_heard = false;
    m_firstHeardNs = 0;
    m_silenceBefore = false;
}

// Finds the owner of a field as ownerOfField does, but remembers the answer with the span [from,
// to) over which it holds, since this runs for each field of each frame. That nobody has the field
// is remembered as well. With owners at [100, 200) and [300, 400), t = 250 gives null for [200,
// 300).
const Owner* FrameRules::ownerOf(uint32_t field, uint64_t t) {
    Cached& c = m_cache[field];
    // The version must match too: a new assignment or a release changes the answer inside a span
    // that was already remembered.
    if (t >= c.from && t < c.to && c.version == m_world.ownersChanged) return c.owner;
    c = Cached{nullptr, 0, kForever, m_world.ownersChanged};
    for (const Owner& o : m_world.owners) {
        if (o.field != field) continue;
        // A field's owners follow one another: the next may begin only after
        // the last was released.
        if (t >= o.assignedNs && t < o.releasedNs) {
            c.owner = &o;
            c.from = o.assignedNs;
            c.to = o.releasedNs;
        } else if (o.assignedNs > t) {
            c.to = std::min(c.to, o.assignedNs);
        } else if (o.releasedNs <= t) {
            c.from = std::max(c.from, o.releasedNs);
        }
    }
    return c.owner;
}

// Wire windows count only for the rules that run on input. On the device's output, lost packets
// are counted into the stream position instead, so they need no excuse here.
bool FrameRules::excused(uint64_t t) const {
    if (m_world.inWindow(t, t, kGraceNs, kGraceNs)) return true;
    return m_input && m_world.inWireWindow(t);
}

void FrameRules::fail(uint64_t t, int channel, int64_t expected, int64_t received,
                      const std::string& detail) {
    Mismatch m;
    m.timeNs = t;
    m.where = m_where;
    m.channel = channel;
    m.expected = expected;
    m.received = received;
    m.detail = detail;
    m_world.fail(m);
}

// Reads the position, modulo kModulus, from the first field that is heard, valid and owned. If
// there is none it returns false and leaves `position` as it was.
bool FrameRules::positionOf(const int32_t* s, uint64_t t, uint32_t& position) {
    for (uint32_t f = 0; f < kFields; ++f) {
        const FieldReading r = readField(s, f);
        const Owner* o = ownerOf(f, t);
        if (r.zero || !r.valid || !o) continue;
        position = o->code.position(r.x);
        return true;
    }
    return false;
}

// Silent fields are passed over, so a frame of pure silence matches any position. A field that is
// heard must have an owner and carry exactly that owner's code for the position.
bool FrameRules::matches(const int32_t* s, uint64_t position, uint64_t t) {
    for (uint32_t f = 0; f < kFields; ++f) {
        const FieldReading r = readField(s, f);
        if (r.zero) continue;
        const Owner* o = ownerOf(f, t);
        if (!o || !r.valid || r.x != o->code.code(uint32_t(position % kModulus))) return false;
    }
    return true;
}

// Checks one frame at a known stream position. Field f is byte f of the sample in each channel,
// and those bytes together form the code that the field's owner should have written there. The run
// kept per field turns single frames into events: first heard, gone silent, heard again. `t` is
// the time used for ownership and excuses. Returns false if anything was reported.
bool FrameRules::frame(const int32_t* s, uint64_t position, uint64_t t) {
    bool ok = true;
    bool silence = false;
    const uint32_t p = uint32_t(position % kModulus);
    for (uint32_t f = 0; f < kFields; ++f) {
        const FieldReading r = readField(s, f);
        const Owner* o = ownerOf(f, t);
        Run& run = m_runs[f];
        if (r.zero) {
            if (run.active) {
                run.active = false;
                // Recorded even when the silence is excused or the player has stopped, so that a
                // return in this stream can be noticed below. The run becoming inactive also
                // limits the report to the first silent frame.
                run.ended.insert(run.owner);
                silence = true;
                // Going silent is an error only while the owner's stop still lies after t.
                if (run.owner->stoppedNs > t && !excused(t)) {
                    ok = false;
                    fail(t, -1, 0, 0,
                         run.owner->name + " (field " + std::to_string(f) +
                             ") went silent while it plays, at stream position " + std::to_string(position));
                }
            } else if (o && o->stoppedNs > t && !run.ended.count(o) && !run.missed.count(o) &&
                       o->runningAt(t, m_input ? kSettleInputNs : kSettleOutputNs) &&
                       (m_input || o->startedBy(uint32_t(position % kModulus), t, kSettleOutputNs)) &&
                       !excused(t)) {
                silence = true;
                // One report per owner and stream. An excused frame does not get here, so the
                // player is still checked on the frames after the window.
                run.missed.insert(o);
                ok = false;
                fail(t, -1, 0, 0,
                     o->name + " (field " + std::to_string(f) +
                         ") runs but is not heard, at stream position " + std::to_string(position));
            }
            continue;
        }
        // Sound in a field without an owner has no code to compare with, so the report shows the
        // whole sample of the first channel.
        if (!o) {
            ok = false;
            fail(t, 0, 0, s[0] & 0xFFFFFF, "field " + std::to_string(f) + " is heard while no player has it");
            continue;
        }
        const uint32_t x = o->code.code(p);
        if (!r.valid || r.x != x) {
            ok = false;
            // The first channel whose byte differs, with the sample it should have had.
            uint32_t c = 0;
            while (c + 1 < kChannels && r.bytes[c] == fieldByte(x, c)) ++c;
            // Only this field's byte is replaced, so that errors in the other fields do not show
            // up in this report. For field 1 with 0x123456 received and a byte 0xAB wanted, the
            // expected sample reads 0x12AB56.
            const uint32_t mask = 0xFFu << (8 * f);
            const uint32_t got = uint32_t(s[c]) & 0xFFFFFFu;
            const uint32_t want = (got & ~mask) | (fieldByte(x, c) << (8 * f));
            std::string detail = o->name + " (field " + std::to_string(f) + ") at stream position " +
                                 std::to_string(position) + ": " + hex(want) + " expected, " + hex(got) +
                                 " received";
            // A wrong but valid code still names a position, which shows how far the sound slipped
            // rather than only that it differs.
            if (r.valid)
                detail += " (the code of position " + std::to_string(o->code.position(r.x)) + " mod M)";
            fail(t, int(c), want, got, detail);
        }
        // A new run begins after silence, or when the field changes hands without a silent frame
        // between. A frame with a wrong code also gets here and counts as heard.
        if (!run.active || run.owner != o) {
            if (run.ended.count(o) && !excused(t)) {
                ok = false;
                fail(t, -1, 0, 0,
                     o->name + " is heard again after it went silent, at stream position " +
                         std::to_string(position));
            }
            // Only the output knows the stream position, so only there can the first sound be held
            // against the starts the kernel gave. The distance is taken modulo M: a start at M -
            // 10 first heard at 5 is 15 frames late and passes, while a start at 6 heard at 5
            // gives M - 1 and fails.
            if (!m_input) {
                bool fromStart = false;
                for (const Owner::Start& start : o->starts)
                    if ((p + kModulus - start.position) % kModulus <= kStartSlackFrames) fromStart = true;
                if (!fromStart) {
                    ok = false;
                    fail(t, -1, 0, 0,
                         o->name + " is first heard at stream position " + std::to_string(position) +
                             ", not at a start the kernel gave it");
                }
            }
            run.active = true;
            run.owner = o;
        }
        // The time of the first sound in the stream, of whichever field. OutputChecker uses it as
        // the closing time of the open windows.
        if (!m_heard) {
            m_heard = true;
            m_firstHeardNs = t;
        }
    }
    m_silenceBefore = silence;
    return ok;
}

// ---- OutputChecker

void OutputChecker::beginStream(const OrvexOutputPacket& first) {
    m_stream = first.stream;
    m_index = 0;
    m_lost = 0;
    m_streamStartNs = first.timeNs;
    m_windowClosed = false;
    ++m_streams;
    m_rules.beginStream(first.timeNs);
    m_world.digest.add(first.stream ^ (first.timeNs << 8));
}

// Works on m_stream, m_index and m_lastPacketNs of the stream that is ending, so it has to run
// before beginStream replaces them. Stream 0 stands for none, which makes the very first call
// return at once.
void OutputChecker::endStream() {
    if (!m_stream) return;
    // A stream ends only where an announcement says why.
    bool announced = false;
    // With the last packet at 10000 ms, a window opened from 9700 to 10500 ms explains the end.
    // The margin is added on the left rather than subtracted on the right, because the times are
    // unsigned and a stream may end in the first 300 ms.
    for (const Window& w : m_world.windows)
        if (w.openNs + kEndBeforeNs >= m_lastPacketNs && w.openNs <= m_lastPacketNs + kEndAfterNs)
            announced = true;
    if (!announced) {
        Mismatch m;
        m.timeNs = m_lastPacketNs;
        m.where = "device output";
        m.detail = "stream " + std::to_string(m_stream) + " ended after " + std::to_string(m_index) +
                   " frames without an announcement";
        m_world.fail(m);
    }
    m_stream = 0;
}

// Takes the packets up to `upTo`, checks their frames in order and then judges the recovery
// windows. m_nextFrame carries the place reached from one call to the next.
void OutputChecker::poll(const OrvexAudioEngine& engine, uint64_t now, uint64_t upTo) {
    // Packets the wire lost since the last look.
    const OrvexOutputStats stats = engine.outputStats();
    if (stats.lostPackets > m_lostSeen) {
        const std::vector<OrvexLostPacket> lost = engine.lostPackets();
        // The new losses are the last entries of the list: 12 in total with 9 seen means the last
        // 3. The cap keeps the iterator inside the list when it holds fewer entries than that.
        const uint64_t fresh = std::min<uint64_t>(stats.lostPackets - m_lostSeen, lost.size());
        m_pendingLost.insert(m_pendingLost.end(), lost.end() - std::ptrdiff_t(fresh), lost.end());
        m_lostSeen = stats.lostPackets;
    }
    // Only what this look checks: the packets up to `upTo` and their frames.
    const std::vector<OrvexOutputPacket> packets = engine.outputPacketsFrom(m_nextFrame, upTo);
    const OrvexReceivedFrames frames = engine.receivedFramesFrom(
        m_nextFrame, packets.empty() ? m_nextFrame : packets.back().firstFrame + packets.back().frames);
    // The device's record no longer holds these frames. Moving m_nextFrame on keeps the next look
    // from reporting them again.
    if (frames.first > m_nextFrame) {
        Mismatch m;
        m.timeNs = now;
        m.where = "device output";
        m.detail = "the checker fell behind the device's record by " +
                   std::to_string(frames.first - m_nextFrame) + " frames";
        m_world.fail(m);
        m_nextFrame = frames.first;
    }
    for (const OrvexOutputPacket& p : packets) {
        if (p.timeNs > upTo) break;
        if (p.firstFrame < m_nextFrame) continue;
        // The stream must change before the losses are handled: beginStream sets m_lost to zero,
        // and a loss is matched against the current stream's number.
        if (p.stream != m_stream) {
            endStream();
            beginStream(p);
        }
        // Losses that lie ahead of this packet move its position forward. After 1000 received
        // frames and 44 lost ones, the next frame is checked as position 1044, so the loss itself
        // is not reported as wrong codes.
        while (!m_pendingLost.empty() && m_pendingLost.front().beforeFrame <= p.firstFrame) {
            const OrvexLostPacket& l = m_pendingLost.front();
            if (l.stream == m_stream) {
                m_gaps.push_back({m_stream, m_index + m_lost, l.frames, l.timeNs});
                // Keeps the list short. InputChecker accepts a gap only for 5 s after it, so old
                // entries lose their use.
                if (m_gaps.size() > 256) m_gaps.pop_front();
                m_lost += l.frames;
                m_lostFrames += l.frames;
                m_world.digest.add(l.timeNs ^ l.frames);
            }
            m_pendingLost.pop_front();
        }
        for (uint32_t i = 0; i < p.frames; ++i) {
            const uint64_t index = p.firstFrame + i;
            if (index < frames.first || index >= frames.first + frames.frames()) break;
            const int32_t* s = &frames.samples[size_t(index - frames.first) * frames.channels];
            // The frames of a packet share the packet's time. The result can be ignored, since the
            // rules have already reported whatever they found.
            m_rules.frame(s, m_index + m_lost, p.timeNs);
            m_world.digest.add(uint64_t(uint32_t(s[0])) << 32 | uint32_t(s[1]));
            m_samples += frames.channels;
            ++m_index;
        }
        m_nextFrame = p.firstFrame + p.frames;
        m_lastPacketNs = p.timeNs;
        // The first frame heard in a stream that began after a window opened closes it.
        if (!m_windowClosed && m_rules.heard()) {
            m_windowClosed = true;
            for (Window& w : m_world.windows) {
                // A window that opened after this stream began is left open: the sound heard may
                // come from before the interruption, so it proves no recovery. Only a later stream
                // closes it.
                if (w.closeNs != kForever || w.openNs >= m_streamStartNs) continue;
                w.closeNs = m_rules.firstHeardNs();
            }
        }
    }
    // Every open window must close within its bound.
    for (Window& w : m_world.windows) {
        if (w.closeNs != kForever) continue;
        const uint64_t from = w.restartNs;
        // A restartNs of zero means nothing has started the recovery clock yet. Time is judged
        // only as far as `upTo`, because later packets have not been looked at, and `overdue`
        // limits each window to one report.
        if (from && std::min(now, upTo) > from + recoveryBound(w.cause) && !w.overdue) {
            w.overdue = true;
            Mismatch m;
            m.timeNs = now;
            m.where = "recovery";
            m.detail = "the stream was not heard again within " +
                       std::to_string(recoveryBound(w.cause) / kMs) + " ms of the announcement at " +
                       std::to_string(from / kMs) + " ms";
            m_world.fail(m);
        }
    }
}

void OutputChecker::finish(uint64_t) {
    // The last stream ends with the final unplug, which nobody announces.
    m_stream = 0;
}

// ---- InputChecker

void InputChecker::fail(uint64_t t, int channel, int64_t expected, int64_t received,
                        const std::string& detail) {
    Mismatch m;
    m.timeNs = t;
    m.where = "input ring";
    m.channel = channel;
    m.expected = expected;
    m.received = received;
    m.detail = detail;
    m_world.fail(m);
}

bool InputChecker::excused(uint64_t t) const {
    // The reader looks a little after the device played: widen by the latency and its cycle.
    return m_world.inWindow(t, t, kGraceNs + kSettleInputNs, kGraceNs) || m_world.inWireWindow(t);
}

namespace {

// Frames of a block from `i` on in which a field stays silent.
size_t silentRun(const Reader::Block& b, size_t i, uint32_t field) {
    size_t n = 0;
    while ((i + n + 1) * kChannels <= b.samples.size() &&
           readField(&b.samples[(i + n) * kChannels], field).zero)
        ++n;
    return n;
}

}  // namespace

// Follows each field through the ring by continuity: a heard code must name the position one past
// the previous one. Blocks later than `upTo` wait in m_pending for the next call, so they are
// judged only when the output has been checked that far. The blocks are expected in time order,
// because the loop stops at the first later one.
void InputChecker::take(std::vector<Reader::Block> blocks, const OutputChecker& output, uint64_t upTo) {
    for (Reader::Block& b : blocks) m_pending.push_back(std::move(b));
    for (; !m_pending.empty() && m_pending.front().timeNs <= upTo; m_pending.pop_front()) {
        const Reader::Block& b = m_pending.front();
        // A new epoch breaks continuity, so what was followed before is forgotten and each field
        // starts afresh.
        if (b.epoch != m_epoch) {
            m_epoch = b.epoch;
            for (Follow& f : m_fields) f = Follow{};
        }
        const uint64_t t = b.timeNs;
        const size_t n = b.samples.size() / kChannels;
        for (size_t i = 0; i < n; ++i) {
            const int32_t* s = &b.samples[i * kChannels];
            const uint64_t q = uint64_t(b.position) + i;
            m_samples += kChannels;
            m_world.digest.add((uint64_t(uint32_t(s[0])) << 32 | uint32_t(s[1])) ^ (q << 1));
            for (uint32_t field = 0; field < kFields; ++field) {
                Follow& f = m_fields[field];
                const FieldReading r = readField(s, field);
                const Owner* o = ownerOfField(m_world, field, t);
                if (r.zero) {
                    // Only the first silent frame can report this, because `active` is cleared
                    // below.
                    if (f.active && f.owner->stoppedNs > t && !excused(t))
                        fail(t, -1, 0, 0,
                             f.owner->name + " (field " + std::to_string(field) +
                                 ") went silent in the input ring while it plays, at ring position " +
                                 std::to_string(uint32_t(q)) + " (for " +
                                 std::to_string(silentRun(b, i, field)) + ", frame " + std::to_string(i) +
                                 " of " + std::to_string(n) + " read at once" + " frames)");
                    if (!f.active && o && !f.missedTold && o->stoppedNs > t && o->runningAt(t, 2 * kSecond) &&
                        !excused(t)) {
                        // Told once per field until the epoch changes. The player has 2 s to
                        // become audible here before its silence counts.
                        f.missedTold = true;
                        fail(t, -1, 0, 0,
                             o->name + " (field " + std::to_string(field) +
                                 ") plays but is not heard in the input ring, at ring position " +
                                 std::to_string(uint32_t(q)));
                    }
                    f.active = false;
                    continue;
                }
                if (!o || !r.valid) {
                    if (!excused(t))
                        fail(t, 0, 0, s[0] & 0xFFFFFF,
                             "field " + std::to_string(field) +
                                 (o ? " carries no code" : " is heard while no player has it") +
                                 " in the input ring, at ring position " + std::to_string(uint32_t(q)));
                    // Following stops, so the next valid frame starts a new run and is not
                    // compared with the position before the break.
                    f.active = false;
                    continue;
                }
                const uint32_t said = o->code.position(r.x);
                if (f.active && f.owner == o) {
                    // The successor wraps: after M - 1 comes 0.
                    const uint32_t want = (f.position + 1) % kModulus;
                    if (said != want) {
                        // Frames the wire lost on the way out (a gap the device knows of).
                        const uint32_t delta = (said + kModulus - want) % kModulus;
                        bool explained = excused(t);
                        // A jump is accepted if it is exactly as long as a gap the output
                        // recorded. If 501 was due and 545 arrives, delta is 44, and a loss of 44
                        // frames no more than 5 s earlier explains it.
                        for (const OutputChecker::Gap& g : output.gaps())
                            if (g.frames == delta && g.timeNs + 5 * kSecond >= t) explained = true;
                        if (!explained) {
                            const uint32_t x = o->code.code(want);
                            uint32_t c = 0;
                            while (c + 1 < kChannels && r.bytes[c] == fieldByte(x, c)) ++c;
                            const uint32_t mask = 0xFFu << (8 * field);
                            const uint32_t got = uint32_t(s[c]) & 0xFFFFFFu;
                            const uint32_t wantSample = (got & ~mask) | (fieldByte(x, c) << (8 * field));
                            fail(t, int(c), wantSample, got,
                                 o->name + " (field " + std::to_string(field) + ") at ring position " +
                                     std::to_string(uint32_t(q)) + ": the code of position " +
                                     std::to_string(want) + " mod M expected, that of " +
                                     std::to_string(said) + " received");
                        }
                    }
                } else if (m_world.loopbackLatency < 0) {
                    // A negative latency means not measured yet, so the first field that begins to
                    // be followed sets it once. It is the ring position less the position the code
                    // names, modulo M: ring position 1000 carrying code 840 gives 160.
                    m_world.loopbackLatency =
                        int64_t((uint64_t(uint32_t(q)) % kModulus + kModulus - said) % kModulus);
                }
                f.active = true;
                f.owner = o;
                // Takes the position received rather than the one wanted, so a slip is reported
                // once and following goes on from the new place.
                f.position = said;
            }
        }
    }
}

// ---- MidiChecker

void MidiChecker::fail(const Side& side, uint64_t t, int64_t expected, int64_t received,
                       const std::string& detail) {
    Mismatch m;
    m.timeNs = t;
    m.where = side.where;
    m.expected = expected;
    m.received = received;
    m.detail = detail;
    m_world.fail(m);
}

// A message is judged by the time it was sent, from its first byte until 500 ms after its last,
// with the grace on both sides. A number that was not sent has no such time and is not excused.
bool MidiChecker::excused(uint32_t seq) const {
    if (seq >= m_world.midiSent.size()) return false;
    const MidiSent& s = m_world.midiSent[seq];
    return m_world.inWindow(s.firstNs, s.lastNs + kMidiTransitNs / 4, kGraceNs, kGraceNs);
}

void MidiChecker::missing(Side& side, int64_t from, int64_t to, uint64_t t, bool final) {
    for (int64_t seq = from; seq < to; ++seq) {
        // overdueTold is one past the highest number already reported, which keeps a message that
        // poll called overdue from being reported again when a later one arrives.
        if (excused(uint32_t(seq)) || uint64_t(seq) < side.overdueTold) continue;
        fail(side, t, seq, to,
             "message " + std::to_string(seq) +
                 (final ? " never arrived" : " never arrived (a later one did)"));
        side.overdueTold = uint64_t(seq) + 1;
    }
}

// Checks a finished message in stages: shape, content, then order. Only a message that passes them
// all moves lastSeq, so a corrupted one later counts as missing too unless it is excused.
void MidiChecker::complete(Side& side, uint64_t t) {
    const std::vector<uint8_t>& m = side.message;
    if (m.size() < 9 || m[1] != 0x7D) {
        fail(side, t, 0, int64_t(m.size()), "a SysEx message that is not the sender's");
        return;
    }
    // The number is sent in four groups of 7 bits, lowest first, since SysEx data bytes must stay
    // below 0x80. Bytes 5 and 2 followed by two zeros give 5 + 2 * 128 = 261.
    const uint32_t seq = uint32_t(m[2]) | uint32_t(m[3]) << 7 | uint32_t(m[4]) << 14 | uint32_t(m[5]) << 21;
    // The whole message can be rebuilt from the seed and the number, so the comparison needs no
    // stored copy.
    const std::vector<uint8_t> want = midiMessage(m_world.options.seed, seq);
    if (seq >= m_world.midiSent.size() || m != want) {
        size_t at = 0;
        while (at < m.size() && at < want.size() && m[at] == want[at]) ++at;
        // -1 stands for the end of a message, when one is a prefix of the other.
        fail(side, t, at < want.size() ? want[at] : -1, at < m.size() ? m[at] : -1,
             "message " + std::to_string(seq) + " corrupted at byte " + std::to_string(at));
        return;
    }
    if (int64_t(seq) <= side.lastSeq) {
        fail(side, t, side.lastSeq + 1, seq, "message " + std::to_string(seq) + " repeated or out of order");
        return;
    }
    // After number 4, the arrival of 7 reports 5 and 6. This must come before lastSeq moves.
    missing(side, side.lastSeq + 1, seq, t, false);
    side.lastSeq = seq;
    ++side.checked;
    m_world.digest.add(uint64_t(seq) << 8 | (side.where.size() & 0xFF));
}

// With 6 bytes the whole number is there, and the message can be excused by its own sending time.
// A shorter piece can only be judged by the time of the cut, so its window is wider by the transit
// time. The callers change inMessage, not this method.
void MidiChecker::cut(Side& side, uint64_t t) {
    const std::vector<uint8_t>& m = side.message;
    if (m.size() >= 6) {
        const uint32_t seq =
            uint32_t(m[2]) | uint32_t(m[3]) << 7 | uint32_t(m[4]) << 14 | uint32_t(m[5]) << 21;
        if (excused(seq)) return;
        fail(side, t, 0, int64_t(m.size()),
             "message " + std::to_string(seq) + " cut after " + std::to_string(m.size()) + " bytes");
    } else if (!m_world.inWindow(t, t, kGraceNs + kMidiTransitNs, kGraceNs)) {
        fail(side, t, 0, int64_t(m.size()), "a message cut after " + std::to_string(m.size()) + " bytes");
    }
}

// Assembles SysEx messages from single bytes. The state lives in the Side, so a message may be
// spread over several polls.
void MidiChecker::byte(Side& side, uint8_t b, uint64_t t) {
    if (b >= 0xF8) return;  // real-time bytes may come anywhere
    if (b == 0xF0) {
        // The cut has to be reported first, because the next line overwrites the bytes it reads.
        if (side.inMessage) cut(side, t);
        side.message.assign(1, b);
        side.inMessage = true;
    } else if (b == 0xF7 && side.inMessage) {
        side.message.push_back(b);
        side.inMessage = false;
        complete(side, t);
    } else if (b < 0x80 && side.inMessage) {
        side.message.push_back(b);
        // Without this limit a lost 0xF7 would let the message grow without end. The bytes that
        // follow are then treated as outside a message.
        if (side.message.size() > 256) {
            side.inMessage = false;
            fail(side, t, 0xF7, b, "a message that does not end");
        }
    } else {
        // Another status byte, or a byte with no message open. A status byte inside a message is
        // reported twice outside windows: as the cut and as a stray byte.
        if (side.inMessage) cut(side, t);
        side.inMessage = false;
        if (!m_world.inWindow(t, t, kGraceNs + kMidiTransitNs, kGraceNs))
            fail(side, t, -1, b, "a byte outside any message");
    }
}

// Both sides are measured against the same list of sent messages. The bytes up to `upTo` are
// consumed first, as otherwise messages that have arrived would be called overdue below.
void MidiChecker::poll(const OrvexMidi& midi, uint64_t now, uint64_t upTo) {
    for (const MidiByteRecord& r : midi.receivedFrom(m_toDevice.consumed)) {
        if (r.timeNs > upTo) break;
        byte(m_toDevice, r.byte, r.timeNs);
        ++m_toDevice.consumed;
    }
    for (; m_fromDevice.consumed < m_world.midiReceived.size(); ++m_fromDevice.consumed) {
        const size_t i = m_fromDevice.consumed;
        // midiReceived and midiReceivedNs run in parallel, one time per byte. The byte stays
        // unconsumed for the next poll.
        if (m_world.midiReceivedNs[i] > upTo) break;
        byte(m_fromDevice, m_world.midiReceived[i], m_world.midiReceivedNs[i]);
    }
    // Messages long overdue.
    const uint64_t judged = std::min(now, upTo);
    for (Side* side : {&m_toDevice, &m_fromDevice}) {
        for (uint64_t seq = uint64_t(side->lastSeq + 1); seq < m_world.midiSent.size(); ++seq) {
            const MidiSent& s = m_world.midiSent[seq];
            // A message whose last byte went out at 10.0 s is overdue from 12.0 s on. The loop can
            // stop here because the later messages were sent later.
            if (s.lastNs + kMidiTransitNs > judged) break;
            if (seq < side->overdueTold || excused(uint32_t(seq))) continue;
            fail(*side, judged, seq, side->lastSeq, "message " + std::to_string(seq) + " overdue");
            side->overdueTold = seq + 1;
        }
    }
}

// Whatever the last poll left unconsumed counts as never arrived, so poll up to the end before
// calling this. Messages already told as overdue are not repeated.
void MidiChecker::finish(uint64_t now) {
    for (Side* side : {&m_toDevice, &m_fromDevice}) {
        if (side->inMessage) cut(*side, now);
        missing(*side, side->lastSeq + 1, int64_t(m_world.midiSent.size()), now, true);
    }
}

}  // namespace sim::soak

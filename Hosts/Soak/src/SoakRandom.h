// The soak's only source of chance: a seeded generator (splitmix64 to seed,
// xoshiro256** to draw), the same on every machine and standard library.
// Each purpose draws from a stream of its own, so adding draws to one (more
// MIDI, say) moves nothing of another (the faults).
#pragma once

#include <cstdint>

namespace sim::soak {

class Rng {
  public:
    Rng(uint64_t seed, uint64_t stream) {
        uint64_t x = seed ^ (stream * 0x9E3779B97F4A7C15ull);
        for (uint64_t& s : m_s) s = splitmix(x);
    }
    uint64_t next() {
        const uint64_t result = rotl(m_s[1] * 5, 7) * 9;
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }
    // Uniform in [0, n); 0 for n == 0.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    // Uniform in [lo, hi].
    int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(below(uint64_t(hi - lo) + 1)); }
    // Uniform in [0, 1).
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return unit() < p; }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t m_s[4];
};

// Streams of the seed.
enum : uint64_t {
    kStreamFaults = 1,
    kStreamPlayers = 2,
    kStreamMidi = 3,
    kStreamControl = 4,
    kStreamHostile = 5,
    kStreamSabotage = 6,
};

// A running digest (FNV-1a over 64-bit words).
class Digest {
  public:
    void add(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            m_h ^= (v >> (8 * i)) & 0xFF;
            m_h *= 0x100000001B3ull;
        }
    }
    uint64_t value() const { return m_h; }

  private:
    uint64_t m_h = 0xCBF29CE484222325ull;
};

}  // namespace sim::soak

// Walking raw descriptors: each one starts with its length and type byte. A
// descriptor whose length is 0 or runs past the bytes present is broken and
// ends the walk; nothing is ever read from behind the buffer.
#pragma once

#include <cstdint>

#include <USBByteBuffer.h>

struct KVDescriptorAt {
    explicit KVDescriptorAt(const USBByteBuffer& buffer)
        : start(buffer.getReadPos()),
          length(buffer.peek(0)),
          type(buffer.peek(1)),
          fits(length != 0 && length <= buffer.getRemaining()) {}

    uint32_t end() const { return start + length; }

    uint32_t start;
    uint8_t length;
    uint8_t type;
    bool fits;
};

inline void seekTo(USBByteBuffer& buffer, uint32_t position) {
    uint32_t now = buffer.getReadPos();
    if (position > now)
        buffer.forward(position - now);
    else if (position < now)
        buffer.rewind(now - position);
}

// After a scan that stopped short of the descriptor's end, move to its end.
inline void passOver(USBByteBuffer& buffer, const KVDescriptorAt& d) {
    if (buffer.getReadPos() < d.end()) seekTo(buffer, d.end());
}

#!/usr/bin/env python3
# Writes the seed files of the two fuzz targets; each is named after what it exercises.
import os, struct

here = os.path.dirname(os.path.abspath(__file__))

def config(body, total=None, num_if=2):
    total = 9 + len(body) if total is None else total
    return bytes([9, 2]) + struct.pack('<H', total) + bytes([num_if, 1, 0, 0x80, 250]) + body

def iface(n, alt, neps, cls=0xFF):
    return bytes([9, 4, n, alt, neps, cls, 0, 0, 0])

def ep(addr, attr, mps, interval):
    return bytes([7, 5, addr, attr]) + struct.pack('<H', mps) + bytes([interval])

high = (iface(0, 0, 0) + iface(0, 1, 3) + ep(0x01, 5, 288, 1) + ep(0x02, 2, 512, 0) + ep(0x83, 3, 64, 4) +
        iface(1, 0, 0) + iface(1, 1, 2) + ep(0x84, 2, 512, 0) + ep(0x85, 0x11, 64, 4))
full = (iface(0, 0, 0) + iface(0, 1, 3) + ep(0x01, 5, 294, 1) + ep(0x02, 2, 64, 0) + ep(0x83, 3, 16, 1) +
        iface(1, 0, 0) + iface(1, 1, 1) + ep(0x84, 5, 294, 1))
audio_ep = bytes([9, 5, 0x01, 5]) + struct.pack('<H', 0x1400) + bytes([1, 0, 0]) + bytes([7, 0x25, 1, 0x81, 2, 1, 0])

descriptors = {
    'orvex-high-speed.bin': config(high),
    'orvex-full-speed.bin': config(full),
    'truncated-config.bin': config(high)[:40],
    'zero-length-descriptor.bin': config(iface(0, 0, 0) + bytes([0, 4, 0, 0])),
    'total-length-past-end.bin': config(iface(0, 0, 0), total=4096),
    'total-length-shorter-than-header.bin': config(b'', total=3),
    'endpoint-before-interface.bin': config(ep(0x81, 3, 8, 1) + iface(0, 0, 1) + ep(0x82, 2, 64, 0)),
    'short-interface.bin': config(bytes([5, 4, 0, 0, 1]) + ep(0x81, 3, 8, 1)),
    'short-endpoint.bin': config(iface(0, 0, 1) + bytes([4, 5, 0x81, 3])),
    'class-specific-descriptors.bin': config(iface(1, 1, 1, 1) + bytes([8, 0x24, 2, 1, 2, 3, 24, 0]) + audio_ep),
    'descriptor-runs-past-end.bin': config(iface(0, 0, 0) + bytes([200, 0x24, 1])),
    'nested-configuration.bin': config(config(b'', num_if=0)),
    'device-descriptor.bin': bytes([18, 1, 0, 2, 0xFF, 0, 0, 64, 0x39, 0x6B, 0x26, 0, 0, 1, 1, 2, 3, 1]),
    'string-odd-length.bin': bytes([7, 3, ord('O'), 0, ord('r'), 0, ord('v')]),
    'string-length-past-end.bin': bytes([255, 3, ord('O'), 0]),
    'empty.bin': b'',
}

def req(t, r, v, i, l, data=b''):
    return bytes([0]) + bytes([t, r]) + struct.pack('<HHH', v, i, l) + data

def pkt(addr, typ, cap, data=b''):
    return bytes([1, addr, typ]) + struct.pack('<H', cap) + bytes(3) + data

configure = (req(0, 5, 2, 0, 0) + req(0, 9, 1, 0, 0) + req(1, 11, 1, 0, 0) + req(1, 11, 1, 1, 0))
controls = {
    'enumerate-and-configure.bin': bytes([1]) + configure + req(0x80, 6, 0x0200, 0, 4095),
    'set-cur-short-data.bin': bytes([1]) + configure + req(0x22, 1, 0x0100, 0x01, 1, b'\x44') +
                              req(0x22, 1, 0x0100, 0x01, 3, b'\x44'),
    'set-cur-every-endpoint.bin': bytes([0]) + configure + b''.join(
        req(0x22, 1, 0x0100, a, 3, b'\x44\xac\x00') + req(0xA2, 0x81, 0x0100, a, 3) for a in (0, 1, 2, 0x83, 0x84, 0x85, 0xFF)),
    'vendor-requests.bin': bytes([1]) + req(0xC0, 0x56, 0, 0, 15) + req(0xC0, 0x49, 0, 0, 1) + req(0x40, 0x49, 0xFFFF, 0, 0) +
                           req(0x40, 0x41, 0xFFFF, 0x0102, 0) + req(0x40, 0x54, 7, 0xFFFF, 0) + req(0x40, 0x44, 0, 0, 0) +
                           req(0x40, 0x52, 0, 0, 0) + req(0xC0, 0x41, 0x0D00, 0x0101, 5),
    'string-index-255.bin': bytes([0]) + req(0x80, 6, 0x03FF, 0x0409, 255) + req(0x80, 6, 0x0300, 0, 2),
    'clear-halt-unknown-endpoint.bin': bytes([1]) + configure + req(2, 1, 0, 0x8F, 0) + req(2, 1, 0, 0xFF01, 0),
    'set-interface-to-device.bin': bytes([1]) + configure + req(0, 11, 0xFFFF, 0xFFFF, 0),
    'packets-on-every-endpoint.bin': bytes([1]) + configure + pkt(0x01, 1, 288, bytes(288)) + pkt(0x84, 2, 512) +
                                     pkt(0x85, 1, 64) + pkt(0x83, 3, 64) + pkt(0x02, 2, 0x7FF, bytes(100)) + pkt(0x86, 1, 0x7FF),
    'packets-at-full-speed.bin': bytes([0]) + configure + pkt(0x84, 1, 294) + pkt(0x01, 1, 2000, bytes(50)),
}

for folder, files in (('descriptors', descriptors), ('control', controls)):
    path = os.path.join(here, 'corpus', folder)
    os.makedirs(path, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(path, name), 'wb') as f:
            f.write(data)

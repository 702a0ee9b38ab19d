// Any bytes as a device's descriptors: the parser and the describer must
// neither read past the bytes nor stop making progress.
#include <cstddef>
#include <cstdint>

#include <sim/usb/Descriptors.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sim::usb;
    ConfigurationDescriptor config;
    ParseResult r = parseConfiguration(data, size, config);
    if (r.ok) {
        (void)describeConfiguration(config, Speed::High);
        (void)describeConfiguration(config, Speed::Full);
        for (auto& i : config.interfaces)
            for (auto& e : i.endpoints) (void)e.periodMicroframes(Speed::High);
        // What the builder makes of it parses again to the same interfaces.
        std::vector<uint8_t> bytes = buildConfiguration(config);
        ConfigurationDescriptor again;
        if (bytes.size() <= 0xFFFF) {
            ParseResult r2 = parseConfiguration(bytes.data(), bytes.size(), again);
            if (!r2.ok || again.interfaces.size() != config.interfaces.size()) __builtin_trap();
        }
    }
    if (auto d = DeviceDescriptor::parse(data, size)) (void)describeDevice(*d, "a", "b", "c");
    (void)parseStringDescriptor(data, size);
    return 0;
}

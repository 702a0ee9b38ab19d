// A simulated hub: the root hub of the host controller, or an external hub
// plugged into one of its ports. It answers the standard requests a host
// sends to any device (descriptors, address, configuration) and stalls the
// rest; ports are the host controller's business.
#pragma once

#include <mutex>

#include <sim/usb/Descriptors.h>
#include <sim/usb/Function.h>

namespace sim::usb {

class Hub : public Function {
  public:
    // `root`: the controller's own root hub (its product ID tells them apart).
    // A self-powered hub (and the root hub) gives each port 500 mA, a
    // bus-powered one 100 mA.
    Hub(uint8_t ports, Speed speed, bool root = false, bool selfPowered = true);

    Speed maxSpeed() const override { return m_speed; }
    uint8_t hubPorts() const override { return m_ports; }
    uint32_t portPower() const override { return m_selfPowered ? 250 : 50; }
    void connected(BusLink* link, Speed speed) override;
    void disconnected() override;
    void busReset() override;
    ControlReply control(const ControlRequest& request) override;
    PacketResult in(EndpointType type, uint8_t address, const BusTime& when, uint8_t* buffer,
                    size_t capacity) override;
    PacketResult out(EndpointType type, uint8_t address, const BusTime& when, const uint8_t* data,
                     size_t length) override;

    const DeviceDescriptor& descriptor() const { return m_device; }

  private:
    std::mutex m_lock;
    uint8_t m_ports;
    Speed m_speed;
    DeviceDescriptor m_device;
    ConfigurationDescriptor m_config;
    uint8_t m_configuration = 0;
    bool m_root;
    bool m_selfPowered;
};

}  // namespace sim::usb

// One USB interface of a configuration: the main interface (the first
// descriptor seen of its number) holds its alternate settings; each of them
// holds its endpoints and class-specific descriptors. No locks: the tree is
// built and changed on the thread that starts or configures the device, under
// the service's device lock.
#pragma once

#include <cstdint>

#include <APIDeviceInfo.h>
#include <KVClassDescriptors.h>
#include <KVDeviceFamily.h>
#include <KVPipeDescriptor.h>
#include <KVSimpleObject.h>
#include <USBByteBuffer.h>

class KVConfigurationDescriptor;
class IOService;
class IOUSBInterface;

class KVInterfaceDescriptor : public KVSimpleObject {
  public:
    enum : uint8_t {
        kClassAudio = 1,
        kClassHID = 3,
        kClassVendor = 0xFF,
        kSubClassAudioControl = 1,
        kSubClassAudioStreaming = 2,
        kSubClassMidiStreaming = 3,
    };

    KVInterfaceDescriptor(KVConfigurationDescriptor* configuration, KVInterfaceDescriptor* parent)
        : m_pConfiguration(configuration), m_pParent(parent) {}
    ~KVInterfaceDescriptor() override;
    KVInterfaceDescriptor(const KVInterfaceDescriptor&) = delete;
    KVInterfaceDescriptor& operator=(const KVInterfaceDescriptor&) = delete;

    // Reads one interface descriptor and what belongs to it: its alternate
    // settings (main interfaces only), endpoints and class descriptors. Stops
    // in front of the next interface, or behind a descriptor of a type that
    // does not belong to interfaces.
    bool scan(USBByteBuffer& buffer, VIDPID device);

    // The standard 9-byte descriptor image of this interface.
    void getUSBInterfaceDescriptor(uint8_t (&descriptor)[9]) const;

    bool isAudioControl() const { return is(kClassAudio, kSubClassAudioControl); }
    bool isAudioStreaming() const { return is(kClassAudio, kSubClassAudioStreaming); }
    bool isMidiInterface() const { return is(kClassAudio, kSubClassMidiStreaming); }
    bool isHIDInterface() const { return is(kClassHID, 0); }
    bool isVendorInterface() const { return bInterfaceClass == kClassVendor; }
    void makeAudioStreaming();
    bool isAudioStreamingIn() const;
    bool isAudioStreamingOut() const;

    KVInterfaceDescriptor* getAlternateSetting(uint8_t setting);
    KVInterfaceDescriptor* getAlternateSettingByIndex(int i) const;
    KVInterfaceDescriptorSpecificAS* getAudioStreamingSpecific(int i) const;
    KVPipeDescriptor* getPipeByIndex(int i) const;
    KVPipeDescriptor* getPipeByAddress(uint8_t address) const;
    KVPipeDescriptor* getPipeByID(uint8_t id) const;
    KVPipeDescriptor* getBulkInPipe() const;
    KVPipeDescriptor* getBulkOutPipe() const;
    KVPipeDescriptor* getInterruptInPipe() const;
    KVPipeDescriptor* getInterruptOutPipe() const;
    KVPipeDescriptor* getIsocInPipe() const;
    KVPipeDescriptor* getIsocOutPipe() const;
    KVPipeDescriptor* getIsocInPipeInRange(uint32_t min, uint32_t max) const;
    KVPipeDescriptor* getIsocOutPipeInRange(uint32_t min, uint32_t max) const;

    // Formats: the Type I format descriptors of this interface, searched from
    // the audio-streaming list's index `start` on.
    bool hasCapabilities(uint32_t rate, uint8_t channels, uint8_t bits, VIDPID device) const;
    KVInterfaceDescriptor* findAlternateSetting(uint32_t rate, uint8_t channels, uint8_t bits, VIDPID device);
    void getAPIInterfaceInfo(APIInterfaceInfo& info, VIDPID device) const;
    // Returns the index of the format descriptor used, -1 when none is left.
    int getAPIInterfaceAlternateInfo(APIInterfaceAlternateInfo& info, VIDPID device, int start) const;

    KVInterfaceDescriptorSpecificAS* getOrCreateAS();
    KVInterfaceDescriptorSpecificAS* createAS();

    IOUSBInterface* getInterface() const { return m_pUSBIF; }
    // Binds the IOKit interface (and opens it for `service` into this
    // alternate setting when asked); false only when the open fails, the
    // interface staying bound. close gives both up, setting the alternate
    // back to 0 first when asked. Configuration thread.
    bool setInterface(IOService* service, IOUSBInterface* interface, bool open);
    void close(bool resetAlternate);

    void clear();

    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;

    KVConfigurationDescriptor* m_pConfiguration;
    KVInterfaceDescriptor* m_pParent;  // null for a main interface
    VIDPID mVIDPID;

    KVSimpleArray mAudioControl;    // KVInterfaceDescriptorSpecificAC
    KVSimpleArray mAudioStreaming;  // KVInterfaceDescriptorSpecificAS
    KVSimpleArray mAlternates;      // KVInterfaceDescriptor, main interfaces only
    KVSimpleArray mPipes;           // KVPipeDescriptor
    KVSimpleArray mHID;             // KVHIDDescriptor

    bool mbOpen = false;                 // binding asked to open the interface
    IOService* m_pOpenedFor = nullptr;   // retained while held
    IOUSBInterface* m_pUSBIF = nullptr;  // retained while bound

  private:
    bool is(uint8_t cls, uint8_t sub) const { return bInterfaceClass == cls && bInterfaceSubClass == sub; }
    void applyInterfaceClassRule();
    void applyDuplicateRule(KVInterfaceDescriptor* added);
    bool ownsNextInterface(USBByteBuffer& buffer) const;
    void scanAlternate(USBByteBuffer& buffer, VIDPID device);
    void scanPipe(USBByteBuffer& buffer);
    void scanHID(USBByteBuffer& buffer);
    void scanClassInterface(USBByteBuffer& buffer);
};

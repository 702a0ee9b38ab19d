// The constants of CoreAudio that the plug-ins use: status codes, object,
// scope and element IDs, class IDs, property selectors and their values.
// Most are four-character codes, written here as their 32-bit values.
#pragma once

#include <MacTypes.h>

// Status codes
enum : UInt32 {
    // A four-character code packs its ASCII characters with the first in the highest byte: 's' 73,
    // 't' 74, 'o' 6F, 'p' 70 give 0x73746F70. ASCII stays below 0x80, so these errors remain
    // positive when they are returned as a signed OSStatus, and zero alone means success.
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 0x73746F70,            // 'stop'
    kAudioHardwareUnspecifiedError = 0x77686174,           // 'what'
    // The answer for a selector that the object does not have, as opposed to a bad object ID or a
    // buffer of the wrong size.
    kAudioHardwareUnknownPropertyError = 0x77686F3F,       // 'who?'
    kAudioHardwareBadPropertySizeError = 0x2173697A,       // '!siz'
    kAudioHardwareIllegalOperationError = 0x6E6F7065,      // 'nope'
    // The next three differ in which kind of ID was not recognised: any object, a device or a
    // stream.
    kAudioHardwareBadObjectError = 0x216F626A,             // '!obj'
    kAudioHardwareBadDeviceError = 0x21646576,             // '!dev'
    kAudioHardwareBadStreamError = 0x21737472,             // '!str'
    kAudioHardwareUnsupportedOperationError = 0x756E6F70,  // 'unop'
    kAudioDeviceUnsupportedFormatError = 0x21646174,       // '!dat'
    kAudioDevicePermissionsError = 0x21686F67,             // '!hog'
};

// Objects, scopes and elements
enum : UInt32 {
    kAudioObjectUnknown = 0,
    // The system object and the plug-in object share ID 1. Clients of the hardware layer use it
    // for the system, a server plug-in uses it for itself, so the interface in use decides the
    // meaning.
    kAudioObjectSystemObject = 1,
    kAudioObjectPlugInObject = 1,
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,       // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,        // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,       // 'outp'
    kAudioObjectPropertyScopePlayThrough = 0x70747275,  // 'ptru'
    // Wildcards serve to match addresses, for example when listening for changes; they do not name
    // a real scope or element.
    kAudioObjectPropertyScopeWildcard = 0x2A2A2A2A,     // '****'
    // Element 0 stands for the object as a whole and single channels count from 1. Both names have
    // the same value, so either can be used but not both as cases of one switch.
    kAudioObjectPropertyElementMaster = 0,
    kAudioObjectPropertyElementMain = 0,
    kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
    // The device scopes repeat the values of the object scopes above and are interchangeable with
    // them.
    kAudioDevicePropertyScopeInput = 0x696E7074,        // 'inpt'
    kAudioDevicePropertyScopeOutput = 0x6F757470,       // 'outp'
    kAudioDevicePropertyScopePlayThrough = 0x70747275,  // 'ptru'
};

// Classes
enum : UInt32 {
    kAudioObjectClassID = 0x616F626A,             // 'aobj'
    kAudioPlugInClassID = 0x61706C67,             // 'aplg'
    kAudioDeviceClassID = 0x61646576,             // 'adev'
    kAudioStreamClassID = 0x61737472,             // 'astr'
    kAudioControlClassID = 0x6163746C,            // 'actl'
    // A general class followed by its special one: volume belongs to level, mute to boolean and
    // data source to selector. Code that knows only the general class can still handle the special
    // one through its base class.
    kAudioLevelControlClassID = 0x6C76656C,       // 'lvel'
    kAudioVolumeControlClassID = 0x766C6D65,      // 'vlme'
    kAudioBooleanControlClassID = 0x746F676C,     // 'togl'
    kAudioMuteControlClassID = 0x6D757465,        // 'mute'
    kAudioSelectorControlClassID = 0x736C6374,    // 'slct'
    kAudioDataSourceControlClassID = 0x64737263,  // 'dsrc'
};

// Object properties
enum : UInt32 {
    // Lets a caller that does not know an object's class fall back to the more general one.
    kAudioObjectPropertyBaseClass = 0x62636C73,               // 'bcls'
    kAudioObjectPropertyClass = 0x636C6173,                   // 'clas'
    // Has the same value as kAudioStreamPropertyOwningDevice, so for a stream the two questions
    // are one and need one handler.
    kAudioObjectPropertyOwner = 0x73746476,                   // 'stdv'
    // Has the same value as kAudioDevicePropertyDeviceNameCFString; the manufacturer and element
    // names below likewise match their CFString device selectors. A switch can list only one name
    // of each pair.
    kAudioObjectPropertyName = 0x6C6E616D,                    // 'lnam'
    kAudioObjectPropertyModelName = 0x6C6D6F64,               // 'lmod'
    kAudioObjectPropertyManufacturer = 0x6C6D616B,            // 'lmak'
    kAudioObjectPropertyElementName = 0x6C63686E,             // 'lchn'
    kAudioObjectPropertyOwnedObjects = 0x6F776E64,            // 'ownd'
    kAudioObjectPropertyCustomPropertyInfoList = 0x63757374,  // 'cust'
    kAudioObjectPropertySelectorWildcard = 0x2A2A2A2A,        // '****'
    kAudioObjectPropertyListenerAdded = 0x6C697361,           // 'lisa'
    kAudioObjectPropertyListenerRemoved = 0x6C697372,         // 'lisr'
};

// Plug-in properties
enum : UInt32 {
    kAudioPlugInPropertyDeviceList = 0x64657623,            // 'dev#'
    // The UID travels as the qualifier and the object ID comes back as the data;
    // kAudioObjectUnknown means that no device has that UID.
    kAudioPlugInPropertyTranslateUIDToDevice = 0x75696464,  // 'uidd'
    kAudioPlugInPropertyResourceBundle = 0x72737263,        // 'rsrc'
    kAudioPlugInPropertyBundleID = 0x70696964,              // 'piid'
};

// Device properties
enum : UInt32 {
    kAudioDevicePropertyConfigurationApplication = 0x63617070,        // 'capp'
    kAudioDevicePropertyDeviceUID = 0x75696420,                       // 'uid '
    kAudioDevicePropertyModelUID = 0x6D756964,                        // 'muid'
    kAudioDevicePropertyTransportType = 0x7472616E,                   // 'tran'
    kAudioDevicePropertyRelatedDevices = 0x616B696E,                  // 'akin'
    kAudioDevicePropertyClockDomain = 0x636C6B64,                     // 'clkd'
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,                   // 'livn'
    // Concerns IO in the asking process, while the next selector covers any process on the system.
    kAudioDevicePropertyDeviceIsRunning = 0x676F696E,                 // 'goin'
    kAudioDevicePropertyDeviceIsRunningSomewhere = 0x676F6E65,        // 'gone'
    kAudioDevicePropertyDeviceCanBeDefaultDevice = 0x64666C74,        // 'dflt'
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 0x73666C74,  // 'sflt'
    // Shares its value with kAudioStreamPropertyLatency. The object asked decides which is meant,
    // and the two latencies add up along the signal path.
    kAudioDevicePropertyLatency = 0x6C746E63,                         // 'ltnc'
    kAudioDevicePropertyStreams = 0x73746D23,                         // 'stm#'
    kAudioObjectPropertyControlList = 0x6374726C,                     // 'ctrl'
    // The distance in frames that IO must keep from the hardware's current position, counted
    // separately from latency.
    kAudioDevicePropertySafetyOffset = 0x73616674,                    // 'saft'
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,               // 'nsrt'
    kAudioDevicePropertyAvailableNominalSampleRates = 0x6E737223,     // 'nsr#'
    kAudioDevicePropertyIcon = 0x69636F6E,                            // 'icon'
    kAudioDevicePropertyIsHidden = 0x6869646E,                        // 'hidn'
    kAudioDevicePropertyPreferredChannelsForStereo = 0x64636832,      // 'dch2'
    kAudioDevicePropertyPreferredChannelLayout = 0x73726E64,          // 'srnd'
    // The number of frames between two successive zero time stamps, from which the host works out
    // the device's clock.
    kAudioDevicePropertyZeroTimeStampPeriod = 0x72696E67,             // 'ring'
    kAudioDevicePropertyPlugIn = 0x706C7567,                          // 'plug'
    kAudioDevicePropertyDeviceHasChanged = 0x64696666,                // 'diff'
    // Same value as kAudioDevicePropertyDeviceIsRunningSomewhere, so a handler cannot tell the two
    // apart.
    kAudioDevicePropertyDeviceIsRunningSomewhereElse = 0x676F6E65,    // 'gone'
    kAudioDeviceProcessorOverload = 0x6F766572,                       // 'over'
    // Holds the process ID of the exclusive owner, or -1 when the device is free for all.
    kAudioDevicePropertyHogMode = 0x6F696E6B,                         // 'oink'
    // Counted in frames, while kAudioDevicePropertyBufferSize counts bytes: 512 frames of
    // interleaved stereo 32-bit float are 512 * 2 * 4 = 4096 bytes.
    kAudioDevicePropertyBufferFrameSize = 0x6673697A,                 // 'fsiz'
    kAudioDevicePropertyBufferFrameSizeRange = 0x66737A23,            // 'fsz#'
    kAudioDevicePropertyBufferSize = 0x6273697A,                      // 'bsiz'
    kAudioDevicePropertyBufferSizeRange = 0x62737A23,                 // 'bsz#'
    kAudioDevicePropertyUsesVariableBufferFrameSizes = 0x7666737A,    // 'vfsz'
    kAudioDevicePropertyIOProcStreamUsage = 0x73757365,               // 'suse'
    kAudioDevicePropertyActualSampleRate = 0x61737274,                // 'asrt'
    // The plain names return C strings and the CFString variants return CFString objects, so the
    // buffer sizes differ: the text's length against one reference.
    kAudioDevicePropertyDeviceName = 0x6E616D65,                      // 'name'
    kAudioDevicePropertyDeviceNameCFString = 0x6C6E616D,              // 'lnam'
    kAudioDevicePropertyDeviceManufacturer = 0x6D616B72,              // 'makr'
    kAudioDevicePropertyDeviceManufacturerCFString = 0x6C6D616B,      // 'lmak'
    kAudioDevicePropertyChannelNameCFString = 0x6C63686E,             // 'lchn'
    // Returns an AudioBufferList with one buffer per stream, so its size depends on the number of
    // streams and must be asked first.
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,             // 'slay'
    // Same value as kAudioStreamPropertyVirtualFormat; asking a device or a stream reaches the
    // same kind of format.
    kAudioDevicePropertyStreamFormat = 0x73666D74,                    // 'sfmt'
    kAudioDevicePropertyStreamFormats = 0x73666D23,                   // 'sfm#'
    kAudioDevicePropertyStreamFormatSupported = 0x73666D3F,           // 'sfm?'
    kAudioDevicePropertyStreamFormatMatch = 0x73666D6D,               // 'sfmm'
    kAudioDevicePropertyJackIsConnected = 0x6A61636B,                 // 'jack'
    // Runs from 0 to 1, while the next selector gives the same control in decibels.
    kAudioDevicePropertyVolumeScalar = 0x766F6C6D,                    // 'volm'
    kAudioDevicePropertyVolumeDecibels = 0x766F6C64,                  // 'vold'
    kAudioDevicePropertyVolumeRangeDecibels = 0x76646223,             // 'vdb#'
    // The two conversions take the input value in the same buffer that receives the result; they
    // do not change the volume.
    kAudioDevicePropertyVolumeScalarToDecibels = 0x76326462,          // 'v2db'
    kAudioDevicePropertyVolumeDecibelsToScalar = 0x64623276,          // 'db2v'
    // Equal to kAudioMuteControlClassID, which does no harm because one is a selector and the
    // other a class ID, and they are not compared with each other.
    kAudioDevicePropertyMute = 0x6D757465,                            // 'mute'
    kAudioDevicePropertyPlayThru = 0x74687275,                        // 'thru'
    kAudioDevicePropertyDataSource = 0x73737263,                      // 'ssrc'
    kAudioDevicePropertyDataSources = 0x73736323,                     // 'ssc#'
    // Takes an AudioValueTranslation that points to the source ID and to the place for the name,
    // not a bare name buffer.
    kAudioDevicePropertyDataSourceNameForIDCFString = 0x6C73636E,     // 'lscn'
    kAudioDevicePropertyDataSourceNameForID = 0x7373636E,             // 'sscn'
    kAudioDevicePropertyClockSource = 0x63737263,                     // 'csrc'
    kAudioDevicePropertyClockSources = 0x63736323,                    // 'csc#'
    kAudioDevicePropertyClockSourceNameForIDCFString = 0x6C63736E,    // 'lcsn'
    kAudioDevicePropertyClockSourceNameForID = 0x6373636E,            // 'cscn'
    kAudioDevicePropertySupportsMixing = 0x6D69783F,                  // 'mix?'
    kAudioDevicePropertySubVolumeScalar = 0x73766C6D,                 // 'svlm'
    kAudioDevicePropertySubVolumeDecibels = 0x73766C64,               // 'svld'
    kAudioDevicePropertySubMute = 0x736D7574,                         // 'smut'
};

// Stream properties
enum : UInt32 {
    kAudioStreamPropertyIsActive = 0x73616374,                  // 'sact'
    // The value 0 means output and 1 means input.
    kAudioStreamPropertyDirection = 0x73646972,                 // 'sdir'
    kAudioStreamPropertyTerminalType = 0x7465726D,              // 'term'
    // The device channel that carries the stream's first channel, counted from 1. After a stereo
    // stream that starts at 1, the next one starts at 3.
    kAudioStreamPropertyStartingChannel = 0x7363686E,           // 'schn'
    kAudioStreamPropertyLatency = 0x6C746E63,                   // 'ltnc'
    // The virtual format is what IO procs see; the physical format below is what the hardware
    // uses. Changing one can change the other.
    kAudioStreamPropertyVirtualFormat = 0x73666D74,             // 'sfmt'
    kAudioStreamPropertyAvailableVirtualFormats = 0x73666D61,   // 'sfma'
    kAudioStreamPropertyPhysicalFormat = 0x70667420,            // 'pft '
    // Lists formats with their sample rate ranges, while the next selector belongs to the older
    // style and lists plain format descriptions.
    kAudioStreamPropertyAvailablePhysicalFormats = 0x70667461,  // 'pfta'
    kAudioStreamPropertyPhysicalFormats = 0x70667423,           // 'pft#'
    kAudioStreamPropertyOwningDevice = 0x73746476,              // 'stdv'
};

// Control properties
enum : UInt32 {
    // Scope and element together tell which part of the device a control acts on, such as the
    // output side and channel 1.
    kAudioControlPropertyScope = 0x63736370,                         // 'cscp'
    kAudioControlPropertyElement = 0x63656C6D,                       // 'celm'
    kAudioLevelControlPropertyScalarValue = 0x6C637376,              // 'lcsv'
    kAudioLevelControlPropertyDecibelValue = 0x6C636476,             // 'lcdv'
    kAudioLevelControlPropertyDecibelRange = 0x6C636472,             // 'lcdr'
    // Converts by the control's own curve without setting it; the value goes in and comes back in
    // the same buffer.
    kAudioLevelControlPropertyConvertScalarToDecibels = 0x6C637364,  // 'lcsd'
    kAudioLevelControlPropertyConvertDecibelsToScalar = 0x6C636473,  // 'lcds'
    kAudioBooleanControlPropertyValue = 0x6263766C,                  // 'bcvl'
    kAudioSelectorControlPropertyCurrentItem = 0x73636369,           // 'scci'
    kAudioSelectorControlPropertyAvailableItems = 0x73636169,        // 'scai'
    // The item's ID is passed as the qualifier, because the name belongs to one item and not to
    // the control.
    kAudioSelectorControlPropertyItemName = 0x7363696E,              // 'scin'
};

// Values of properties
enum : UInt32 {
    kAudioDeviceTransportTypeUSB = 0x75736220,                   // 'usb '
    kAudioStreamTerminalTypeDigitalAudioInterface = 0x73706466,  // 'spdf'
    // For a custom property that takes no qualifier; the other two say which CoreFoundation type
    // is exchanged.
    kAudioServerPlugInCustomPropertyDataTypeNone = 0,
    kAudioServerPlugInCustomPropertyDataTypeCFString = 0x63667374,        // 'cfst'
    kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = 0x706C7374,  // 'plst'
};

// IO operations of the Audio Server host
enum : UInt32 {
    // The thread operation spans the whole life of an IO thread and the cycle operation one pass;
    // reading input and writing the mix happen within a cycle.
    kAudioServerPlugInIOOperationThread = 0x74687264,     // 'thrd'
    kAudioServerPlugInIOOperationCycle = 0x6379636C,      // 'cycl'
    kAudioServerPlugInIOOperationReadInput = 0x72656164,  // 'read'
    kAudioServerPlugInIOOperationWriteMix = 0x72697465,   // 'rite'
};

// Audio formats
enum : UInt32 {
    kAudioFormatLinearPCM = 0x6C70636D,  // 'lpcm'
};
enum : UInt32 {
    // These are bits to be combined, unlike the codes above, so test them with a mask and not by
    // equality.
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    // Each channel then has a buffer of its own and the bytes per frame describe one channel: 4
    // and not 8 for stereo 32-bit float.
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    kAudioFormatFlagIsNonMixable = 1u << 6,
    // Zero stands for little-endian, so the big-endian bit stays clear. Being zero, it cannot be
    // tested with a mask.
    kAudioFormatFlagsNativeEndian = 0,
    // Works out to 1 | 8 = 9.
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
    // The linear PCM names are the same bits under other names and mix freely with the ones above.
    kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
    kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger,
    kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
    kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved,
};

// Time-stamp validity
enum : UInt32 {
    // Each bit vouches for one field of an AudioTimeStamp; a field whose bit is clear must not be
    // read.
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampWordClockTimeValid = 1u << 3,
    kAudioTimeStampSMPTETimeValid = 1u << 4,
    // Works out to 1 | 2 = 3. To require both fields, compare the masked flags with this value,
    // since a nonzero result may mean just one.
    kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

// Channel layouts and labels
enum : UInt32 {
    // A layout tag keeps its channel count in the low 16 bits. Here and in the bitmap tag the
    // count is 0, because the channels come from the layout's descriptions or its bitmap.
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
    kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16,
    // Unknown marks a channel whose role is not known, while 0 marks one that is present but
    // carries nothing.
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
    kAudioChannelLabel_Unused = 0,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
};

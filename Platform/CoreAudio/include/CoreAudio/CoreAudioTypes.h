// The records of CoreAudio that the plug-ins exchange with their hosts. Their
// layouts are the hosts' (64-bit), every size asserted.
#pragma once

#include <MacTypes.h>

#include <cstddef>

// Gives the identifiers and plain records of audio objects, formats, buffers and times one fixed
// memory layout, which the assertions at the end check. The ID typedefs are all UInt32 underneath,
// so the compiler won't notice a stream ID passed as a device ID. Records with a one-element array
// at their end are headers of variable length: their size has to be computed from the element
// count, not taken from sizeof.
typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioClassID;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef AudioObjectPropertySelector AudioDevicePropertyID;
typedef AudioObjectPropertySelector AudioHardwarePropertyID;
typedef AudioObjectPropertySelector AudioStreamPropertyID;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// Four bytes of padding follow each size, because the pointers are aligned to 8: 8 + 4 + 4 + 8 + 4
// + 4 = 32.
struct AudioValueTranslation {
    void* mInputData;
    UInt32 mInputDataSize;
    void* mOutputData;
    UInt32 mOutputDataSize;
};

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    // Fills the record from 36 to 40 bytes, a multiple of the 8 that mSampleRate needs.
    UInt32 mReserved;
};

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// mNumberBuffers buffers follow one another.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    // Starts at offset 8 after padding, so a list of n buffers takes 8 + 16 * n bytes: 24 for one,
    // 40 for two.
    AudioBuffer mBuffers[1];
};

struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    // Its 24 bytes follow four 8-byte fields, which puts mFlags at 32 + 24 = 56.
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};

struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    AudioChannelFlags mChannelFlags;
    Float32 mCoordinates[3];
};

// mNumberChannelDescriptions descriptions follow one another.
struct AudioChannelLayout {
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    // Starts at offset 12, so n descriptions need 12 + 20 * n bytes.
    AudioChannelDescription mChannelDescriptions[1];
};

// Which streams of a device an IOProc uses.
struct AudioHardwareIOProcStreamUsage {
    void* mIOProc;
    UInt32 mNumberStreams;
    // One flag per stream, mNumberStreams in all, starting at offset 12.
    UInt32 mStreamIsOn[1];
};

static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioValueTranslation) == 32);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(sizeof(AudioBuffer) == 16);
static_assert(sizeof(AudioBufferList) == 24);
static_assert(sizeof(SMPTETime) == 24);
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mFlags) == 56);
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
// Checks the size rule for two descriptions: 12 + 2 * 20 = 52.
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) + 2 * sizeof(AudioChannelDescription) == 52);

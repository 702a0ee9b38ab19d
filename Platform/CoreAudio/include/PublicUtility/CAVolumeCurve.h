// Raw control values to decibels and back, and the scalar (0..1) a user
// sees. Raw values map linearly to decibels between the curve's ends; the
// scalar rises with the raw value. Every conversion is monotone and exact
// at both ends; out-of-range inputs are clamped.
#pragma once

#include <MacTypes.h>

class CAVolumeCurve {
  public:
    CAVolumeCurve() = default;
    // Replaces the curve's range.
    void AddRange(SInt32 minRaw, SInt32 maxRaw, Float32 minDB, Float32 maxDB);
    void ResetRange();
    bool HasRange() const { return mHasRange; }

    SInt32 GetMinimumRaw() const { return mMinRaw; }
    SInt32 GetMaximumRaw() const { return mMaxRaw; }
    Float32 GetMinimumDB() const { return mMinDB; }
    Float32 GetMaximumDB() const { return mMaxDB; }

    Float32 ConvertRawToDB(SInt32 raw) const;
    SInt32 ConvertDBToRaw(Float32 dB) const;
    Float32 ConvertRawToScalar(SInt32 raw) const;
    SInt32 ConvertScalarToRaw(Float32 scalar) const;
    Float32 ConvertDBToScalar(Float32 dB) const;
    Float32 ConvertScalarToDB(Float32 scalar) const;

  private:
    bool mHasRange = false;
    SInt32 mMinRaw = 0, mMaxRaw = 0;
    Float32 mMinDB = 0, mMaxDB = 0;
};

// The exception that carries one CoreAudio status.
#pragma once

#include <MacTypes.h>

class CAException {
  public:
    explicit CAException(OSStatus error) : mError(error) {}
    OSStatus GetError() const { return mError; }

  private:
    OSStatus mError;
};

#pragma once

#include "common/time.h"

namespace siteward {

// The time as a cycle reads it: the system clock in a run, a fake in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() = 0;
};

}  // namespace siteward

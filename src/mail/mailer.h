#pragma once

#include "common/error.h"
#include "targets/config.h"

namespace siteward {}  // namespace siteward

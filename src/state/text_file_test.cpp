#include "state/text_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

}  // namespace
}  // namespace siteward

/*
 * Checks that the release name is "corvanta-desktop@" followed directly by the CORVANTA_VERSION
 * string.
 */
#include "app/version.h"

#include <gtest/gtest.h>

namespace corvanta::desktop::app {
namespace {

TEST(Version, ReleaseNameJoinsPackageAndVersion) {
  EXPECT_EQ(release_name(), std::string("corvanta-desktop@") + CORVANTA_VERSION);
}

}  // namespace
}  // namespace corvanta::desktop::app

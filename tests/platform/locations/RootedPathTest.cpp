/*
 * Tests how RootedPath puts the directory in VLT_ROOT before an absolute path, with the variable
 * set or removed anew for each case.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/locations/RootedPath.h"

namespace {

TEST(RootedPath, PrefixesOnlyWhenTheRootIsSet) {
  struct Case { const char* root; const char* path; const char* want; };
  // An unset and an empty root both leave the path alone, and slashes at the root's end are
  // dropped. A path already under the root is not prefixed twice, but "/tmp/rx" merely begins with
  // the text "/tmp/r" and is prefixed.
  const Case cases[] = {
      {nullptr, "/var/opt/VLTRelay/vltrelay.config", "/var/opt/VLTRelay/vltrelay.config"},
      {"", "/var/log/VLTRelay.log", "/var/log/VLTRelay.log"},
      {"/tmp/r", "/var/log/VLTRelay.log", "/tmp/r/var/log/VLTRelay.log"},
      {"/tmp/r//", "/var/opt/x", "/tmp/r/var/opt/x"},
      {"/tmp/r", "/tmp/r/var/log/VLTRelay.log", "/tmp/r/var/log/VLTRelay.log"},
      {"/tmp/r", "/tmp/rx/var/log", "/tmp/r/tmp/rx/var/log"},
  };
  for (const Case& c : cases) {
    if (c.root) ::setenv("VLT_ROOT", c.root, 1); else ::unsetenv("VLT_ROOT");
    EXPECT_EQ(UnixPlatform::RootedPath(c.path), c.want);
  }
  ::unsetenv("VLT_ROOT");
}

}  // namespace

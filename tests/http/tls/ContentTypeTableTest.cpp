#include "http/tls/ContentTypeTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ContentTypeTable, LooksUpTheTextAfterTheLastDotExactly) {
  const ContentTypeTable table;
  EXPECT_EQ(table.Count(), 447u);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/www/index.html", "text/html"},
      {"/www/report.HTML", ""},
      {"/www/archive.tar.gz", "application/x-gzip"},
      {"/www/build.2/data", ""},
      {"/www/ends.", ""},
      {"/www/noextension", ""},
      {"/a.jpg", "image/pjpeg"},
      {"/a.jpeg", "image/jpeg"},
      {"/a.zip", "multipart/x-zip"},
      {"/a.json", ""},
      {"/a.svg", ""},
      {"/a.xml", "text/xml"},
      {"/a.bmp", "image/x-windows-bmp"},
      {"/a.crt", "application/x-x509-user-cert"},
      {"/a.js", "application/x-javascript"},
      {"/a.css", "text/css"},
      {"/a.txt", "text/plain"},
      {"/a.exe", "application/octet-stream"},
      {"/a.bin", "application/x-macbinary"},
      {"/a.com", "text/plain"},
      {"/a.shtml", "text/x-server-parsed-html"},
      {"/a.mc$", "application/x-magic-cap-package-1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AsStringView(table.Lookup(FileLocation(MakeRef(c.path))).Ref()), c.type);
  }
}

}  // namespace

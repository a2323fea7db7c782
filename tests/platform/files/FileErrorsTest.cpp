#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/locations/FileLocation.h"

namespace {

using filetest::Loc;

std::string Describe(const FileIOError& e) { return std::string(AsStringView(e.Description())); }

TEST(FileIOError, TextNamesTypeLocationAndSystemError) {
  const FileNotFoundError e(Loc("/var/x"), ENOENT);
  const std::string want = std::string("File error \"") + ReadableTypeName(typeid(FileNotFoundError)) +
                           "\" on \"/var/x\" : \"Error 0x2%: " + std::strerror(ENOENT) + "\"";
  EXPECT_EQ(Describe(e), want);
  EXPECT_STREQ(e.what(), want.c_str());
  EXPECT_EQ(e.ErrorNumber(), ENOENT);
  EXPECT_EQ(AsStringView(e.LocationText()), "/var/x");
}

TEST(FileIOError, PiecesAppearOnlyWhenPresent) {
  EXPECT_EQ(Describe(EmptyFileLocationError(0)), std::string("File error \"") + ReadableTypeName(typeid(EmptyFileLocationError)) + "\"");
  const FileMoveError move(Loc("/from"), Loc("/to"), 0);
  EXPECT_EQ(Describe(move), std::string("File error \"") + ReadableTypeName(typeid(FileMoveError)) + "\" on \"/from\" and \"/to\"");
  const FileIOError noLocation(EIO);
  EXPECT_NE(Describe(noLocation).find("\" : \"Error 0x5%: "), std::string::npos);
  const FileIOError raw(FileLocation::FromRawBytes(filetest::RawRef("\xff")), 0);
  EXPECT_NE(Describe(raw).find("on \"ff\""), std::string::npos);
}

TEST(FileIOError, SystemErrorTextIsHexadecimalAndNeverEmpty) {
  EXPECT_EQ(AsStringView(SystemErrorText(13)), std::string("Error 0xd%: ") + std::strerror(13));
  EXPECT_EQ(AsStringView(SystemErrorText(255)).substr(0, 12), "Error 0xff%:");
  EXPECT_EQ(AsStringView(SystemErrorText(-1)).substr(0, 18), "Error 0xffffffff%:");
  // A number the C library does not know still gets its generic text.
  EXPECT_GT(AsStringView(SystemErrorText(100000)).size(), std::string("Error 0x186a0%: ").size());
}

TEST(FileIOError, FromErrnoChoosesTheClass) {
  struct Case { int err; const std::type_info& type; };
  const Case cases[] = {
      {EPERM, typeid(FilePermissionError)},   {EACCES, typeid(FilePermissionError)},
      {ENOENT, typeid(FileNotFoundError)},    {EIO, typeid(FileIOError)},
      {EBADF, typeid(FileIOError)},           {EAGAIN, typeid(FileLockError)},
      {ENOMEM, typeid(FileResourceError)},    {ENFILE, typeid(FileResourceError)},
      {EMFILE, typeid(FileResourceError)},    {ENOTDIR, typeid(DirectoryNotFoundError)},
      {ENAMETOOLONG, typeid(DirectoryNotFoundError)}, {ENOSPC, typeid(FileIOError)},
      {EXDEV, typeid(FileIOError)},
  };
  for (const Case& c : cases) {
    try {
      FileIOError::FromErrno(Loc("/p"), c.err);
      ADD_FAILURE() << "nothing thrown for " << c.err;
    } catch (const FileIOError& e) {
      EXPECT_EQ(typeid(e), c.type) << c.err;
      EXPECT_EQ(e.ErrorNumber(), c.err);
      EXPECT_EQ(AsStringView(e.LocationText()), "/p");
    }
  }
  EXPECT_NO_THROW(FileIOError::FromErrno(Loc("/p"), 0));
}

TEST(FileIOError, CopiesOwnTheirTexts) {
  auto first = std::make_unique<FileNotFoundError>(Loc("/" + std::string(100, 'x')), ENOENT);
  FileNotFoundError copy(*first);
  const std::string before = Describe(*first);
  first.reset();
  EXPECT_EQ(Describe(copy), before);
  FileIOError assigned(0);
  assigned = copy;
  EXPECT_EQ(assigned.ErrorNumber(), ENOENT);
  EXPECT_EQ(AsStringView(assigned.LocationText()), "/" + std::string(100, 'x'));
}

TEST(FileIOError, DescriptionIsRebuiltOnEachCall) {
  const FileLockError e(Loc("/lock"), EAGAIN);
  const std::string a = Describe(e);
  const std::string b = Describe(e);
  EXPECT_EQ(a, b);
}

TEST(FileIOError, WhatFallsBackToTheTypeNameWhenTheLocaleCannotShowTheText) {
  // The C locale cannot represent the e-acute of the path.
  const FileNotFoundError e(Loc("/caf\xc3\xa9"), ENOENT);
  EXPECT_STREQ(e.what(), ReadableTypeName(typeid(FileNotFoundError)));
  EXPECT_NE(Describe(e).find("/caf\xc3\xa9"), std::string::npos);
}

}  // namespace

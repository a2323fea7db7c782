// Notification message constructors.
#include <gtest/gtest.h>

#include <array>

#include "foundation/errors/Exceptions.h"
#include "notifications/ClientNotificationMessage.h"

namespace {

TEST(NotificationMessagesTest, ChecksummedArguments) {
  EXPECT_EQ(TextChecksum(MakeRef("abc")), 0x648CBB73u);

  const ManyVersion version{9, 0, 3};
  const auto a = MakeSiteVersionNotification(MakeRef("http://server:52311/cgi-bin/x/actionsite"), version);
  const auto b = MakeSiteVersionNotification(MakeRef("http://server:52311/cgi-bin/x/actionsite"), version);
  const auto c = MakeSiteVersionNotification(MakeRef("http://server:52311/cgi-bin/x/actionsitE"), version);
  EXPECT_EQ(a.command, 16u);
  EXPECT_EQ(a.command, b.command);
  EXPECT_EQ(a.arg1, b.arg1);
  EXPECT_EQ(a.arg2, b.arg2);
  EXPECT_EQ(*a.arg1, ManyVersion::Hash(version.Components()));
  EXPECT_EQ(a.arg1, c.arg1);
  EXPECT_NE(a.arg2, c.arg2) << "one character of the URL changes the second argument";

  const auto nine = MakeNotification9(MakeRef("abc"), 12);
  EXPECT_EQ(nine.command, 9u);
  EXPECT_EQ(*nine.arg1, 12u);
  EXPECT_EQ(*nine.arg2, 0x648CBB73u);

  const auto query = MakeNotification23(7, 0xFFFFFFFFu);
  EXPECT_EQ(query.command, 23u);
  EXPECT_EQ(*query.arg1, 7u);
  EXPECT_EQ(*query.arg2, 0xFFFFFFFFu);

  std::array<std::uint8_t, 64> block{};
  block[0] = 'a';
  block[1] = 'b';
  block[2] = 'c';
  EXPECT_EQ(*MakeNotification21(block.data(), 3).arg1, 0x648CBB73u);
  EXPECT_NE(*MakeNotification21(block.data(), 64).arg1, 0x648CBB73u) << "the whole block counts";
  EXPECT_EQ(*MakeNotification13(version).arg1, ManyVersion::Hash(version.Components()));
  EXPECT_EQ(*MakeNotification13(ManyVersion{}).arg1, 0u);
}

TEST(NotificationMessagesTest, MailboxNotificationNamesTheComputersMailboxSite) {
  const ManyVersion version{3, 1};
  const auto m = MakeMailboxNotification(12345, version, MakeRef("http://server:52311/cgi-bin/x/actionsite"));
  EXPECT_EQ(m.command, 16u);
  EXPECT_EQ(*m.arg1, ManyVersion::Hash(version.Components()));
  EXPECT_EQ(*m.arg2, TextChecksum(MakeRef("http://server:52311/cgi-bin/x/mailboxsite12345")));
  // Computer IDs beyond 32 bits keep every digit.
  const auto big = MakeMailboxNotification(4294967296ULL, version, MakeRef("http://server:52311/cgi-bin/x/actionsite"));
  EXPECT_EQ(*big.arg2, TextChecksum(MakeRef("http://server:52311/cgi-bin/x/mailboxsite4294967296")));
}

TEST(NotificationMessagesTest, ArgumentlessCommandsCarryNoArguments) {
  const struct {
    ClientNotificationMessage message;
    std::uint32_t command;
    bool hasFirst;
  } cases[] = {{MakeNotification7(), 7, false},     {MakeNotification8(5), 8, true},
               {MakeNotification25(), 25, false},   {MakeNotification27(3), 27, true},
               {MakeNotification28(), 28, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.command, c.command);
    EXPECT_EQ(c.message.arg1.has_value(), c.hasFirst) << c.command;
    EXPECT_FALSE(c.message.arg2.has_value()) << c.command;
    EXPECT_FALSE(c.message.payload.has_value());
    EXPECT_FALSE(c.message.subnet.has_value());
  }
}

}  // namespace

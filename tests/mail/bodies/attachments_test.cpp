#include <gtest/gtest.h>

#include "mail/bodies/attachments.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

TEST(AttachmentInputs, PartIdsIdsAndMediaTypes) {
  for (const char* ok : {"1", "2.1", "10.3.2", "01", "9999"}) EXPECT_TRUE(is_valid_part_id(ok)) << ok;
  for (const char* bad : {"", "1.", ".1", "a", "12345", "0", "1.0", "1..2", "2] BODY[1"})
    EXPECT_FALSE(is_valid_part_id(bad)) << bad;

  struct IdCase {
    const char* text;
    std::optional<std::int64_t> want;
  } ids[] = {{"42", 42},      {"+7", 7},          {"-3", -3},           {"", std::nullopt},
             {"+", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt}, {"1x", std::nullopt},
             {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(parse_attachment_id(c.text), c.want) << c.text;

  EXPECT_EQ(data_url_media_type("Image/PNG; name=\"x\""), "Image/PNGnamex");
  EXPECT_TRUE(wants_data_url("IMAGE/png", 8'388'608));
  EXPECT_FALSE(wants_data_url("image/png", 8'388'609));
  EXPECT_FALSE(wants_data_url("image/svg+xml", 10));
  EXPECT_TRUE(wants_data_url("application/pdf", 10));
  EXPECT_FALSE(wants_data_url("application/pdf; x", 10));
}

TEST(RawMessageText, ReplacesInvalidBytesAndMarksTheCut) {
  EXPECT_EQ(raw_message_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  std::string big(4'194'303, 'x');
  big += "\xc3\xa9";  // cut in the middle of the character at the limit
  const std::string out = raw_message_text(big);
  EXPECT_EQ(out, std::string(4'194'303, 'x') + "\xEF\xBF\xBD" + "\n\n[\xE2\x80\xA6 truncated]");
  EXPECT_EQ(raw_message_text(std::string(10, 'y')), std::string(10, 'y'));
}

TEST(LoadAttachmentMeta, OnlyWithinTheThread) {
  test::MailFixture fx;
  fx.account("acc");
  const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
  const auto id = fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox}});
  const auto att = fx.attachment(id, "a.pdf");
  auto found = load_attachment_meta(fx.store(), att, "t1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->account_id, "acc");
  EXPECT_EQ((*found)->filename, "a.pdf");
  auto other = load_attachment_meta(fx.store(), att, "t2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace tevra

// Why a body is missing, read from what its fetch came to: the reason the reader's answer gives for
// each failure the fetch and the opening can end with, and when the page hears of a change.
#include "mail/bodies/body_misses.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/bodies/body_types.h"

namespace tevra {
namespace {

TEST(BodyMisses, each_failure_reads_as_its_reason) {
  struct Case {
    std::string error;
    const char* reason;
  };
  const Case cases[] = {
      {fetch_error_text(FetchError::not_sent("uid 1010 not on server")), "not_sent"},
      {fetch_error_text(FetchError::not_sent("imap:no response: [UNAVAILABLE] refused")), "not_sent"},
      {fetch_error_text(FetchError::gone("uid 1010 not on server")), "gone"},
      {fetch_error_text(FetchError::too_large(72 << 20)), "too_large"},
      {fetch_error_text(FetchError::offline("imap:connection lost")), "offline"},
      {"offline:Connect(\"connection refused\")", "offline"},
      {"offline", "offline"},
      {"account_not_running", "offline"},
      // A message the server answered without is not offline, whatever its words hold.
      {fetch_error_text(FetchError::not_sent("unavailable offline: x")), "not_sent"},
      // Its fetch ended a session of an account that is online: the server did not send it.
      {fetch_error_text(FetchError::broke("INBOX: imap:connection lost")), "not_sent"},
      // The server was reached and the fetch failed otherwise: said in its words, never as offline.
      {fetch_error_text(FetchError::failed("imap:bad response: Error in IMAP command")), "failed"},
      {fetch_error_text(FetchError::failed("imap:parse: an answer could not be read: line too long")), "failed"},
      {"mail store: database is locked", "failed"},
      {"no answer from the body fetch", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const BodyMiss miss = body_miss_of(c.error);
    EXPECT_EQ(body_miss_text(miss.reason), c.reason);
    EXPECT_EQ(miss.words, c.error);
  }
  // A message gone from the server costs only itself, as one not sent does.
  EXPECT_TRUE(is_not_sent_text(fetch_error_text(FetchError::gone("uid 7 not on server"))));
  EXPECT_TRUE(is_gone_text(fetch_error_text(FetchError::gone("uid 7 not on server"))));
  EXPECT_FALSE(is_gone_text(fetch_error_text(FetchError::not_sent("uid 7 not on server"))));
  EXPECT_TRUE(is_broke_text(fetch_error_text(FetchError::broke("INBOX: imap:connection lost"))));
  EXPECT_FALSE(is_broke_text(fetch_error_text(FetchError::not_sent("INBOX: imap:connection lost"))));
}

TEST(BodyMisses, only_a_new_reason_is_news) {
  BodyMisses misses;
  EXPECT_FALSE(misses.find(7));
  EXPECT_TRUE(misses.note(7, body_miss_of("not sent by the server: uid 7 not on server")));
  EXPECT_FALSE(misses.note(7, body_miss_of("not sent by the server: imap:no response: refused")))
      << "other words for the same reason";
  EXPECT_EQ(misses.find(7)->words, "not sent by the server: imap:no response: refused");
  EXPECT_TRUE(misses.note(7, body_miss_of("gone from the server: uid 7 not on server")));
  EXPECT_EQ(misses.find(7)->reason, BodyMissReason::Gone);
  misses.forget(7);
  EXPECT_FALSE(misses.find(7));
  EXPECT_TRUE(misses.note(7, body_miss_of("gone from the server: uid 7 not on server"))) << "forgotten, so news again";
}

}  // namespace
}  // namespace tevra

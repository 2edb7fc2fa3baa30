// What the body reader is given of a fetched message: a huge header is cut down to the fields the
// reader uses, and the reader sees the same body, parts and names as with the whole header.
#include <gtest/gtest.h>

#include "mail/bodies/fetch.h"
#include "mail/mime/parse_body.h"

namespace tevra {
namespace {

std::string message(const std::string& filler, const std::string& eol) {
  std::string header = "From: Ann <ann@example.org>" + eol + "Subject: plans" + eol;
  if (!filler.empty()) header += "X-Filler: " + filler + eol;
  header += "MIME-Version: 1.0" + eol + "Content-Type: multipart/mixed;" + eol + " boundary=\"m\"" + eol;
  if (!filler.empty()) header += "X-Trailer: after" + eol + " folded" + eol;
  return header + eol + "--m" + eol + "Content-Type: text/plain; charset=utf-8" + eol + eol + "See the plan" + eol +
         "--m" + eol + "Content-Type: application/pdf" + eol + "Content-Disposition: attachment; filename=\"plan.pdf\"" +
         eol + "Content-Transfer-Encoding: base64" + eol + eol + "JVBERi0xLjQ=" + eol + "--m--" + eol;
}

TEST(BodyReaderInput, a_huge_header_keeps_only_its_content_fields) {
  std::string filler;
  while (filler.size() < 400'000) filler += "x\r\n ";
  for (const std::string eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol.size());
    std::string lf_filler = filler;
    if (eol == "\n")
      for (std::size_t at; (at = lf_filler.find("\r\n")) != std::string::npos;) lf_filler.erase(at, 1);
    const std::string huge = message(lf_filler, eol);
    const std::string cut = with_content_fields_only(huge);
    EXPECT_EQ(cut, "MIME-Version: 1.0" + eol + "Content-Type: multipart/mixed;" + eol + " boundary=\"m\"" + eol +
                       huge.substr(huge.find(eol + eol) + eol.size()));
    const mime::ParsedBody whole = mime::parse_body(huge);
    const mime::ParsedBody read = mime::parse_body(cut);
    EXPECT_EQ(read.text, whole.text);
    EXPECT_EQ(read.text, "See the plan");
    ASSERT_EQ(read.attachments.size(), 1u);
    EXPECT_EQ(read.attachments[0].filename, "plan.pdf");
    EXPECT_EQ(read.attachments[0].data, "%PDF-1.4");
    EXPECT_EQ(read.attachments[0].part_id, whole.attachments.at(0).part_id);
    // An ordinary header is read as it stands.
    const std::string ordinary = message("", eol);
    EXPECT_EQ(with_content_fields_only(ordinary), ordinary);
  }
}

}  // namespace
}  // namespace tevra

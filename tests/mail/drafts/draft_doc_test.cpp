#include <gtest/gtest.h>

#include "mail/drafts/draft_doc.h"
#include "util/json_read.h"

namespace tevra {
namespace {

constexpr const char* kEmptyDocJson =
    R"({"messageId":"","fromName":null,"fromAddr":"","to":[],"cc":[],"bcc":[],"subject":"","text":"",)"
    R"("html":null,"inReplyTo":null,"references":[],"attachments":[],"calendarReply":null,"lastError":null})";

struct ReadCase {
  const char* name;
  const char* stored;    // the json column's text
  const char* expected;  // the document written back, or the exact reader error
  bool ok;
};

// Stored text goes through the strict reader (duplicates are visible there), and a document that
// reads is written back with all fourteen keys, so one table shows both directions.
TEST(DraftDoc, stored_text_reads_by_the_documents_rules) {
  const ReadCase cases[] = {
      {"empty object takes every default", "{}", kEmptyDocJson, true},
      {"white space around the document", " \n{} \t", kEmptyDocJson, true},
      {"null html means absent", R"({"html":null,"subject":"s"})",
       R"({"messageId":"","fromName":null,"fromAddr":"","to":[],"cc":[],"bcc":[],"subject":"s","text":"",)"
       R"("html":null,"inReplyTo":null,"references":[],"attachments":[],"calendarReply":null,"lastError":null})",
       true},
      {"other letter case is an unknown key", R"({"Subject":"x"})", kEmptyDocJson, true},
      {"unknown keys with nested values are skipped", R"({"x":{"a":[1,{"b":null}]},"y":[[]],"z":null})",
       kEmptyDocJson, true},
      {"unknown key may repeat", R"({"x":1,"x":2})", kEmptyDocJson, true},
      {"array form fills fields in order", R"(["<m@x>","Ann","a@x.org"])",
       R"({"messageId":"<m@x>","fromName":"Ann","fromAddr":"a@x.org","to":[],"cc":[],"bcc":[],"subject":"",)"
       R"("text":"","html":null,"inReplyTo":null,"references":[],"attachments":[],"calendarReply":null,)"
       R"("lastError":null})",
       true},
      {"attachment in array form", R"({"attachments":[["a.txt","text/plain","id-1"]]})",
       R"({"messageId":"","fromName":null,"fromAddr":"","to":[],"cc":[],"bcc":[],"subject":"","text":"",)"
       R"("html":null,"inReplyTo":null,"references":[],)"
       R"("attachments":[{"filename":"a.txt","contentType":"text/plain","id":"id-1"}],"calendarReply":null,)"
       R"("lastError":null})",
       true},
      {"attachment keys in any order, written in fixed order",
       R"({"attachments":[{"id":"i","filename":"f","contentType":"c","n":1}]})",
       R"({"messageId":"","fromName":null,"fromAddr":"","to":[],"cc":[],"bcc":[],"subject":"","text":"",)"
       R"("html":null,"inReplyTo":null,"references":[],)"
       R"("attachments":[{"filename":"f","contentType":"c","id":"i"}],"calendarReply":null,"lastError":null})",
       true},
      {"null subject", R"({"subject":null})", "invalid type: null, expected a string", false},
      {"null list", R"({"to":null})", "invalid type: null, expected a sequence", false},
      {"number inside a list", R"({"cc":["a",5]})", "invalid type: integer `5`, expected a string", false},
      {"duplicate known key", R"({"subject":"a","text":"t","subject":"b"})", "duplicate field `subject`", false},
      {"duplicate inside an attachment",
       R"({"attachments":[{"filename":"a","filename":"b","contentType":"c","id":"i"}]})",
       "duplicate field `filename`", false},
      {"attachment lacking two keys names the first", R"({"attachments":[{"filename":"a"}]})",
       "missing field `contentType`", false},
      {"attachment lacking only id", R"({"attachments":[{"filename":"a","contentType":"c"}]})", "missing field `id`",
       false},
      {"attachment array too short", R"({"attachments":[["a","b"]]})",
       "invalid length 2, expected struct OutAttachment with 3 elements", false},
      {"attachment array too long", R"({"attachments":[["a","b","c","d"]]})",
       "invalid length 4, expected fewer elements in array", false},
      {"attachment as a string", R"({"attachments":["a"]})",
       "invalid type: string \"a\", expected struct OutAttachment", false},
      {"document of fifteen elements", R"(["","","",[],[],[],"","","","",[],[],"","",""])",
       "invalid length 15, expected fewer elements in array", false},
      {"document as a string", R"("doc")", "invalid type: string \"doc\", expected struct DraftDoc", false},
  };
  for (const auto& c : cases) {
    auto doc = read_draft_json(c.stored);
    if (c.ok) {
      ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
      EXPECT_EQ(serialize_draft_doc(*doc), c.expected) << c.name;
    } else {
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_EQ(doc.error(), c.expected) << c.name;
    }
  }
}

TEST(DraftDoc, text_after_the_document_and_bad_syntax_are_refused) {
  for (const char* text : {"{} {}", "{}x", "", "{\"subject\":"}) {
    EXPECT_FALSE(read_draft_json(text).has_value()) << text;
  }
}

TEST(DraftDoc, every_field_survives_a_write_and_read) {
  DraftDoc doc;
  doc.message_id = "<1@example.org>";
  doc.from_name = "Zoë \"Z\" Ünal";
  doc.from_addr = "zoe@example.org";
  doc.to = {"a@example.org", "Bob <b@example.org>", ""};
  doc.cc = {"c@example.org"};
  doc.bcc = {"d@example.org"};
  doc.subject = "Re: 日本語 \\ \"quoted\"";
  doc.text = "line 1\r\nline 2\t\u0001";
  doc.html = "<p>hi</p>";
  doc.in_reply_to = "<0@example.org>";
  doc.references = {"<a@x>", "<b@x>"};
  doc.attachments = {{"a.pdf", "application/pdf", "123e4567-e89b-42d3-a456-426614174000"},
                     {"b", "text/plain", "x"}};
  doc.calendar_reply = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n";
  doc.last_error = "smtp: 550";
  auto back = read_draft_json(serialize_draft_doc(doc));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);

  // Empty optional texts stay present (an empty html is not an absent one).
  DraftDoc empties;
  empties.html = "";
  empties.from_name = "";
  EXPECT_EQ(*read_draft_json(serialize_draft_doc(empties)), empties);
}

TEST(DraftDoc, save_input_reads_its_fields_and_refuses_what_is_missing) {
  struct Case {
    const char* input;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"accountId":"a","doc":{}})", ""},
      {R"({"accountId":"a","doc":{},"draftId":null,"threadId":null,"extra":[1]})", ""},
      {R"({"doc":{}})", "missing field `accountId`"},
      {R"({"accountId":"a"})", "missing field `doc`"},
      {R"({})", "missing field `accountId`"},
      {R"({"accountId":"a","doc":{"subject":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"accountId":7,"doc":{}})", "invalid type: integer `7`, expected a string"},
      {R"([null,"a"])", "invalid length 2, expected struct SaveDraftIn with 4 elements"},
      {R"([null,"a",null,{}])", ""},
      {R"("x")", "invalid type: string \"x\", expected struct SaveDraftIn"},
  };
  for (const auto& c : cases) {
    auto in = parse_save_draft_in(Json::parse(c.input));
    if (*c.error == '\0') {
      ASSERT_TRUE(in.has_value()) << c.input << ": " << in.error();
      EXPECT_EQ(in->account_id, "a");
      EXPECT_EQ(in->draft_id, std::nullopt);
      EXPECT_EQ(in->thread_id, std::nullopt);
    } else {
      ASSERT_FALSE(in.has_value()) << c.input;
      EXPECT_EQ(in.error(), c.error) << c.input;
    }
  }
  auto full =
      parse_save_draft_in(Json::parse(R"({"draftId":"d","accountId":"a","threadId":"t","doc":{"subject":"s"}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->draft_id, "d");
  EXPECT_EQ(full->thread_id, "t");
  EXPECT_EQ(full->doc.subject, "s");
}

TEST(DraftDoc, record_nests_the_document_and_writes_nulls) {
  DraftRecord r;
  r.id = "d1";
  r.account_id = "acc";
  r.updated_at_ms = 1'700'000'000'123;
  EXPECT_EQ(json_text(serialize_draft_record(r)),
            std::string(R"({"id":"d1","accountId":"acc","threadId":null,"doc":)") + kEmptyDocJson +
                R"(,"updatedAtMs":1700000000123,"serverUid":null,"queued":false})");
  r.thread_id = "t";
  r.server_uid = 42;
  r.queued = true;
  const Json j = serialize_draft_record(r);
  EXPECT_EQ(j["threadId"], "t");
  EXPECT_EQ(j["serverUid"], 42);
  EXPECT_EQ(j["queued"], true);
}

TEST(DraftDoc, server_delete_reads_only_whole_records) {
  const ServerDelete rec{"acc", "Drafts", 7};
  EXPECT_EQ(serialize_server_delete(rec), R"({"account_id":"acc","mailbox_path":"Drafts","uid":7})");
  EXPECT_EQ(parse_server_delete(serialize_server_delete(rec)), rec);
  EXPECT_EQ(parse_server_delete(R"(["acc","Drafts",7])"), rec);
  EXPECT_EQ(parse_server_delete(R"({"uid":7,"x":{},"mailbox_path":"Drafts","account_id":"acc"})"), rec);
  EXPECT_EQ(parse_server_delete(R"({"account_id":"a","mailbox_path":"D","uid":-3})")->uid, -3);
  // The copy's Message-ID travels with the record when it is known.
  const ServerDelete with_id{"acc", "Drafts", 7, "<m@x>"};
  EXPECT_EQ(serialize_server_delete(with_id),
            R"({"account_id":"acc","mailbox_path":"Drafts","uid":7,"message_id":"<m@x>"})");
  EXPECT_EQ(parse_server_delete(serialize_server_delete(with_id)), with_id);
  EXPECT_EQ(parse_server_delete(R"(["acc","Drafts",7,"<m@x>"])"), with_id);
  for (const char* bad : {R"({"account_id":"acc","mailbox_path":"Drafts"})",
                          R"({"account_id":"acc","mailbox_path":"Drafts","uid":7,"uid":8})",
                          R"({"account_id":"acc","mailbox_path":"Drafts","uid":"7"})",
                          R"({"account_id":"acc","mailbox_path":"Drafts","uid":7} x)",
                          R"({"account_id":"acc","mailbox_path":"Drafts","uid":1.5})",
                          R"({"account_id":"acc","mailbox_path":"Drafts","uid":18446744073709551615})",
                          R"(["acc","Drafts"])", R"(["acc","Drafts",7,8])", "", "null"}) {
    EXPECT_EQ(parse_server_delete(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tevra

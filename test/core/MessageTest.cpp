// The outgoing message: the address rule, recipients without duplicates,
// the header texts the mail client writes, and the stored queue's rows on
// each database.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DatabaseSupport.hpp"
#include "core/Message.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "system/Base64.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

// Each address goes through isValidAddress, addRecipient and setFromAddress, and the three must
// agree. A refused address has to leave the message as it was: no recipient is added and the
// sender stays empty.
TEST(MessageTest, AddressRuleRefusesWhatCouldBreakAHeaderOrAStanza) {
  // The case with a NUL passes its length, 17, because a std::string made from the bare literal
  // would end at the NUL. "ops" alone would be refused for want of an @ and the control character
  // would go untested.
  struct Case {
    std::string address;
    bool valid;
  } cases[] = {
      {"ops@example.com", true},
      {"ops@localhost", true},
      {"first.last+tag@mail-1.example.co.uk", true},
      {"a@host.", true},
      {"", false},
      {"example.com", false},
      {"@example.com", false},
      {"ops@", false},
      {"two words@example.com", false},
      {"a@b@example.com", false},
      {"ops@.example.com", false},
      {"ops@example..com", false},
      {"ops@exa_mple.com", false},
      {"ops@example.com\r\nBcc: x@y.z", false},
      {"ops\t@example.com", false},
      {std::string("ops\0x@example.com", 17), false},
      {"ops@example.com>", false},
      {"<ops@example.com", false},
      {"o'ps@example.com", false},
      {"o\"ps@example.com", false},
      {"o&ps@example.com", false},
      {"o\x7Fps@example.com", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.valid, Message::isValidAddress(c.address)) << c.address;
    // A new message for each case, so that the checks for no recipients and no sender below see
    // only what this case did.
    Message m(Message::kMail);
    if (c.valid) {
      m.addRecipient(c.address);
      m.setFromAddress(c.address);
      EXPECT_EQ(c.address, m.fromAddress());
    } else {
      EXPECT_THROW(m.addRecipient(c.address), yurn::AssertException) << c.address;
      EXPECT_THROW(m.setFromAddress(c.address), yurn::AssertException) << c.address;
      EXPECT_TRUE(m.recipients().empty());
      EXPECT_EQ("", m.fromAddress());
    }
  }
}

// Three spellings of one address leave one entry, in the spelling that came first, and the list
// keeps the order of adding. Lookup by hasRecipient ignores case in the same way.
TEST(MessageTest, RecipientsDifferingInCaseAreOne) {
  Message m(Message::kInstant);
  for (const char *r :
       {"Ops@Example.com", "ops@example.com", "room@conference.example.com", "OPS@EXAMPLE.COM"})
    m.addRecipient(r);
  EXPECT_EQ((std::vector<std::string>{"Ops@Example.com", "room@conference.example.com"}),
            m.recipients());
  EXPECT_TRUE(m.hasRecipient("ROOM@conference.example.com"));
  EXPECT_FALSE(m.hasRecipient("other@example.com"));
  EXPECT_THROW(Message(2), yurn::AssertException);
}

// Whether bytes are whole UTF-8 sequences.
bool wholeSequences(std::string_view bytes) {
  // The lead byte gives the length of a sequence: in "Ü", bytes C3 9C, C3 gives 2. A byte from 80
  // to BF cannot lead and gives 0, so text that starts in the middle of a character is refused
  // too.
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    // Comes before the loop that reads the following bytes, so that a sequence cut off at the end,
    // such as C3 alone, fails here instead of being read past the end.
    if (n == 0 || i + n > bytes.size()) return false;
    for (std::size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Joins the decoded bytes of the encoded words in header and drops whatever stands between them,
// folds included. Equality with the original text therefore shows that nothing was left outside a
// word. It also checks each word's length and that it ends on a character boundary.
std::string decodeWords(std::string_view header) {
  std::string text;
  for (std::size_t at = 0; (at = header.find("=?UTF-8?B?", at)) != std::string_view::npos;) {
    // The prefix is 10 characters long. Base64 has no question mark, so the first "?=" after the
    // prefix closes the word.
    std::size_t end = header.find("?=", at + 10);
    std::string word(header.substr(at + 10, end - at - 10));
    std::string bytes(yurn::Base64::decodedLength(word.c_str()) + 1, '\0');
    bytes.resize(yurn::Base64::decodeBinary(bytes.data(), word.c_str()));
    text += bytes;
    // RFC 2047 allows an encoded word 75 characters, delimiters included: "Störung" is 8 bytes, so
    // 12 of Base64, and makes 10 + 12 + 2 = 24.
    EXPECT_LE(end + 2 - at, 75u) << header;
    // No word ends inside a UTF-8 sequence.
    EXPECT_TRUE(wholeSequences(bytes)) << word;
    at = end + 2;
  }
  return text;
}

TEST(MessageTest, HeaderTextsAreSingleCleanLines) {
  // Control characters are taken out, not replaced by a blank. Text beyond ASCII is encoded, and
  // so is "=?" anywhere in a value, while "?=" alone stays as it is.
  struct Case {
    std::string value;
    std::string header;
  } cases[] = {
      {"Ostrane: down -- http on web1", "Ostrane: down -- http on web1"},
      {"down\r\nBcc: victim@example.com", "downBcc: victim@example.com"},
      {"tab\there\x7F\x01", "tabhere"},
      {"Störung", "=?UTF-8?B?U3TDtnJ1bmc=?="},
      {"", ""},
      // What readers would decode as encoded words goes encoded itself.
      {"=?UTF-8?B?SGk=?= alert", "=?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PSBhbGVydA==?="},
      {"a=?b", "=?UTF-8?B?YT0/Yg==?="},
      {"load=95% ?= 1+1=2?", "load=95% ?= 1+1=2?"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.header, Message::headerValue(c.value, Message::kSubjectColumn)) << c.value;

  // "Überlast " is 10 bytes, so the text has 400. A word of 75 characters holds at most 60 of
  // Base64, which is 45 bytes, so at least nine words are needed and the folds between them get
  // tested.
  std::string long_;
  for (int i = 0; i < 40; i++) long_ += "Überlast ";
  std::string folded = Message::headerValue(long_ + "\n", Message::kSubjectColumn);
  EXPECT_EQ(long_, decodeWords(folded));
  for (std::size_t at = 0; (at = folded.find('\r', at)) != std::string::npos; at++)
    EXPECT_EQ("\r\n =?", folded.substr(at, 5));

  Message m(Message::kMail);
  m.setFromAddress("ostrane@example.com");
  EXPECT_EQ("ostrane@example.com", m.fromHeader());
  // A plain name becomes a quoted string in which quotes and backslashes are escaped. A name
  // beyond ASCII stands as an encoded word without quotes, since readers do not decode encoded
  // words inside a quoted string.
  m.setFromName("Ostrane \"prod\" \\ \r\nX: y");
  EXPECT_EQ("\"Ostrane \\\"prod\\\" \\\\ X: y\" <ostrane@example.com>", m.fromHeader());
  m.setFromName("Überwachung");
  EXPECT_EQ("=?UTF-8?B?w5xiZXJ3YWNodW5n?= <ostrane@example.com>", m.fromHeader());
  m.addRecipient("a@example.com");
  m.addRecipient("b@example.com");
  EXPECT_EQ("a@example.com, b@example.com", m.toHeader());
  m.setSubject("x\ny");
  EXPECT_EQ("xy", m.subjectHeader());

  EXPECT_EQ(Message::kDefaultContentType, m.contentType());
  // The value carries its own field name. Only the CR LF of the fold goes; the blank after it
  // stays and keeps the parameter apart from the semicolon.
  m.setContentType("Content-Type: text/html;\r\n charset=\"UTF-8\"");
  EXPECT_EQ("Content-Type: text/html; charset=\"UTF-8\"", m.contentType());
}

// The lines of a header value as the mail client writes it after a field
// name of column characters; each line's width.
std::vector<std::size_t> lineWidths(const std::string &header, std::size_t column) {
  std::vector<std::size_t> widths;
  for (std::size_t at = 0;;) {
    std::size_t end = header.find("\r\n", at);
    // On the last line end is npos, and substr cuts the huge count to what is left.
    std::string line = header.substr(at, end - at);
    if (at > 0) {
      // A continuation starts with a blank and is not blank all through.
      EXPECT_EQ(line[0], ' ') << header;
      EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << header;
    }
    // Only the first line shares its width with the field name: 69 characters after the 9 of
    // "Subject: " make 78.
    widths.push_back(line.size() + (at == 0 ? column : 0));
    if (end == std::string::npos) return widths;
    at = end + 2;
  }
}

TEST(MessageTest, HeaderTextsFoldWithinTheLineLimit) {
  std::string words, accented;
  for (int i = 0; i < 60; i++) words += "disk full on web" + std::to_string(i) + " ";
  for (int i = 0; i < 200; i++) accented += "Überlast € ";
  // A line may break only before a blank already in the text, so 70 letters without one stay on a
  // line of 79. The run of 100 blanks may stay together with the b after it, hence 101. A word
  // past 998 octets, the most a mail line may have, has to be encoded, which lets it fold
  // anywhere.
  struct Case {
    const char *name;
    std::string value;
    bool encoded;
    std::size_t widest;  // at most, of its lines, the field name included
  } cases[] = {
      {"78 characters with the field name", std::string(69, 'a'), false, 78},
      {"one more without a blank", std::string(70, 'a'), false, 79},
      {"words, a blank at the end", words, false, 78},
      {"a run of blanks and blanks at the end", "a" + std::string(100, ' ') + "b " + words + "   ",
       false, 101},
      {"a word past 998 octets", "disk " + std::string(1200, 'x') + " full", true, 78},
      {"UTF-8", accented, true, 78},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = Message::headerValue(c.value, Message::kSubjectColumn);
    std::vector<std::size_t> widths = lineWidths(header, Message::kSubjectColumn);
    EXPECT_LE(*std::max_element(widths.begin(), widths.end()), c.widest) << header;
    EXPECT_EQ(header.rfind("=?UTF-8?B?", 0) == 0, c.encoded) << header;
    if (c.encoded) {
      EXPECT_EQ(decodeWords(header), c.value);
    } else {
      // Unfolding takes out the CR LF only.
      std::string unfolded = header;
      // The blank that starts a continuation belongs to the text, so removing the line breaks
      // alone must give back the value exactly, blanks at the end included.
      for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;)
        unfolded.erase(at, 2);
      EXPECT_EQ(unfolded, c.value);
    }
  }

  // The sender's name folds too, the address after it.
  Message m(Message::kMail);
  m.setFromAddress("ostrane@example.com");
  for (const std::string &name : {words, accented}) {
    m.setFromName(name);
    const std::string header = m.fromHeader();
    std::vector<std::size_t> widths = lineWidths(header, Message::kFromColumn);
    EXPECT_LE(*std::max_element(widths.begin(), widths.end()), 78u) << header;
    // The last 22 characters are the blank, the two angle brackets and the 19 of the address, so
    // folding the name must leave the address whole on one line.
    EXPECT_EQ(header.substr(header.size() - 22), " <ostrane@example.com>");
  }
}

// Gives each test its own database, a pool on it and a sequence for the ids. Members are destroyed
// in reverse order, so the pool goes before the database it connects to.
class MessageStoreTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and the test body does not run, so the pointers left null are
    // not used.
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 2);
    sequence_.init(*pool_);
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
};

// Rows come back in id order with their recipients; writing a stored
// message again replaces its rows; removing takes only its own.
TEST_P(MessageStoreTest, WritesReadsAndRemovesByIdInIdOrder) {
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  Message first(Message::kMail);
  first.setFromAddress("ostrane@example.com");
  first.setSubject("first 'one'");
  // The quotes in the subject, the CR LF and the leading dot must come back from the store
  // unchanged.
  first.setBody("line 1\r\n.line 2\r\n");
  first.setContentType("Content-Type: text/html; charset=\"UTF-8\"");
  first.addRecipient("a@example.com");
  first.addRecipient("b@example.com");
  Message second(Message::kInstant);
  second.setFromAddress("ostrane@example.com");
  second.addRecipient("room@conference.example.com");
  MessageStore::write(*con, sequence_, first);
  MessageStore::write(*con, sequence_, second);
  ASSERT_GT(first.id(), 0);
  ASSERT_GT(second.id(), first.id());
  // The first write gives the message its id. The second write, with one more recipient, must keep
  // that id and leave three recipient rows, not five.
  std::int64_t id = first.id();
  first.addRecipient("c@example.com");
  MessageStore::write(*con, sequence_, first);
  EXPECT_EQ(id, first.id());

  std::vector<MessageStore::Row> rows = MessageStore::read(*con);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(first.id(), rows[0].id);
  EXPECT_EQ(Message::kMail, rows[0].type);
  EXPECT_EQ("Content-Type: text/html; charset=\"UTF-8\"", rows[0].contentType);
  EXPECT_EQ("first 'one'", rows[0].subject);
  EXPECT_EQ("line 1\r\n.line 2\r\n", rows[0].body);
  // Sorted because the test does not depend on the order of recipients within a message, only on
  // that of the messages.
  std::sort(rows[0].recipients.begin(), rows[0].recipients.end());
  EXPECT_EQ((std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}),
            rows[0].recipients);
  EXPECT_EQ(Message::kInstant, rows[1].type);
  // No content type was set on this message, so the row reads back as nullopt and not as the
  // default.
  EXPECT_EQ(std::nullopt, rows[1].contentType);
  EXPECT_EQ((std::vector<std::string>{"room@conference.example.com"}), rows[1].recipients);

  MessageStore::remove(*con, first.id());
  rows = MessageStore::read(*con);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(second.id(), rows[0].id);
  // Counts the whole table: the three recipients of the removed message must be gone with it, and
  // the one of the second message must remain.
  dunnel::ResultSet &r = con->executeQuery("SELECT count(*) FROM messagerecipients;");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(1, r.getLLong(1));
}

// Runs the store tests once for each dialect; those without a configured database are skipped in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Databases, MessageStoreTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "net/URL.hpp"
#include "xml/XMLParser.hpp"

using namespace yurn;
using ::testing::HasSubstr;
using yurn::test::messageOf;

namespace {

// What the handlers saw. Elements read as "+name[key=value ...]"text"" (the
// brackets only with attributes, the quotes only with a text) and "-name".
struct Record {
  std::string events;
  std::vector<std::string> errors;
  std::string document;  // "<" at startDocument, ">" at endDocument
  bool parsed = false;
};

void add(Record &record, const std::string &event) {
  if (!record.events.empty()) record.events += ' ';
  record.events += event;
}

void install(XMLParser &parser) {
  parser.setStartDocumentHandler([](void *data) { static_cast<Record *>(data)->document += '<'; });
  parser.setEndDocumentHandler([](void *data) { static_cast<Record *>(data)->document += '>'; });
  parser.setStartElementHandler(
      [](const char *name, const char *const *attributes, const char *text, void *data) {
        std::string event = std::string("+") + name;
        for (int i = 0; attributes[i]; i += 2)
          event += std::string(i == 0 ? "[" : " ") + attributes[i] + "=" + attributes[i + 1] +
                   (attributes[i + 2] ? "" : "]");
        if (text) event += std::string("\"") + text + "\"";
        add(*static_cast<Record *>(data), event);
      });
  parser.setEndElementHandler([](const char *name, void *data) {
    add(*static_cast<Record *>(data), std::string("-") + name);
  });
  parser.setErrorHandler([](const char *message, void *data) {
    static_cast<Record *>(data)->errors.push_back(message);
  });
}

Record parseBuffer(const std::string &xml) {
  Record record;
  std::unique_ptr<XMLParser> parser = XMLParser::createFromBuffer(xml.c_str(), &record);
  install(*parser);
  record.parsed = parser->parse();
  return record;
}

// The one error message, "" when there was none.
std::string error(const Record &record) {
  EXPECT_LE(record.errors.size(), 1u);
  return record.errors.empty() ? "" : record.errors[0];
}

TEST(XMLParserTest, DeliversElementsInDocumentOrderAndRefusesTheFirstSyntaxError) {
  struct Case {
    std::string xml;
    const char *events;
    const char *error;  // "" for a document parsed whole
  } cases[] = {
      {"", "", ""},
      {" \t\r\n<?xml version=\"1.0\"?>\n<!-- a -- b -->\n<!DOCTYPE x>\n", "", ""},
      {"<a/>", "+a -a", ""},
      {"<a></a>", "+a -a", ""},
      {"<a/><b></b>", "+a -a +b -b", ""},
      {"<a b='1'><c/></a>", "+a[b=1] +c -c -a", ""},
      {"<a></b>", "+a -b", ""},
      {"<A B='1'/>", "+A[B=1] -A", ""},
      {"<a b=\"1\" c='2'>x<d/></a>", "+a[b=1 c=2]\"x\" +d -d -a", ""},
      {"<a b = \"1\"\tc\t=\r\"2\"/>", "+a[b=1 c=2] -a", ""},
      {"<a x\"y=\"1\"/>", "+a[x\"y=1] -a", ""},
      {"<a b=\"'x'\" c=\" y \" d=''/>", "+a[b=x c=y d=] -a", ""},
      {"<a b=\"&lt;&gt;&quot;&apos;&amp;lt;&LT;\"/>", "+a[b=<>\"'&lt;&LT;] -a", ""},
      {"<a>&lt;b&gt;</a>", "+a\"&lt;b&gt;\" -a", ""},
      {"<a>\n  two words \t\r\n</a>", "+a\"two words\" -a", ""},
      {"<a><![CDATA[ <b> & </b> ]]></a>", "+a\"<b> & </b>\" -a", ""},
      {"<a><![cdata[x]]]]></a>", "+a\"x]]\" -a", ""},
      {"<a><![CDATA[]]></a>", "+a -a", ""},
      {"<a><![CDATA[ \n ]]></a>", "+a\"\" -a", ""},
      {"<a>x<!-- c --><b/></a>", "+a\"x\" +b -b -a", ""},
      {"<a><b/></a><!-- end -->", "+a +b -b -a", ""},
      {"<a/><!-- never closed", "+a -a", ""},
      {"<a/><!DOCTYPE <a/>", "+a -a", ""},
      {"<a/><?php <a/>", "+a -a", ""},
      {"<!-->x", "", ""},

      {"x", "", "syntax error, unexpected NAME, expecting $end"},
      {"<a></a>x", "+a -a", ""},
      {"<a></a>x<b/>", "+a -a", "syntax error, unexpected STRING, expecting $end"},
      {"</a>", "", "syntax error, unexpected CLOSE_TAG, expecting $end"},
      {"<", "", "syntax error, unexpected $end, expecting NAME"},
      {"<>", "", "syntax error, unexpected '>', expecting NAME"},
      {"<a", "", "syntax error, unexpected $end, expecting END_TAG or KEY or '>'"},
      {"<a b/>", "", "syntax error, unexpected NAME, expecting END_TAG or KEY or '>'"},
      {"<a b\n=\"1\"/>", "", "syntax error, unexpected NAME, expecting END_TAG or KEY or '>'"},
      {"<a\"b/>", "", "syntax error, unexpected $undefined, expecting END_TAG or KEY or '>'"},
      {"<a / >", "", "syntax error, unexpected $undefined, expecting END_TAG or KEY or '>'"},
      {"<a\x01/>", "", "syntax error, unexpected $undefined, expecting END_TAG or KEY or '>'"},
      {"<a b>", "", "syntax error, unexpected NAME, expecting END_TAG or KEY or '>'"},
      {"<a b=>", "", "syntax error, unexpected $undefined, expecting VALUE"},
      {"<a b=\n\"1\"/>", "", "syntax error, unexpected $undefined, expecting VALUE"},
      {"<a b=\"x\ty\"/>", "", "syntax error, unexpected $undefined, expecting VALUE"},
      {"<a b='x", "", "syntax error, unexpected $undefined, expecting VALUE"},
      {"<a b=\"1\" b>", "", "syntax error, unexpected NAME, expecting END_TAG or KEY or '>'"},
      {"<a>", "+a", "syntax error, unexpected $end, expecting CLOSE_TAG"},
      {"<a>text", "+a", "syntax error, unexpected $end, expecting CLOSE_TAG"},
      {"<a><![CDATA[x", "+a", "syntax error, unexpected $end, expecting CLOSE_TAG"},
      {"<a><b/>x</a>", "+a +b -b", "syntax error, unexpected NAME, expecting CLOSE_TAG"},
      {"<a><!-- c -->x</a>", "+a", "syntax error, unexpected NAME, expecting CLOSE_TAG"},
      {"<a><b></b>x</a>", "+a +b -b", "syntax error, unexpected STRING, expecting CLOSE_TAG"},
      {"<a>x<b/>y</a>", "+a\"x\" +b -b", "syntax error, unexpected NAME, expecting CLOSE_TAG"},
      {"<a></", "+a", "syntax error, unexpected $end, expecting NAME"},
      {"<a></a", "+a", "syntax error, unexpected $end, expecting '>'"},
      {"<a></a b='1'>", "+a", "syntax error, unexpected KEY, expecting '>'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    Record record = parseBuffer(c.xml);
    EXPECT_EQ(record.events, c.events);
    EXPECT_EQ(record.parsed, *c.error == 0);
    EXPECT_EQ(record.document, "<>");
    // A buffer shows no context, and counts lines from 0.
    EXPECT_EQ(error(record),
              *c.error ? std::string("Parse error at line [0] near \"eof\" -- ") + c.error : "");
  }
}

TEST(XMLParserTest, KeptAttributeEntitiesArriveAsSent) {
  const std::string xml = "<a b=\"&lt;&amp;#38;&quot;\"/>";
  Record record;
  std::unique_ptr<XMLParser> parser = XMLParser::createFromBuffer(xml.c_str(), &record);
  install(*parser);
  parser->keepAttributeEntities();
  EXPECT_TRUE(parser->parse());
  EXPECT_EQ("+a[b=&lt;&amp;#38;&quot;] -a", record.events);
}

TEST(XMLParserTest, BufferCountsLinesFromZero) {
  Record record = parseBuffer("<a>\n<!--\n-->\n<b/>\n<![CDATA[\n]]>\n");
  EXPECT_EQ(error(record),
            "Parse error at line [6] near \"eof\" -- syntax error, unexpected $end, expecting "
            "CLOSE_TAG");
}

TEST(XMLParserTest, NestedCommentDeclarationOrDirectiveIsWrittenAndRefused) {
  struct Case {
    const char *xml;
    const char *written;
    const char *error;
  } cases[] = {
      {"<a/>\n<!-- a\n<!-- b --> -->", "Error: Nested xml comment not allowed at line: 2\n",
       "Parse error at line [2] near \"eof\" -- syntax error, unexpected $undefined, expecting "
       "$end"},
      {"<a/>\n<!DOCTYPE a [<!ENTITY b>]>", "Error: Nested DTD not allowed at line: 1\n",
       "Parse error at line [1] near \"eof\" -- syntax error, unexpected $undefined, expecting "
       "$end"},
      {"<a>\n<?a <?b ?></a>", "Error: Nested directive not allowed at line: 1\n",
       "Parse error at line [1] near \"eof\" -- syntax error, unexpected $undefined, expecting "
       "CLOSE_TAG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    testing::internal::CaptureStderr();
    Record record = parseBuffer(c.xml);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
    EXPECT_FALSE(record.parsed);
    EXPECT_EQ(error(record), c.error);
  }
}

// One element with n attributes k0='0' k1='1' ...
std::string element(int n) {
  std::string xml = "<a";
  for (int i = 0; i < n; i++) xml += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
  return xml + "/>";
}

TEST(XMLParserTest, ElementTakes32AttributesAndRefusesThe33rd) {
  Record record = parseBuffer(element(32) + element(32));
  EXPECT_TRUE(record.parsed);
  std::string pairs;
  for (int i = 0; i < 32; i++)
    pairs += (i ? " k" : "k") + std::to_string(i) + "=" + std::to_string(i);
  EXPECT_EQ(record.events, "+a[" + pairs + "] -a +a[" + pairs + "] -a");

  std::string xml = element(33);
  Record refused;
  std::unique_ptr<XMLParser> parser = XMLParser::createFromBuffer(xml.c_str(), &refused);
  install(*parser);
  EXPECT_EQ(messageOf([&] { parser->parse(); }),
            "XMLParser: Element attribute table size exceeded. The maximum number of attributes in "
            "a <tag> is 65");
  EXPECT_EQ(refused.events, "");
  EXPECT_EQ(refused.document, "<");
}

TEST(XMLParserTest, GetAttributeFindsTheFirstNameInAnyCase) {
  const char *attributes[] = {"Name", "1", "name", "2", "other", "", nullptr};
  const char *none[] = {nullptr};
  struct Case {
    const char *name;
    const char *const *attributes;
    const char *value;
  } cases[] = {
      {"name", attributes, "1"},        {"NAME", attributes, "1"},      {"other", attributes, ""},
      {"missing", attributes, nullptr}, {nullptr, attributes, nullptr}, {"name", none, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "NULL");
    EXPECT_STREQ(XMLParser::getAttribute(c.name, c.attributes), c.value);
  }
}

TEST(XMLParserTest, RefusesMissingSourcesAndHandlers) {
  EXPECT_THAT(messageOf([] { XMLParser::createFromBuffer(nullptr, nullptr); }),
              HasSubstr("XML text"));
  EXPECT_THAT(messageOf([] { XMLParser::createFromStream(nullptr, nullptr); }),
              HasSubstr("input stream"));
  EXPECT_THAT(messageOf([] { XMLParser(std::unique_ptr<URL>(), nullptr); }), HasSubstr("URL"));
  std::unique_ptr<XMLParser> parser = XMLParser::createFromBuffer("", nullptr);
  EXPECT_THAT(messageOf([&] { parser->setStartDocumentHandler(nullptr); }),
              HasSubstr("start document"));
  EXPECT_THAT(messageOf([&] { parser->setStartElementHandler(nullptr); }),
              HasSubstr("start element"));
  EXPECT_THAT(messageOf([&] { parser->setEndElementHandler(nullptr); }), HasSubstr("end element"));
  EXPECT_THAT(messageOf([&] { parser->setEndDocumentHandler(nullptr); }),
              HasSubstr("end document"));
  EXPECT_THAT(messageOf([&] { parser->setErrorHandler(nullptr); }), HasSubstr("error handler"));
}

TEST(XMLParserTest, ParsesWithoutHandlersAndReportsErrorsOnlyThroughTheResult) {
  EXPECT_TRUE(XMLParser::createFromBuffer("<a b='1'>x<c/></a>", nullptr)->parse());
  EXPECT_FALSE(XMLParser::createFromBuffer("<a>", nullptr)->parse());
}

TEST(XMLParserTest, HandlerExceptionLeavesParseWithoutEndDocument) {
  Record record;
  std::unique_ptr<XMLParser> parser = XMLParser::createFromBuffer("<a>\n<b/>\n<c/>\n</a>", &record);
  install(*parser);
  parser->setEndElementHandler([](const char *name, void *) {
    if (std::string(name) == "c") THROW(IOException, "refused <%s>", name);
  });
  EXPECT_EQ(messageOf<IOException>([&] { parser->parse(); }), "refused <c>");
  EXPECT_EQ(record.events, "+a +b +c");
  EXPECT_EQ(record.document, "<");
  EXPECT_EQ(parser->getCurrentLine(), 2);
}

TEST(XMLParserTest, NestingBeyondTheStackIsMemoryExhausted) {
  struct Case {
    int depth;
    const char *error;
  } cases[] = {
      {9994, ""},
      {9995, "Parse error at line [0] near \"eof\" -- memory exhausted"},
      {20000, "Parse error at line [0] near \"eof\" -- memory exhausted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.depth);
    std::string xml;
    for (int i = 0; i < c.depth; i++) xml += "<a>";
    for (int i = 0; i < c.depth; i++) xml += "</a>";
    Record record;
    std::unique_ptr<XMLParser> parser = XMLParser::createFromBuffer(xml.c_str(), &record);
    parser->setErrorHandler([](const char *message, void *data) {
      static_cast<Record *>(data)->errors.push_back(message);
    });
    EXPECT_EQ(parser->parse(), *c.error == 0);
    EXPECT_EQ(error(record), c.error);
  }
}

class XMLParserStreamTest : public yurn::test::ScratchDirTest {
 protected:
  // Parses xml written to a file, through its file URL.
  Record parseFile(const std::string &xml) {
    Record record;
    XMLParser parser(URL::create("file://%s", write("doc.xml", xml).c_str()), &record);
    install(parser);
    record.parsed = parser.parse();
    return record;
  }
};

TEST_F(XMLParserStreamTest, ErrorShowsTheInputAtTheTokenAndCountsLinesFromOne) {
  const std::string inTag = "syntax error, unexpected NAME, expecting END_TAG or KEY or '>'";
  const std::string name29(27, 'c');  // with "/>", 29 characters
  const std::string name30(28, 'c');
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {"<a b/>", "Parse error at line [1] near \"b/>\" -- " + inTag},
      {"<a " + name29 + "/>", "Parse error at line [1] near \"" + name29 + "/>\" -- " + inTag},
      {"<a " + name30 + "/>", "Parse error at line [1] near \"" + name30 + "/...\" -- " + inTag},
      {"<doc>\n<x/>\n  stray text that goes on and on</doc>",
       "Parse error at line [3] near \"stray text that goes on and o...\" -- syntax error, "
       "unexpected NAME, expecting CLOSE_TAG"},
      {"<doc><x></x>text after</doc>",
       "Parse error at line [1] near \"text after</doc>\" -- syntax error, unexpected STRING, "
       "expecting CLOSE_TAG"},
      {"<doc>\n<!-- a <!-- b --> --></doc>",
       "Parse error at line [2] near \"<!-- b --> --></doc>\" -- syntax error, unexpected "
       "$undefined, expecting CLOSE_TAG"},
      {"<doc>\n\n",
       "Parse error at line [3] near \"eof\" -- syntax error, unexpected $end, "
       "expecting CLOSE_TAG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    testing::internal::CaptureStderr();
    Record record = parseFile(c.xml);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(record.parsed);
    EXPECT_EQ(error(record), c.error);
  }
}

// A document with every construct, to be read across block boundaries.
std::string sample() {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE doc>\n<doc a='1' b=\"&lt;2&gt;\">\n"
         "  text of doc\n  <!-- a comment -- with dashes -->\n  <item key = \"value\"/>\n"
         "  <item><![CDATA[ <raw> ]]></item>\n  <item><![CDATA[]]></item>\n"
         "  <empty></empty>\n</doc>\n";
}

TEST_F(XMLParserStreamTest, StreamGivesTheBufferEventsWhereverBlocksEnd) {
  const char *expected =
      "+doc[a=1 b=<2>]\"text of doc\" +item[key=value] -item +item\"<raw>\" -item +item -item "
      "+empty -empty -doc";
  EXPECT_EQ(parseBuffer(sample()).events, expected);
  // Every token and skipped construct straddles the end of the first block in
  // one of these.
  std::string document = sample();
  for (size_t shift = 0; shift <= document.size(); shift++) {
    std::string xml = std::string(XMLLexer::kBlockSize - shift, ' ') + document;
    SCOPED_TRACE(shift);
    Record record = parseFile(xml);
    EXPECT_TRUE(record.parsed);
    EXPECT_EQ(record.events, expected);
  }
}

TEST_F(XMLParserStreamTest, TokensLongerThanABlockArriveWhole) {
  std::string value = test::pattern(5000);
  std::string text = test::pattern(9000, 'A');
  std::string xml = "<a v='" + value + "'>" + text + "<!--" + std::string(7000, '-') + "-->" +
                    "<b/><!DOCTYPE " + std::string(3000, 'x') + "></a><c/>";
  Record record = parseFile(xml);
  EXPECT_TRUE(record.parsed);
  std::string expected = "+a[v=" + value + "]\"" + text + "\" +b -b -a +c -c";
  EXPECT_TRUE(record.events == expected) << record.events.size() << " bytes of events";
}

TEST_F(XMLParserStreamTest, CreateFromStreamReadsFromTheStreamsPosition) {
  std::string path = write("doc.xml", "skip<a>x</a>");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  InputStream stream(fd);
  Record record;
  std::unique_ptr<XMLParser> parser = XMLParser::createFromStream(&stream, &record);
  install(*parser);
  EXPECT_TRUE(parser->parse());
  EXPECT_EQ(record.events, "+a\"x\" -a");
  EXPECT_EQ(parser->getCurrentLine(), 1);
  close(fd);
}

TEST_F(XMLParserStreamTest, UnreadableURLRaisesFromTheURLLayer) {
  std::string message = messageOf<IOException>(
      [&] { XMLParser(URL::create("file://%s", path("missing.xml").c_str()), nullptr); });
  EXPECT_EQ(message.rfind("Cannot open the file '" + path("missing.xml") + "' for reading -- ", 0),
            0u)
      << message;
}

}  // namespace

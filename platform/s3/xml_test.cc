/*
 * Runs the XML writer and the request-body parsers on literal documents, with no server involved.
 * Writer output is compared byte for byte, so a change in escaping or layout shows up here. Parser
 * tests pair accepted bodies with refused ones and read the API code through CodeOf where the kind
 * of refusal matters. The last test fixes how white space is treated, which depends on the pugixml
 * flags used by the parsers.
 */
#include "platform/s3/xml.h"

#include <gtest/gtest.h>

#include "platform/s3/apierror/apierror.h"

namespace kuvra::platform::s3 {
namespace {

// An error that carries no API error gives "", so the comparison fails with a readable message
// instead of a null dereference.
std::string CodeOf(const Error& err) {
  auto* api = apierror::Of(err);
  return api ? api->code : "";
}

TEST(XmlWriter, EscapesTextAndNestsElements) {
  XmlWriter w;
  w.Open("R", true);
  w.Element("K", "a<b>&\"c'\x01\t");
  w.Open("In");
  w.Element("E", "");
  // Neither R nor In was closed by hand; Take closes them innermost first, giving "</In></R>".
  std::string doc = w.Take();
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<R xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<K>a&lt;b&gt;&amp;&quot;c&apos;&#x1;&#x9;</K><In><E></E></In></R>");
}

TEST(XmlParse, CompleteMultipartUpload) {
  // The parts differ on purpose: the first has a quoted ETag and an element the parser ignores,
  // the second a bare ETag placed before its number. The default namespace on the root must not
  // hinder the name match.
  auto parts = ParseCompleteMultipartUpload(
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Part><PartNumber>1</PartNumber><ETag>\"aa\"</ETag><ChecksumCRC32>x</ChecksumCRC32></Part>"
      "<Part><ETag>bb</ETag><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].part_number, 1);
  EXPECT_EQ((*parts)[0].etag, "aa");
  EXPECT_EQ((*parts)[1].etag, "bb");
  // The first two bodies fail in pugixml, "<Other/>" at the root name, and the empty list after
  // the loop. 0 and 10001 lie just outside 1 to 10000, and their refusal carries the code
  // InvalidArgument.
  struct Case {
    const char* body;
    const char* code;
  } bad[] = {
      {"", "MalformedXML"},
      {"<CompleteMultipartUpload>", "MalformedXML"},
      {"<Other/>", "MalformedXML"},
      {"<CompleteMultipartUpload></CompleteMultipartUpload>", "MalformedXML"},
      {"<CompleteMultipartUpload><Part><PartNumber>x</PartNumber></Part></CompleteMultipartUpload>",
       "MalformedXML"},
      {"<CompleteMultipartUpload><Part><PartNumber>0</PartNumber></Part></CompleteMultipartUpload>",
       "InvalidArgument"},
      {"<CompleteMultipartUpload><Part><PartNumber>10001</PartNumber></Part></CompleteMultipartUpload>",
       "InvalidArgument"},
  };
  for (const auto& c : bad) {
    auto r = ParseCompleteMultipartUpload(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.body;
  }
}

TEST(XmlParse, DeleteAndLocation) {
  auto del = ParseDeleteRequest(
      "<Delete><Quiet>true</Quiet><Object><Key>a &amp; b</Key></Object>"
      "<Object><Key>c</Key><VersionId>x</VersionId></Object></Delete>");
  ASSERT_TRUE(del.has_value());
  EXPECT_TRUE(del->quiet);
  EXPECT_EQ(del->keys, (std::vector<std::string>{"a & b", "c"}));
  // The flag is set although just the second of the two objects names a version.
  EXPECT_TRUE(del->names_versions);
  auto current = ParseDeleteRequest("<Delete><Object><Key>c</Key><VersionId>null</VersionId></Object></Delete>");
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->names_versions);
  EXPECT_FALSE(ParseDeleteRequest("<Delete></Delete>").has_value());
  EXPECT_FALSE(ParseDeleteRequest("<Delete><Object/></Delete>").has_value());
  std::string many = "<Delete>";
  // 1001 objects, one above the limit, with the same key repeated: entries are counted, not
  // distinct keys.
  for (int i = 0; i < 1001; ++i) many += "<Object><Key>k</Key></Object>";
  EXPECT_FALSE(ParseDeleteRequest(many + "</Delete>").has_value());

  EXPECT_EQ(*ParseLocationConstraint(" \n"), "");
  EXPECT_EQ(*ParseLocationConstraint(
                "<CreateBucketConfiguration><LocationConstraint>eu-west-1</LocationConstraint>"
                "</CreateBucketConfiguration>"),
            "eu-west-1");
  // Not blank, so it does reach pugixml and fails there as an unfinished tag.
  EXPECT_EQ(CodeOf(ParseLocationConstraint("<x").error()), "MalformedXML");
}

// Keys are any bytes: text made only of white space, or with white space at
// either end, is the key as sent, in multi-delete and in the part list.
TEST(XmlParse, KeepsWhiteSpaceInText) {
  // "&#13;" is written as a reference because pugixml's default flags turn a raw carriage return
  // into a line feed, while one from a reference stays.
  struct Case {
    const char* text;  // as written inside <Key>
    std::string key;   // as parsed
  } cases[] = {
      {" ", " "},
      {"   ", "   "},
      {"\t", "\t"},
      {" \t ", " \t "},
      {"&#9;", "\t"},
      {"&#13;", "\r"},
      {" a ", " a "},
      {"a  b", "a  b"},
      {"\n", "\n"},
      {"&amp; &lt;", "& <"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The indentation stands beside elements and is dropped; the text inside Key is that element's
    // sole child and is kept.
    std::string body = std::string("<Delete>\n  <Object>\n    <Key>") + c.text + "</Key>\n  </Object>\n</Delete>";
    auto del = ParseDeleteRequest(body);
    ASSERT_TRUE(del.has_value()) << del.error().Message();
    // Comparing the whole vector also shows that the indentation added no keys.
    EXPECT_EQ(del->keys, std::vector<std::string>{c.key});
  }
  auto parts = ParseCompleteMultipartUpload(
      "<CompleteMultipartUpload>\n <Part>\n  <PartNumber>1</PartNumber>\n  <ETag> </ETag>\n </Part>\n"
      "</CompleteMultipartUpload>");
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 1u);
  // The blank ETag is neither trimmed nor read as missing.
  EXPECT_EQ((*parts)[0].etag, " ");
  auto quiet = ParseDeleteRequest("<Delete>\n <Quiet>true</Quiet>\n <Object><Key> </Key></Object>\n</Delete>");
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->quiet);
}

}  // namespace
}  // namespace kuvra::platform::s3

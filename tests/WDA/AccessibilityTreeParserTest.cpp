/*
 * Checks how page-source XML becomes a tree of AccessibilityElement values: number reading on its
 * own, small hand-written documents, broken and very deep input, and one fixture file. For the
 * fixture, a Python peer parses the same file and prints one line of JSON. The C++ tree is turned
 * into the same JSON shape here, and the two are compared as values, so key order and spacing do
 * not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "WDA/AccessibilityTreeParser.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Json = nlohmann::json;

namespace {

// A missing attribute becomes JSON null, which keeps it distinct from one that is present but
// empty.
Json optionalText(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

// The same shape as tests/peers/page_source_tree.py prints.
Json toJson(const AccessibilityElement& e) {
  // Starts as an explicit array so that a leaf yields [] rather than null; the two would not
  // compare equal.
  Json children = Json::array();
  for (const auto& c : e.children) children.push_back(toJson(c));
  return {{"type", e.type},
          {"label", optionalText(e.label)},
          {"value", optionalText(e.value)},
          {"identifier", optionalText(e.identifier)},
          {"enabled", e.isEnabled},
          {"visible", e.isVisible},
          {"frame", {e.frame.x, e.frame.y, e.frame.width, e.frame.height}},
          {"children", children}};
}

// A file that cannot be opened yields an empty string, which the parser rejects, so the test stops
// at its check for a root.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(AccessibilityTreeParser, Numbers) {
  // A number counts only if the whole text is one: a blank before or after it, or a decimal comma,
  // gives 0. So do infinities, NaN and overflow such as 1e400, while hexadecimal is accepted.
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1e2", 100},   {" 5", 0},    {"", 0},    {"+5", 5},  {"inf", 0},   {"-INFINITY", 0},
               {"nan", 0},     {"1e400", 0}, {"5 ", 0},  {"\t5", 0}, {"0x10", 16}, {"-2.5", -2.5},
               {"20.5", 20.5}, {".5", 0.5},  {"1,5", 0}, {"\n5", 0}};
  for (const auto& c : cases) EXPECT_EQ(AccessibilityTreeParser::number(c.text), c.value) << '"' << c.text << '"';
  // The explicit length keeps the NUL byte in the view. As a plain C string the text would end
  // after the 5 and read as 5.
  EXPECT_EQ(AccessibilityTreeParser::number(std::string_view("5\0", 2)), 0);
}

TEST(AccessibilityTreeParser, ElementsAndAttributes) {
  AccessibilityTreeParser parser;
  auto button = parser.parse(R"(<Button type="Button" name="OK" enabled="true" visible="true" x="10" y="20.5")"
                             R"( width="100" height="44"/>)");
  ASSERT_TRUE(button);
  // Without a label attribute, name fills both the label and the identifier. The next document has
  // both attributes, and there label wins.
  EXPECT_EQ(*button, (AccessibilityElement{"Button", "OK", std::nullopt, {10, 20.5, 100, 44}, true, true, "OK", {}}));

  // Only the exact text "true" switches a flag on, so "TRUE" and "1" both read as false.
  auto root = parser.parse(R"(<a label="L" name="N" enabled="TRUE" visible="1"><b/><c type="C"/></a>)");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->type, "a");  // no type: the element's name
  EXPECT_EQ(root->label, "L");
  EXPECT_EQ(root->identifier, "N");
  EXPECT_FALSE(root->isEnabled);
  EXPECT_FALSE(root->isVisible);
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0].type, "b");
  EXPECT_EQ(root->children[1].type, "C");
  EXPECT_EQ(root->children[0].label, std::nullopt);
}

TEST(AccessibilityTreeParser, BrokenAndEmptyDocuments) {
  AccessibilityTreeParser parser;
  EXPECT_EQ(parser.parse(""), std::nullopt);
  EXPECT_EQ(parser.parse("<a><b></b><c>"), std::nullopt);  // broken inside its outermost element
  // The parser object is reused on purpose: a b left over from the failed parse would show up here
  // as a child.
  auto next = parser.parse("<z/>");  // starts clean
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->children.empty());
  // Trailing garbage after the root has closed leaves the root.
  auto closed = parser.parse("<a><b/></a><");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->children.size(), 1u);
  // An entity that is not declared stops the reader; nothing is fetched.
  EXPECT_EQ(parser.parse(R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a label="&x;"/>)")
                .value_or(AccessibilityElement{})
                .label.value_or(""),
            "");
}

TEST(AccessibilityTreeParser, DeepNestingIsCut) {
  std::string xml;
  for (int i = 0; i < 100000; ++i) xml += "<e>";
  for (int i = 0; i < 100000; ++i) xml += "</e>";
  auto root = AccessibilityTreeParser().parse(xml);
  ASSERT_TRUE(root);
  std::size_t depth = 1;
  // Each level holds a single child, so following the first one walks the whole chain; the root
  // itself counts as depth 1.
  for (const AccessibilityElement* e = &*root; !e->children.empty(); e = &e->children.front()) ++depth;
  EXPECT_EQ(depth, AccessibilityTreeParser::maximumDepth);
}

TEST(AccessibilityTreeParserPeer, MatchesPythonsElementTree) {
  const std::string fixture = sourcePath("tests/fixtures/accessibility/settings-page.xml");
  ServiceProcess peer({python(), sourcePath("tests/peers/page_source_tree.py"), fixture}, ServiceProcess::Options{});
  const auto line = peer.readLine();
  ASSERT_TRUE(line);
  auto root = AccessibilityTreeParser().parse(readFile(fixture));
  ASSERT_TRUE(root);
  EXPECT_EQ(toJson(*root), Json::parse(*line));
  // The odd numbers of the fixture, read our way.
  const auto& image = root->children[3];
  EXPECT_EQ(image.frame, (AccessibilityElement::Rect{100, 0, 24, 0}));
}

/*
 * Table-driven checks of the role list: cleaning, comparison, grammar, editing and the two output
 * forms. Expected error texts are compared in full, so rewording a message in the implementation
 * means changing the constants here too. The last test feeds the XML form to a real parser, which
 * shows that escaping survives a round trip and not merely that the text looks as expected.
 */
#include "pkg/korvel/node-roles/node_roles.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace korvel::node_roles {
namespace {

TEST(NodeRoles, Canonicalize) {
  const std::pair<std::string, std::string> cases[] = {
      {",a,,b,", "a,b"}, {"", ""},
      {",,", ""},        {" a,a,b ", " a,a,b "},  // no trimming, no removal of repeats
      {"b,a", "b,a"},                             // no sorting
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NodeRoles(in).Canonicalize(), want) << in;
  }
}

TEST(NodeRoles, Equal) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // "a,b," splits into three items, so the count alone tells it from "a,b". In "x,x" against "x,y"
  // both items find the same x, while the reverse fails because y has no match.
  const Case cases[] = {
      {"a,b", "b,a", true}, {"a,b", "a,b,", false}, {"x,x", "x,y", true},    {"x,y", "x,x", false},
      {"", "", true},       {"", "a", false},       {"a,b", "a,b,c", false}, {"A", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeRoles(c.a).Equal(NodeRoles(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

constexpr const char* kEmpty = "empty role is not allowed";
constexpr const char* kAsteriskFirst = "the asterisk ('*') must be the first item in the list";
constexpr const char* kOnlyExcluded =
    "the asterisk ('*') can only be followed by excluded roles prefixed with tilde ('~')";
constexpr const char* kExcludedNeedAsterisk = "excluded rules must follow the asterisk ('*')";

// Maps success to "", which lets the tables use an empty string for a list that is accepted.
std::string Text(const base::Error& e) { return e ? e.Text() : ""; }

TEST(NodeRoles, Validate) {
  // "*,~" passes because only the first character of an excluded role is looked at. "*,*" fails on
  // position, as its second asterisk is at index 1.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"NFS", ""},
      {"ISCSI,NFS", ""},
      {"NFS,NFS", ""},
      {"*", ""},
      {"*,~NFS", ""},
      {"*,~", ""},
      {"NFS,,ISCSI", kEmpty},
      {",", kEmpty},
      {"NFS,*", kAsteriskFirst},
      {"*,*", kAsteriskFirst},
      {"~NFS,,*", kEmpty},  // the walk stops at the first fault
      {"*,NFS", kOnlyExcluded},
      {"*,*NFS", kOnlyExcluded},  // longer than "*": a plain role
      {"~NFS", kExcludedNeedAsterisk},
      {"NFS,~ISCSI", kExcludedNeedAsterisk},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Text(NodeRoles(in).Validate()), want) << in;
  }
}

TEST(NodeRoles, AddAndDelete) {
  struct Case {
    bool add;
    std::string list, role, want, err;
  };
  // A role holding a comma is compared as one piece. "ISCSI,NFS" matches neither item of the list
  // "ISCSI,NFS", so deleting it changes nothing, and adding it to "NFS" appends it whole even
  // though NFS then appears twice.
  const Case cases[] = {
      {true, "*,~NFS", "ISCSI", "ISCSI", ""},
      {true, "*,~NFS", "~ISCSI", "", kExcludedNeedAsterisk},
      {true, "NFS", "*", "*", ""},
      {true, "NFS", "NFS", "NFS", ""},
      {true, "NFS", "ISCSI,NFS", "NFS,ISCSI,NFS", ""},
      {true, "", "NFS", "NFS", ""},
      {true, "NFS", "", "NFS", ""},
      {true, "NFS,,x", "NFS", "NFS,,x", ""},  // already an item: not validated
      {true, "NFS", "~x", "", kExcludedNeedAsterisk},
      {false, "ISCSI,NFS", "NFS", "ISCSI", ""},
      {false, "ISCSI,NFS", "ISCSI,NFS", "ISCSI,NFS", ""},
      {false, "*,~NFS", "*", "", kExcludedNeedAsterisk},
      {false, "NFS", "NFS", "", ""},
      {false, "", "NFS", "", ""},
      {false, "NFS,x,NFS", "NFS", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.add ? "add " : "del ") + c.role + " to " + c.list);
    auto got = c.add ? AddRole(NodeRoles(c.list), c.role) : DeleteRole(NodeRoles(c.list), c.role);
    // An empty err means the edit must succeed; in the failing rows want is not looked at.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(NodeRoles, Forms) {
  struct Case {
    std::string list, xml, json;
  };
  const Case cases[] = {
      {"", "<role_list>\n</role_list>", "[]"},
      {"ISCSI,NFS", "<role_list>\n<role>ISCSI</role>\n<role>NFS</role>\n</role_list>",
       R"(["ISCSI","NFS"])"},
      {R"(a"<b>&)", "<role_list>\n<role>a&#34;&lt;b&gt;&amp;</role>\n</role_list>",
       R"(["a\"\u003cb\u003e\u0026"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(*NodeRoles(c.list).ToXML(), c.xml);
    EXPECT_EQ(*NodeRoles(c.list).ToJSON(), c.json);
  }
}

TEST(NodeRoles, MarkupItemParsesBack) {
  // Left unescaped, the first item would close its role element early. Its literal "&amp;" must
  // also come back as those five characters, not as a single ampersand.
  const NodeRoles roles("</role><x>&amp;,NFS");
  pugi::xml_document doc;
  // load_string copies the text, so the temporary string may go away after this statement.
  ASSERT_TRUE(doc.load_string(roles.ToXML()->c_str()));
  std::vector<std::string> items;
  for (auto r : doc.child("role_list").children("role")) items.push_back(r.text().get());
  EXPECT_EQ(items, (std::vector<std::string>{"</role><x>&amp;", "NFS"}));
}

}  // namespace
}  // namespace korvel::node_roles

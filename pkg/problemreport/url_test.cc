/*
 * Checks ParseURL and RedactURL on tables of literal URLs, one loop to a table. A parse is folded
 * into a single string, so one comparison covers scheme and host together, or the error text. A
 * mismatch prints the URL it came from.
 */
#include "pkg/problemreport/url.h"

#include <gtest/gtest.h>

namespace korvel::problemreport {
namespace {

TEST(URL, HostOrError) {
  struct {
    const char* url;
    const char* want;  // "scheme|host", or the error text after "error: "
  } cases[] = {
      {"https://reports.example.com/korvel", "https|reports.example.com"},
      {"HTTP://h:8080/korvel?x=1#top", "http|h:8080"},
      {"https://u:p%40ss@h/korvel", "https|h"},
      {"http://[::1]:99/x", "http|[::1]:99"},
      {"http://[fe80::1%25eth0]/", "http|[fe80::1%eth0]"},
      {"reports.example.com/korvel", "|"},  // no scheme, no authority: an empty host
      {"//h/x", "|h"},
      {"mailto:someone", "mailto|"},
      {"", "|"},
      {":foo", "error: missing protocol scheme"},
      {"http://[::1", "error: missing ']' in host"},
      {"http://h:x/", "error: invalid port \":x\" after host"},
      {"http://h/%zz", "error: invalid URL escape \"%zz\""},
      {"http://h%41/", "error: invalid URL escape \"%41\""},
      {"http://h h/", "error: invalid character \" \" in host name"},
      {"http://u{ser@h/", "error: net/url: invalid userinfo"},
      {"http://h/\x01", "error: net/url: invalid control character in URL"},
      {"a:b/c:d", "a|"},
      {"b/c:d", "|"},
      {"c:d/", "c|"},
      {"x/y:z", "|"},
      {"1a:b", "error: first path segment in URL cannot contain colon"},
  };
  for (auto& c : cases) {
    auto u = ParseURL(c.url);
    std::string got = u ? u->scheme + "|" + u->host : "error: " + u.error().Text();
    EXPECT_EQ(got, c.want) << c.url;
  }
}

// An "@" counts only inside the authority: "token@h" is hidden, while "b@c" in the query and
// "korvel@x" in the path stay as they are.
TEST(URL, RedactHidesUserInfo) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:secret@h:1/korvel", "https://xxxxx@h:1/korvel"},
      {"https://token@h/korvel?a=b@c", "https://xxxxx@h/korvel?a=b@c"},
      {"//u:p@h", "//xxxxx@h"},
      {"https://h/korvel@x", "https://h/korvel@x"},
      {"h/korvel", "h/korvel"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace korvel::problemreport

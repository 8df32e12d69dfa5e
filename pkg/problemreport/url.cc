/*
 * Splits a URL into its scheme and host and checks other parts without keeping them. ParseURL cuts
 * the text step by step: fragment, scheme, query, then the authority, which goes through
 * ParseAuthority and ParseHost; path and fragment are unescaped just to find bad escapes. Unescape
 * and ShouldEscape share the mode, which decides what a part of the URL may contain. RedactURL
 * does not build on ParseURL: it finds the user info by position, so it does not need text that
 * ParseURL accepts.
 */
#include "pkg/problemreport/url.h"

#include <algorithm>

#include "pkg/base/text.h"

namespace korvel::problemreport {
namespace {

enum class mode { path, host, zone, userPassword, fragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// c must satisfy IsHex; other characters give a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether c must be escaped to appear literally in a component of the given mode.
bool ShouldEscape(unsigned char c, mode m) {
  if (IsAlnum(c)) return false;
  if (m == mode::host || m == mode::zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (m) {
        case mode::path:
          return c == '?';
        case mode::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case mode::fragment:
          return false;
        default:
          // Reached in host and zone mode by '/', '?' and '@', which end up as true.
          break;
      }
  }
  if (m == mode::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

base::Result<std::string> Unescape(std::string_view s, mode m) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Needs two hex digits after the '%'; substr shortens the quoted piece when the text ends
      // early.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Unexpected(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      std::string_view esc = s.substr(i, 3);
      int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // In a host an escape below 0x80 is refused except "%25": "%41" fails, "%C3" passes. In a
      // zone the decoded byte must be '%', a space or one that a host may hold unescaped, so "%2F"
      // fails.
      if ((m == mode::host && Unhex(s[i + 1]) < 8 && esc != "%25") ||
          (m == mode::zone && esc != "%25" && v != ' ' &&
           ShouldEscape(static_cast<unsigned char>(v), mode::host))) {
        return base::Unexpected(base::Errorf("invalid URL escape {}", base::Quote(esc)));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass unescaped, so names in UTF-8 are accepted.
    if ((m == mode::host || m == mode::zone) && c < 0x80 && ShouldEscape(c, m)) {
      return base::Unexpected(
          base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  // port includes its colon; an empty port and a lone ":" both pass.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> ParseHost(std::string_view host) {
  auto bad_port = [](std::string_view p) {
    return base::Unexpected(base::Errorf("invalid port {} after host", base::Quote(p)));
  };
  if (base::HasPrefix(host, "[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Unexpected(base::New("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(i + 1))) return bad_port(host.substr(i + 1));
    // Splits "[a%25b]:80" into "[a", "%25b" and "]:80", each unescaped by the rules of its mode;
    // the result is "[a%b]:80", with brackets and port kept.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), mode::host);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), mode::zone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), mode::host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return bad_port(host.substr(i));
  }
  return Unescape(host, mode::host);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// The authority's host; its user info is only checked.
base::Result<std::string> ParseAuthority(std::string_view authority) {
  // The last '@' ends the user info, so earlier ones belong to it.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  // A bad host is reported before bad user info.
  if (!host || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Unexpected(base::New("net/url: invalid userinfo"));
  size_t colon = userinfo.find(':');
  // The first colon parts name and password; '%' passed the check above, so broken escapes are
  // found here.
  for (std::string_view part :
       {userinfo.substr(0, colon),
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1)}) {
    if (auto u = Unescape(part, mode::userPassword); !u) return base::Unexpected(u.error());
  }
  return host;
}

// Where the authority of raw lies (after "//"), when it has one by the rules of ParseURL
// or looks as if it had; npos otherwise.
size_t AuthorityStart(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && (IsAlnum(static_cast<unsigned char>(raw[i])) || raw[i] == '+' ||
                            raw[i] == '-' || raw[i] == '.')) {
    ++i;
  }
  // i > 0 requires a scheme name before the colon; without one i goes back to 0, so that "//h" is
  // still recognised.
  if (i > 0 && i < raw.size() && raw[i] == ':') {
    ++i;
  } else {
    i = 0;
  }
  if (raw.substr(i, 2) != "//") return std::string_view::npos;
  return i + 2;
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view raw) {
  std::string_view rest = raw;
  std::string_view frag;
  // Goes first, so that '?', ':' or '/' inside the fragment cannot be taken for a separator.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (std::any_of(rest.begin(), rest.end(),
                  [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; })) {
    return base::Unexpected(base::New("net/url: invalid control character in URL"));
  }
  URLParts u;
  if (rest == "*") return u;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter; otherwise the text is read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Unexpected(base::New("missing protocol scheme"));
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (base::HasSuffix(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) return u;  // opaque: no authority
    // "1a:80/x" ends up here: it has no scheme, as it starts with a digit, and its first segment
    // holds a colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Unexpected(base::New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    auto host = ParseAuthority(authority);
    if (!host) return base::Unexpected(host.error());
    u.host = std::move(*host);
  }
  if (auto p = Unescape(rest, mode::path); !p) return base::Unexpected(p.error());
  if (auto f = Unescape(frag, mode::fragment); !f) return base::Unexpected(f.error());
  return u;
}

std::string RedactURL(std::string_view raw) {
  size_t start = AuthorityStart(raw);
  if (start == std::string_view::npos) return std::string(raw);
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  // Searches within the authority, so an '@' in the path or query does not count.
  size_t at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start)) + "xxxxx" + std::string(raw.substr(start + at));
}

}  // namespace korvel::problemreport

/*
 * Finds the first timestamp in a text, JSON-lines or binary log. Both line decoders return a
 * closure that hands its own line parser to a shared loop; the loop draws lines from a buffering
 * scanner and stops at the first line that yields a time, at a limit or at the end. A line that
 * does not fit is skipped, while a read error or an overlong line ends the search. The binary
 * decoder reads one block header and takes the time from it.
 */
#include "pkg/problemreport/decoder.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/problemreport/blog/reader.h"
#include "pkg/problemreport/forward_seeker.h"
#include "pkg/problemreport/time_layout.h"

namespace korvel::problemreport {
namespace {

// Splits a stream into lines ending at a line feed (a carriage return before it is
// dropped); the last line may lack its line feed.
class lineScanner {
 public:
  explicit lineScanner(base::Reader& r) : r_(r) {}

  // False at the end of the stream or on an error (then err() is set).
  bool Next(std::string_view& line) {
    // The line returned last is a view into buf_, so its bytes are dropped only now; a caller must
    // be done with it before calling Next again.
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    for (;;) {
      // Starting at scanned_ avoids searching the earlier chunks of a long line again.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // The limit leaves out the line feed but counts a carriage return: 65536 bytes pass, 65537
        // fail.
        if (nl > kMaxLogLineBytes) return tooLong();
        line = Trim(std::string_view(buf_).substr(0, nl));
        start_ = nl + 1;
        scanned_ = start_;
        return true;
      }
      scanned_ = buf_.size();
      // Checked before reading more, so a stream without line feeds cannot grow the buffer beyond
      // the limit plus one chunk.
      if (buf_.size() > kMaxLogLineBytes) return tooLong();
      if (end_) {
        if (buf_.empty()) return false;
        line = Trim(buf_);
        // Marks the unfinished last line as consumed; the next call erases it, finds the buffer
        // empty and returns false.
        start_ = scanned_ = buf_.size();
        return true;
      }
      auto n = r_.Read(chunk_);
      if (!n) {
        if (n.error() != base::EndOfStream) {
          err_ = n.error();
          return false;
        }
        end_ = true;
        continue;
      }
      buf_.append(chunk_.data(), *n);
    }
  }
  const base::Error& err() const { return err_; }

 private:
  bool tooLong() {
    err_ = base::Errorf("log line is longer than {} bytes", kMaxLogLineBytes);
    return false;
  }
  static std::string_view Trim(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  base::Reader& r_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line in buf_
  size_t scanned_ = 0;  // buf_ before this holds no line feed after start_
  bool end_ = false;
  base::Error err_;
  std::array<char, 16 * 1024> chunk_;
};

// Runs try_line over the first lines until it gives a time.
template <typename F>
base::Result<base::Time> FirstTimestamp(base::Reader& r, F try_line) {
  lineScanner sc(r);
  std::string_view line;
  int examined = 0;
  while (sc.Next(line)) {
    // Tested once a further line has been read: exactly 1000 bad lines end as "valid timestamp not
    // found", and a 1001st gives the limit error without being tried.
    if (examined == kMaxExaminedLines) {
      return base::Unexpected(base::New("reached limit of invalid lines"));
    }
    ++examined;
    if (auto t = try_line(line)) return *t;
  }
  if (sc.err()) return base::Unexpected(sc.err());
  return base::Unexpected(base::New("valid timestamp not found"));
}

}  // namespace

TimestampDecoder PlainTextDecoder(std::shared_ptr<const RE2> re, std::string layout) {
  return [re = std::move(re), layout = std::move(layout)](base::Reader& r) {
    return FirstTimestamp(r, [&](std::string_view line) -> std::optional<base::Time> {
      if (re->NumberOfCapturingGroups() < 1) return std::nullopt;
      re2::StringPiece groups[2];
      if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                     groups, 2))
        return std::nullopt;
      auto t = ParseInLocal(layout, std::string_view(groups[1].data(), groups[1].size()));
      if (!t) return std::nullopt;
      return *t;
    });
  };
}

TimestampDecoder JSONDecoder(std::string field, std::string layout) {
  return [field = std::move(field), layout = std::move(layout)](base::Reader& r) {
    return FirstTimestamp(r, [&](std::string_view line) -> std::optional<base::Time> {
      // With exceptions off, bad JSON gives a discarded value, which is no object and so is
      // skipped like any other unfit line.
      auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_object()) return std::nullopt;
      auto it = doc.find(field);
      if (it == doc.end() || !it->is_string()) return std::nullopt;
      auto t = ParseInLocal(layout, it->get_ref<const std::string&>());
      if (!t) return std::nullopt;
      return *t;
    });
  };
}

base::Result<base::Time> BlogDecoder(base::Reader& r) {
  base::Result<blog::Lbhdr> h;
  if (auto* s = dynamic_cast<base::Seeker*>(&r)) {
    h = blog::Reader(r, *s).NextBlock();
  } else {
    // Without seeking, the block reader's skip has to go through an adapter that moves forward
    // over the plain reader.
    forwardSeeker fs(r);
    h = blog::Reader(fs).NextBlock();
  }
  if (!h) return base::Unexpected(h.error());
  return h->Ts.Time();
}

}  // namespace korvel::problemreport

// Shows widgets through ncurses and lets one thread wait for keys and wake-ups together. Open
// fills an Impl step by step, and its destructor releases whatever was acquired, also on an early
// return. Draw rebuilds the whole screen from the top and shows it with one refresh. Wait polls
// the input and the eventfd that Wake writes to; ReadKeys then drains the keys. The define must
// precede curses.h, which declares the wide-character calls only with it.
#define NCURSES_WIDECHAR 1
#include "pkg/korvel/commandline/top/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/base/text.h"

namespace korvel::top {
namespace {

constexpr short kInvertedPair = 1;

// Code points of a UTF-8 text; invalid bytes become U+FFFD.
std::wstring Wide(std::string_view s) {
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(s, i, r);
    // Stepping over one byte keeps the loop moving; with n left at 0 it would never end.
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    w.push_back(static_cast<wchar_t>(r));
    i += n;
  }
  return w;
}

// Rows outside the screen are skipped and text is cut to width, counted in wide characters.
void Put(int y, int x, int width, const std::wstring& text) {
  if (y < 0 || y >= LINES || width <= 0) return;
  mvaddnwstr(y, x, text.c_str(), std::min<int>(width, static_cast<int>(text.size())));
}

}  // namespace

struct Terminal::Impl {
  int in = -1;
  int out = -1;
  int wake = -1;
  FILE* inFile = nullptr;
  FILE* outFile = nullptr;
  SCREEN* screen = nullptr;
  // Used when the terminal has no colours; Open replaces it with the colour pair otherwise.
  attr_t inverted = A_REVERSE;

  // The order matters: endwin and delscreen still use the streams, so these are closed afterwards.
  // The descriptors in and out stay open, as they belong to the caller.
  ~Impl() {
    if (screen) {
      endwin();
      delscreen(screen);
    }
    if (inFile) fclose(inFile);
    if (outFile) fclose(outFile);
    if (wake >= 0) close(wake);
  }
};

const int Terminal::kResizeKey = KEY_RESIZE;

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::~Terminal() = default;

base::Result<std::unique_ptr<Terminal>> Terminal::Open(int in, int out) {
  if (!isatty(in)) return base::Unexpected(base::New("standard input is not a terminal"));
  if (!isatty(out)) return base::Unexpected(base::New("standard output is not a terminal"));
  const char* term = std::getenv("TERM");
  if (!term || !*term) return base::Unexpected(base::New("TERM environment variable not set"));
  auto impl = std::make_unique<Impl>();
  impl->in = in;
  impl->out = out;
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return base::Unexpected(base::Errorf("eventfd: {}", std::strerror(errno)));
  // Own descriptors for ncurses' streams, so closing them leaves the caller's open.
  impl->inFile = fdopen(fcntl(in, F_DUPFD_CLOEXEC, 0), "r");
  impl->outFile = fdopen(fcntl(out, F_DUPFD_CLOEXEC, 0), "w");
  if (!impl->inFile || !impl->outFile) {
    return base::Unexpected(base::Errorf("cannot open the terminal: {}", std::strerror(errno)));
  }
  // Multi-byte output needs the user's character set.
  std::setlocale(LC_CTYPE, "");
  // newterm returns null for an unknown type, where initscr would end the process.
  impl->screen = newterm(term, impl->outFile, impl->inFile);
  if (!impl->screen) {
    return base::Unexpected(base::Errorf("unknown terminal type {}", base::Quote(term)));
  }
  raw();  // Ctrl-C arrives as a key, not as an interrupt
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  // Makes getch return ERR when no key is waiting, which is what ends the loop in ReadKeys.
  nodelay(stdscr, TRUE);
  curs_set(0);
  if (has_colors() && start_color() == OK) {
    use_default_colors();
    init_pair(kInvertedPair, COLOR_BLACK, COLOR_WHITE);
    impl->inverted = COLOR_PAIR(kInvertedPair);
  }
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

std::pair<int, int> Terminal::Size() { return {LINES, COLS}; }

void Terminal::Draw(const std::vector<Widget>& ws, int left, int width) {
  width = std::min(width, COLS - left);
  erase();
  int y = 0;
  for (const auto& w : ws) {
    if (y >= LINES) break;
    switch (w.kind) {
      case Widget::Kind::Paragraph:
        if (!w.Rows.empty()) Put(y, left, width, Wide(w.Rows[0][0]));
        break;
      case Widget::Kind::Inverted: {
        std::wstring text = w.Rows.empty() ? L"" : Wide(w.Rows[0][0]);
        // Padding with spaces carries the bar across the full width, even for an empty title.
        if (static_cast<int>(text.size()) < width) text.resize(width, L' ');
        attron(impl_->inverted);
        Put(y, left, width, text);
        attroff(impl_->inverted);
        break;
      }
      case Widget::Kind::Table: {
        std::vector<std::vector<std::wstring>> rows;
        std::vector<size_t> widths;
        for (const auto& r : w.Rows) {
          rows.emplace_back();
          for (size_t c = 0; c < r.size(); ++c) {
            rows.back().push_back(Wide(r[c]));
            if (widths.size() <= c) widths.push_back(0);
            // A column is as wide as its longest cell plus one blank: cells "ID" and "n10" give 4,
            // so "ID" is followed by two spaces.
            widths[c] = std::max(widths[c], rows.back().back().size() + 1);
          }
        }
        for (size_t i = 0; i < rows.size() && static_cast<int>(i) < w.Height; ++i) {
          std::wstring line;
          for (size_t c = 0; c < rows[i].size(); ++c) {
            line += rows[i][c];
            line.resize(line.size() + widths[c] - rows[i][c].size(), L' ');
          }
          Put(y + static_cast<int>(i), left, width, line);
        }
        break;
      }
    }
    // Advances by the height given to the widget, even when fewer rows were drawn.
    y += w.Height;
  }
  refresh();
}

Terminal::Ready Terminal::Wait() {
  pollfd fds[2] = {{impl_->in, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  Ready r;
  // An interrupting signal restarts the wait; another poll error is reported as a hangup.
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) {
      r.hangup = true;
      return r;
    }
  }
  if (fds[1].revents & POLLIN) {
    uint64_t n = 0;
    // One read resets the counter to 0, so several Wake calls end one Wait. Left unread, it would
    // make the next poll return at once.
    while (read(impl_->wake, &n, sizeof n) < 0 && errno == EINTR) {
    }
    r.woken = true;
  }
  r.input = fds[0].revents & POLLIN;
  // Pending input comes first, so keys typed before the terminal went away can still be read.
  r.hangup = !r.input && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL));
  return r;
}

std::vector<int> Terminal::ReadKeys() {
  std::vector<int> keys;
  for (int k = getch(); k != ERR; k = getch()) keys.push_back(k);
  return keys;
}

void Terminal::Resize() {
  winsize ws{};
  // If the call fails or reports a zero size, the screen keeps its current size.
  if (ioctl(impl_->out, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    resizeterm(ws.ws_row, ws.ws_col);
  }
}

void Terminal::Wake() {
  const uint64_t one = 1;
  // Only an interrupted write is repeated. The descriptor is non-blocking, so a full counter
  // cannot hold up the caller, and Wait is already due to return then.
  while (write(impl_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace korvel::top

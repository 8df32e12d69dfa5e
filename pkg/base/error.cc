/*
 * Makes plain, wrapping and joined errors and searches them for a target. Causes exposes what an
 * error was built from, and Is descends through it.
 */
#include "pkg/base/error.h"

namespace korvel::base {
namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Text() const override { return msg_; }

 private:
  std::string msg_;
};

// Text is the given message alone; the cause is reachable only through Causes.
class WrapError : public ErrorValue {
 public:
  WrapError(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Text() const override { return msg_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string msg_;
  Error cause_;
};

class JoinError : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string message) { return Error::Make<TextError>(std::move(message)); }

Error Wrap(Error cause, std::string text) {
  return Error::Make<WrapError>(std::move(text), std::move(cause));
}

Error Join(std::vector<Error> errs) {
  // Dropping nulls first lets JoinError call Text on each part, and a list of nothing but nulls
  // gives a null error.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return nullptr;
  return Error::Make<JoinError>(std::move(errs));
}

// Searches depth first; a null err matches only a null target. For Join({New("x"), Wrap(Canceled,
// "y")}) and Canceled, x fails, then the cause of y matches.
bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const auto& c : err.Value()->Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

const Error Canceled = New("context canceled");
const Error DeadlineExceeded = New("context deadline exceeded");

}  // namespace korvel::base

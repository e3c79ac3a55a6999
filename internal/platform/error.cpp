/*
 * Keeps each error as an immutable shared record that may point at a cause and at a kind, and
 * matches errors by the address of the record, never by text. Wrap and Mark put a new record in
 * front of an existing one, so a chain grows at its head and is() walks it toward the root cause.
 * ErrnoError builds such a record from a system call's errno and marks the kinds declared here.
 */
#include "internal/platform/error.h"

#include <cerrno>
#include <cstring>

namespace tarn::platform {

struct Error::Data {
  std::string message;
  std::shared_ptr<const Data> cause;
  std::shared_ptr<const Data> mark;
};

Error Error::Fixed(std::string message) { return New(std::move(message)); }

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), nullptr, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), cause.d_, nullptr}));
}

Error Error::Mark(const Error& kind, Error inner) {
  std::string text = inner ? inner.message() : std::string();
  return Error(std::make_shared<const Data>(Data{std::move(text), inner.d_, kind.d_}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return d_ ? d_->message : empty;
}

Error Error::cause() const { return d_ ? Error(d_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target asks for "no error", so it matches only an empty error.
  if (!target.d_) return !d_;
  // A mark is compared but not followed: the causes of the kind itself play no part.
  for (const Data* p = d_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.d_.get() || p->mark == target.d_) return true;
  }
  return false;
}

const Error ErrNotExist = Error::Fixed("file does not exist");
const Error ErrDiskFull = Error::Fixed("the server's disk is full");
const Error ErrTooLarge = Error::Fixed("request body too large");
const Error ErrBodyCut = Error::Fixed("request body cut off");

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  // strerror texts start with a capital; people read these in the same lower-case style
  // as every other message.
  std::string reason = std::strerror(errnum);
  // A second capital means an abbreviation, which keeps its form; "No such file" becomes "no such
  // file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  text += reason;
  if (errnum == ENOENT) return Error::Mark(ErrNotExist, Error::New(std::move(text)));
  if (errnum == ENOSPC || errnum == EDQUOT) {
    return Error::Mark(ErrDiskFull, Error::New(std::move(text)));
  }
  return Error::New(std::move(text));
}

}  // namespace tarn::platform

// Errors as values: a message, an optional cause and optional marks.
//
// Fixed error values (ErrNotFound, ErrWrongKey, ...) are made once with Error::Fixed
// and compared by identity through is(), which also looks through causes, so an error
// that wraps a fixed one is still recognised. An Error is immutable and cheap to copy;
// it is safe to share across threads.
//
// Errors and results must not be dropped unseen: both are [[nodiscard]], and a caller that
// means to go on whatever happened says so with IgnoreError() (and why, in a comment).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarn::platform {

class [[nodiscard]] Error {
 public:
  // Makes a fixed error value; keep it in a named constant and compare with is().
  static Error Fixed(std::string message);
  // Makes a new error with the given text.
  static Error New(std::string message);
  // Makes an error with the given text whose cause is `cause` (the "%w" wrapping).
  static Error Wrap(std::string message, Error cause);
  // Makes an error whose text is the inner error's text, marked as being of `kind`:
  // is(result, kind) holds. Used for error kinds such as the settings problem.
  static Error Mark(const Error& kind, Error inner);

  // The text a person reads.
  const std::string& message() const;
  // The wrapped error, or an empty (null) error.
  Error cause() const;
  // True for a real error; a default-made Error means "no error".
  explicit operator bool() const { return d_ != nullptr; }

  // True when this error or one of its causes is `target` (by identity) or is marked with it.
  bool is(const Error& target) const;
  // Drops the error on purpose, where going on is right whatever happened.
  void IgnoreError() const {}

  Error() = default;

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// True when err or one of its causes is target.
inline bool is(const Error& err, const Error& target) { return err.is(target); }

// A value or the error that stopped it: std::expected, but not to be dropped unseen.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Drops the result on purpose, where going on is right whatever happened.
  void IgnoreError() const {}
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Converts an errno value into an error with the given operation and path, such as
// "open /x/y: no such file or directory". ENOENT errors are marked ErrNotExist, ENOSPC and
// EDQUOT ErrDiskFull.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

// Marks errors that say a file or folder does not exist.
extern const Error ErrNotExist;

// Marks errors that say the disk, or the quota of the server's user on it, is full: nothing
// written then took, and writing again may succeed once room is made.
extern const Error ErrDiskFull;

// Reported when input passes the size limit its reader was given (a request body, a JSON text).
extern const Error ErrTooLarge;

// Reported when a request body ends before its end, is malformed, or stops arriving while a
// handler reads it as a stream.
extern const Error ErrBodyCut;

}  // namespace tarn::platform

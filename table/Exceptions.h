// The program's exception classes. Each carries the exact text the error display
// shows (the display itself only adds a final full stop where needed).
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Silent: the error display shows nothing for it.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// A refusal of the dataset engine; the message is the engine's text alone.
class EDBClient : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

namespace engine {
class Status;
}
// Throws the engine's refusal `s` as the table's exception: EVariantArrayCreateError
// when the rows would not fit in memory, else EDBClient with the engine's text. The
// one place where an engine status becomes an exception. REQUIRES: !s.ok().
[[noreturn]] void ThrowEngineError(const engine::Status& s);
// Throws the failure `s` of a save to `file` (its full path): a write the sink
// stopped (kWriteFailed) as the failed write it is, EFCreateError "Cannot create
// file "<file>". <the system's text for err>" (EIO when the sink kept no error
// number); any other status as ThrowEngineError. REQUIRES: !s.ok().
[[noreturn]] void ThrowSaveError(const engine::Status& s, const std::string& file, int err);

class EListError : public Exception {
 public:
  using Exception::Exception;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// "Cannot open file "%s". %s"
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// "Cannot create file "%s". %s"
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// No memory for a file's bytes: "Error creating variant or safe array".
class EVariantArrayCreateError : public Exception {
 public:
  using Exception::Exception;
};

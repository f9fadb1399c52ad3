/*
 * Builds Error values as immutable Impl records held by shared_ptr. Wrap links a new record to the
 * cause's record, so copying an Error or wrapping it never copies the earlier messages. Code walks
 * that chain from the outermost error inward.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, {}}));
}

Error Error::WithCode(std::string message, std::error_code code) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, code}));
}

Error Error::FromErrno(std::string_view op, int errnum) {
  std::string text = std::strerror(errnum);
  // The system's texts start with a capital ("No such file or directory"); our
  // messages read as one lower-case sentence.
  if (!text.empty() && text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message;
  if (!op.empty()) {
    message.append(op).append(": ");
  }
  message += text;
  return WithCode(std::move(message), std::error_code(errnum, std::generic_category()));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) {
    return Error();
  }
  std::string message(prefix);
  message.append(": ").append(cause.Message());
  // The wrapper carries no code of its own, and Code() still finds the cause's code through the
  // chain.
  return Error(std::make_shared<const Impl>(Impl{std::move(message), cause.impl_, {}}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::Cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

std::error_code Error::Code() const {
  // The outermost non-empty code wins: WithCode wrapped by Wrap returns the inner code, because
  // the wrapper's code is empty.
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.get()) {
    if (e->code) {
      return e->code;
    }
  }
  return {};
}

}  // namespace base

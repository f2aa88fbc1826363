// Error values used throughout the server: a chain of context messages,
// outermost first, and Result<T>, which holds either a value or an Error.
//
// Contract: an Error always has at least one message. Wrapping never loses
// the inner messages; callers that show an error to a client use message()
// (the outermost text), logs use full_chain().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app_core {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Returns this error as the cause of a new outermost message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // Outermost message only.
  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message, outermost first, joined by `separator`.
  std::string full_chain(std::string_view separator = ": ") const;

 private:
  std::vector<std::string> chain_;
};

// The text of an operating-system error number, for the innermost message of
// a chain.
std::string os_error_text(int error_number);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  // Wraps a failure with `outer`; a success passes through unchanged.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace app_core

#pragma once
// Errors as values: a chain of messages in the "step: cause" form, recognised by
// identity (a sentinel) or by payload type through any amount of wrapping.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace vask::base {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with this text and no cause.
  static Error make(std::string text);

  // A new error carrying a typed payload that callers find again with as<T>(),
  // also after wrapping (an API error inside an internal error, say).
  template <class T>
  static Error withPayload(std::string text, T payload) {
    Error e;
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payloadType = &typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  // "step: cause". The wrapped error stays recognisable through is() and as().
  Error wrap(std::string_view step) const;
  // "cause (then)": for messages that append rather than prefix.
  Error wrapSuffix(std::string_view suffix) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const;

  // True when this error is target or wraps it. Sentinels compare by identity.
  bool is(const Error& target) const;

  // The first payload of type T along the chain, or null.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payloadType != nullptr && *n->payloadType == typeid(T)) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) { assert(std::get<Error>(v_)); }  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vask::base

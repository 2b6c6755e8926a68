#pragma once
// The one error value of the program: an English sentence, an optional cause
// and an optional typed payload (for errors that callers inspect, such as a
// service reply's status). Identity is the node itself, so a fixed error made
// once can be recognised through any number of wrappings.
#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorlen {

class Error {
 public:
  Error() = default;  // no error

  // A fresh error with its own identity.
  static Error New(std::string text);
  // An error whose full text is given and which still answers to `cause`.
  static Error WithCause(std::string text, Error cause);
  // An error that carries a value callers can recover with as<T>().
  template <class T>
  static Error Typed(std::string text, T payload, Error cause = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The whole text, causes included ("" when there is no error).
  const std::string& text() const;
  // The wrapped error, or a null error.
  Error cause() const;
  // Same identity (not same text).
  bool same(const Error& o) const { return node_ == o.node_; }

  template <class T>
  const T* payload() const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
  std::any payload;
};

template <class T>
Error Error::Typed(std::string text, T payload, Error cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::any(std::move(payload))});
  return e;
}

template <class T>
const T* Error::payload() const {
  return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
}

// "context: <cause text>", still answering to the cause.
Error wrap(std::string_view context, const Error& cause);

// True when err or any error it wraps is target (by identity).
bool is(const Error& err, const Error& target);

// The first payload of type T along the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (const T* p = e.payload<T>()) return p;
  }
  return nullptr;
}

// An error from a system call's errno, with the system's text ("no such file or directory").
Error errnoError(int err);

}  // namespace quorlen

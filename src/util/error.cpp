/*
 * Builds and inspects Error chains: each constructor makes a fresh immutable node, so identity,
 * not text, links an error to the one it wraps. wrap, is and errnoError are built on these
 * constructors.
 */
#include "util/error.h"

#include <cstring>

namespace quorlen {

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), Error{}, std::any{}});
  return e;
}

Error Error::WithCause(std::string text, Error cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::any{}});
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? node_->cause : Error{}; }

Error wrap(std::string_view context, const Error& cause) {
  std::string t(context);
  t += ": ";
  // The cause's full text is copied in, so text() on the result already holds the whole chain.
  t += cause.text();
  return Error::WithCause(std::move(t), cause);
}

bool is(const Error& err, const Error& target) {
  // A null target matches only a null err; otherwise the chain is walked through cause() until a
  // node with the same identity is found or the chain ends.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

// Lower-case system texts, as the rest of our messages are.
Error errnoError(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string t(s);
  // The first letter is lowered only when the second is not also a capital, so a text that opens
  // with an acronym keeps its case.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] = char(t[0] - 'A' + 'a');
  return Error::Typed(std::move(t), err);
}

}  // namespace quorlen

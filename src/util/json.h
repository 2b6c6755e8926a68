#pragma once
// JSON for the service API, the control API and the configuration file.
//
// Reading: text -> Value (a small tree that keeps object members in document
// order, duplicates included, and numbers as their literal text) -> records
// through Fields<T> bindings. Writing: Writer, which lays values out byte for
// byte as the service and the page expect (see json_writer.cpp for the rules).
//
// INTERFACE SKETCH: the implementation files own the details; keep these names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/time.h"

namespace quorlen::json {

// ---- tree -------------------------------------------------------------------
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // String: the decoded UTF-8 text; Number: the literal
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, document order, duplicates kept

  bool isNull() const { return kind == Kind::Null; }
  // Last member whose key matches exactly, else the last that matches ignoring case.
  const Value* find(std::string_view key) const;
};

// One JSON value from the start of `text`; text after it is ignored (as a
// stream decoder does). Empty or blank input gives the error "EOF"; a value cut
// short gives "unexpected EOF". `consumed` receives the bytes used.
Result<Value> parseFirst(std::string_view text, size_t* consumed = nullptr);
// The whole text must be one value (only white space may follow).
Result<Value> parseAll(std::string_view text);

// ---- writer -----------------------------------------------------------------
class Writer {
 public:
  // escapeHTML: <, >, & as \u003c \u003e \u0026. indent: "" for compact output.
  explicit Writer(bool escapeHTML = true, std::string indent = "");

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // NaN/Inf set the error
  void boolean(bool v);
  void null();
  void time(const Time& t);  // years outside 0..9999 set the error
  void value(const Value& v);  // free-form: objects with sorted, de-duplicated keys, numbers as doubles

  const Error& error() const;  // first error met while writing
  std::string& str();          // the text so far
  std::string take();
};

// ---- bindings ---------------------------------------------------------------
// A record is bound by specialising Fields<T>:
//
//   template <> struct Fields<ServerInfo> {
//     static constexpr auto list = std::make_tuple(
//         field("id", &ServerInfo::ID),
//         field("rtt_ms", &ServerInfo::RTTms, omitEmpty));
//   };
//
// Supported member types: std::string, int64_t, uint64_t, double, bool, Time,
// std::optional<int64_t> (absent vs present), std::optional<std::vector<T>>
// (null vs []), nested bound records, and Value (free-form).
template <class T>
struct Fields;

inline constexpr struct OmitEmpty {} omitEmpty{};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool omitEmpty;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) { return {name, member, false}; }
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, OmitEmpty) { return {name, member, true}; }

// Reads `v` into `out` by the service API rules: keys matched exactly, then
// ignoring case; later members override earlier ones; null leaves a field; a
// type mismatch is remembered (the first one is returned) while the other
// members are still applied; a bad time stops at once.
template <class T> Error decode(const Value& v, T& out);
// Text -> record: parseFirst then decode.
template <class T> Error decodeText(std::string_view text, T& out);
template <class T> void encode(Writer& w, const T& in);
// Compact JSON with HTML escaping; the error of the writer if any.
template <class T> Result<std::string> toJson(const T& in);

}  // namespace quorlen::json

#include "util/json_bind.h"  // template definitions

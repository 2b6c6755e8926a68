#pragma once
// JSON for the service API, the control API and the configuration file.
//
// Reading: text -> Value (a small tree that keeps object members in document
// order, duplicates included, and numbers as their literal text) -> records
// through Fields<T> bindings. Writing: Writer, which lays values out byte for
// byte as the service and the page expect (see json_writer.cpp for the rules).
#include <cstdint>
#include <string>
#include <string_view>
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

  Value() = default;
  // Copying and destruction walk the tree without recursion: a value read
  // from outside may be nested 10000 levels deep.
  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept = default;
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // String: the decoded UTF-8 text; Number: the literal
  bool escaped = false;         // String: the literal held a backslash escape
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, document order, duplicates kept

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isString() const { return kind == Kind::String; }

  // The member a record field called `key` would take: the last one, in
  // document order, whose key equals `key` exactly or ignoring letter case.
  // `key` must be ASCII (as every field name of ours is). May be a null value.
  const Value* find(std::string_view key) const;
  // The member a map lookup would take: the last one whose key is exactly `key`.
  const Value* get(std::string_view key) const;

  // Builders for values made by the program itself.
  static Value ofString(std::string s);
  static Value ofBool(bool b);
  static Value ofInt(int64_t v);
  static Value ofNumber(double v);  // must be finite
  static Value object();
  static Value array();
  Value& add(std::string key, Value v);  // appends a member, returns *this
  Value& push(Value v);                  // appends an item, returns *this
};

// Depth of nested arrays and objects that the reader accepts.
inline constexpr int kMaxDepth = 10000;

// One JSON value from the start of `text`; text after it is ignored (as a
// stream decoder does). Empty or blank input gives the error "EOF"; a value cut
// short gives "unexpected EOF". `consumed` receives the bytes used (leading
// white space and the value itself).
Result<Value> parseFirst(std::string_view text, size_t* consumed = nullptr);
// The whole text must be one value (only white space may follow).
Result<Value> parseAll(std::string_view text);

// Number literals (as the reader keeps them) to numbers. A fraction, an
// exponent or a value out of range fails the integer forms; the double form
// fails only when the value overflows (tiny values read as zero).
Result<int64_t> parseInt64(std::string_view literal);
Result<uint64_t> parseUint64(std::string_view literal);
Result<double> parseDouble(std::string_view literal);

// The exact text a Writer writes for a double ("1e-7", "100000000000000000000",
// "-0"); NaN and infinities fail.
Result<std::string> formatDouble(double v);

// ---- writer -----------------------------------------------------------------
class Writer {
 public:
  // escapeHTML: <, >, & as \u003c \u003e \u0026. indent: "" for compact
  // output, otherwise one level of indentation ("  " for the config file).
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
  void time(const Time& t);    // years outside 0..9999 set the error
  void value(const Value& v);  // free-form: objects with sorted, de-duplicated keys, numbers as doubles

  const Error& error() const { return err_; }  // first error met while writing
  std::string& str() { return out_; }          // the text so far
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    size_t count;
  };
  void beforeValue();
  void scalar(const Value& v);
  void newline(size_t depth);
  void fail(Error e);
  void close(char c);

  bool escapeHTML_;
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Error err_;
};

// Appends `s` as a JSON string, quotes included, by the writer's rules.
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML);

// ---- bindings ---------------------------------------------------------------
// A record is bound by specialising Fields<T>:
//
//   template <> struct Fields<ServerInfo> {
//     static constexpr auto list = std::make_tuple(
//         field("id", &ServerInfo::ID),
//         field("rtt_ms", &ServerInfo::RTTms, omitEmpty));
//   };
//
// Supported member types: std::string, integers (int64_t mostly; any width,
// range-checked), double, bool, Time, std::optional<X> (null and absent give
// no value; written as null or left out), std::vector<X>,
// std::optional<std::vector<X>> (null vs []), std::map<std::string, X>
// (keys matched exactly, written sorted), nested bound records, and Value
// (a free-form object, or null). embed(&T::member) writes and reads the
// fields of a nested record at the level of T (hostRoom).
template <class T>
struct Fields;

inline constexpr struct OmitEmpty {
} omitEmpty{};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool omitEmpty;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, false};
}
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, OmitEmpty) {
  return {name, member, true};
}

template <class T, class M>
struct Embed {
  M T::*member;
};
template <class T, class M>
constexpr Embed<T, M> embed(M T::*member) {
  return {member};
}

// Reads `v` into `out` by the service API rules: keys matched exactly, then
// ignoring case; later members override earlier ones; null leaves a field; a
// type mismatch is remembered (the first one is returned) while the other
// members are still applied; a bad time stops at once.
template <class T>
Error decode(const Value& v, T& out);
// Text -> record: parseFirst then decode (text after the first value is ignored).
template <class T>
Error decodeText(std::string_view text, T& out);
template <class T>
void encode(Writer& w, const T& in);
// Compact JSON with HTML escaping by default; the error of the writer if any.
template <class T>
Result<std::string> toJson(const T& in, bool escapeHTML = true, std::string indent = "");

}  // namespace quorlen::json

#include "util/json_bind.h"  // template definitions

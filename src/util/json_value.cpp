// Value helpers, number literals and the non-template half of the bindings.
#include <charconv>
#include <cmath>
#include <limits>

#include "util/json.h"
#include "util/json_utf8.h"

namespace quorlen::json {

// ---- Value ------------------------------------------------------------------

namespace {

// Copies everything but the children (kind, flag, text and the escaped mark), so callers decide
// how and when the child lists get filled.
void copyScalars(const Value& from, Value& to) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.text = from.text;
  to.escaped = from.escaped;
}

bool hasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }

}  // namespace

// Copies iteratively with a work list of (source, destination) pairs, so a deeply nested tree uses
// heap memory rather than call stack. Each popped pair gets its item and member lists sized and
// its direct children's scalars copied; only children that have children of their own are queued
// for another round.
Value::Value(const Value& o) {
  copyScalars(o, *this);
  std::vector<std::pair<const Value*, Value*>> work{{&o, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    // Sized before any child is queued, so the queued pointers stay valid.
    to->items.resize(from->items.size());
    for (size_t i = 0; i < from->items.size(); ++i) {
      copyScalars(from->items[i], to->items[i]);
      if (hasChildren(from->items[i])) work.emplace_back(&from->items[i], &to->items[i]);
    }
    to->members.resize(from->members.size());
    for (size_t i = 0; i < from->members.size(); ++i) {
      // Keys are copied in order, duplicates included, so find and get see the same last-wins
      // result on the copy.
      to->members[i].first = from->members[i].first;
      copyScalars(from->members[i].second, to->members[i].second);
      if (hasChildren(from->members[i].second)) work.emplace_back(&from->members[i].second, &to->members[i].second);
    }
  }
}

// The full copy is built before *this is touched, and self-assignment is skipped because it would
// copy into the value being read.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() {
  // A leaf has nothing to flatten, so it skips the vector entirely.
  if (!hasChildren(*this)) return;
  // Detach every descendant into a flat list before it is destroyed, so no
  // destructor finds children of its own.
  std::vector<Value> flat;
  auto detach = [&flat](Value& v) {
    for (Value& c : v.items) flat.push_back(std::move(c));
    for (auto& m : v.members) flat.push_back(std::move(m.second));
    v.items.clear();
    v.members.clear();
  };
  detach(*this);
  // Each popped value has its children moved into flat before it goes out of scope at the end of
  // the iteration. Every destructor here therefore meets an empty value, and the nesting depth
  // never reaches the call stack.
  while (!flat.empty()) {
    Value v = std::move(flat.back());
    flat.pop_back();
    detach(v);
  }
}

// Searches from the last member backwards, so with duplicate keys the last one wins. Names match
// by keyMatches' ASCII case folding; get below does the same walk with exact bytes.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (detail::keyMatches(key, it->first)) return &it->second;
  }
  return nullptr;
}

const Value* Value::get(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value Value::ofString(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::ofBool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::ofInt(int64_t n) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::to_string(n);
  return v;
}

// NaN and infinities cannot be formatted, so they are stored as the literal 0.
Value Value::ofNumber(double d) {
  Value v;
  v.kind = Kind::Number;
  Result<std::string> s = formatDouble(d);
  v.text = s ? *s : "0";
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value& Value::add(std::string key, Value v) {
  members.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return *this;
}

// ---- number literals --------------------------------------------------------

namespace {

// Any fraction or exponent disqualifies the literal, so "1.0" and "1e3" are rejected even though
// their values are whole.
bool plainInteger(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// Decimal exponent of the leading significant digit of a well-formed number
// literal; 0 for a zero value. Only used to tell overflow from underflow.
int64_t magnitude(std::string_view s) {
  // Example: "123.4e2" gives exp 2, and the integer part "123" adds 3-1, so the result is 4 (12340
  // is 1.234e4). For "0.005", the fraction's two leading zeros give 0-2-1 = -3. The exponent
  // saturates at 2^40 so long digit runs cannot overflow.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const size_t e = s.find_first_of("eE");
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    bool neg = false;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      neg = es[0] == '-';
      es.remove_prefix(1);
    }
    for (char c : es) {
      exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);  // saturate
    }
    if (neg) exp = -exp;
    s = s.substr(0, e);
  }
  const size_t dot = s.find('.');
  const std::string_view ip = s.substr(0, dot);
  const std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) return exp + static_cast<int64_t>(ip.size() - nz) - 1;
  const size_t fz = fp.find_first_not_of('0');
  if (fz != std::string_view::npos) return exp - static_cast<int64_t>(fz) - 1;
  return 0;
}

}  // namespace

Result<int64_t> parseInt64(std::string_view s) {
  if (!plainInteger(s)) return Error::New("not an integer");
  int64_t v = 0;
  // from_chars must consume the whole text; out-of-range is reported apart from malformed input.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return Error::New("out of range");
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Error::New("not an integer");
  return v;
}

Result<uint64_t> parseUint64(std::string_view s) {
  // The explicit '-' check also turns away "-0".
  if (!plainInteger(s) || s.empty() || s[0] == '-') return Error::New("not an unsigned integer");
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return Error::New("out of range");
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Error::New("not an unsigned integer");
  return v;
}

Result<double> parseDouble(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range is split by magnitude: "1e400" or "-1e400" (magnitude 400) is an error, while
  // "1e-400" or "-1e-400" reads as a zero of the same sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude(s) > 0) return Error::New("out of range");
    return !s.empty() && s[0] == '-' ? -0.0 : 0.0;  // too small: reads as zero
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Error::New("not a number");
  return v;
}

// ---- binding helpers --------------------------------------------------------

namespace detail {

namespace {

// Besides ASCII upper case, the two runes that Unicode case-folds onto s and k are mapped to them.
char32_t foldToAscii(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  return r;
}

std::string_view kindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "a truth value";
    case Value::Kind::Number:
      return "a number";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Array:
      return "an array";
    case Value::Kind::Object:
      return "an object";
  }
  return "a value";
}

std::string where(std::string_view path) {
  // An empty path adds no prefix, so messages about the root read "expected ...".
  if (path.empty()) return std::string();
  std::string t = "field \"";
  t += path;
  t += "\": ";
  return t;
}

}  // namespace

// Each byte of name is compared as one rune against one decoded rune of key, and both must run out
// together. Example: "size" matches key "SIZE". A malformed key byte decodes to U+FFFD, which no
// name byte can equal, so such a key never matches.
bool keyMatches(std::string_view name, std::string_view key) {
  size_t i = 0;
  size_t j = 0;
  while (i < name.size() && j < key.size()) {
    const utf8::Rune r = utf8::decode(key, j);
    if (foldToAscii(r.r) != foldToAscii(static_cast<unsigned char>(name[i]))) return false;
    ++i;
    j += r.size;
  }
  return i == name.size() && j == key.size();
}

std::string joinPath(std::string_view base, std::string_view key) {
  // Example: base "a" with key "b" gives "a.b"; with an empty base the key stands alone.
  if (base.empty()) return std::string(key);
  std::string t(base);
  t += '.';
  t += key;
  return t;
}

// Example: "items" and 3 give "items[3]".
std::string indexPath(std::string_view base, size_t i) {
  std::string t(base);
  t += '[';
  t += std::to_string(i);
  t += ']';
  return t;
}

Error typeMismatch(std::string_view path, std::string_view want, const Value& got) {
  std::string t = where(path);
  t += "expected ";
  t += want;
  t += ", got ";
  t += kindName(got);
  return Error::New(std::move(t));
}

Error badNumber(std::string_view path, std::string_view literal, const Error& why) {
  std::string t = where(path);
  t += "cannot use the number ";
  t += literal;
  t += ": ";
  t += why.text();
  return Error::New(std::move(t));
}

Error badTime(std::string_view path, const Error& why) { return Error::New(where(path) + why.text()); }

Error timeNotString(std::string_view path, const Value& got) {
  return typeMismatch(path, "an RFC 3339 time in a string", got);
}

Error escapedTime(std::string_view path, const Value& got) {
  std::string t = where(path);
  t += "a time may not hold escape sequences: ";
  // Quotes the raw text with HTML escaping off, so the message shows its backslashes as written.
  appendQuoted(t, got.text, false);
  return Error::New(std::move(t));
}

// Checks every number in the tree iteratively and returns the first one parseDouble rejects, in
// stack order. Nested numbers are reported under the path given here, not their own. A default
// Error means success.
Error checkFreeForm(const Value& v, std::string_view path) {
  std::vector<const Value*> work{&v};
  while (!work.empty()) {
    const Value* cur = work.back();
    work.pop_back();
    if (cur->kind == Value::Kind::Number) {
      if (Result<double> d = parseDouble(cur->text); !d) return badNumber(path, cur->text, d.error());
    }
    for (const Value& c : cur->items) work.push_back(&c);
    for (const auto& m : cur->members) work.push_back(&m.second);
  }
  return {};
}

}  // namespace detail
}  // namespace quorlen::json

// The JSON writer. Its output must match what the service's own encoder and
// the page expect byte for byte:
// - strings: only \" \\ \n \r \t get short escapes; other controls are
//   \u00XX in lower-case hex; <, > and & are \u003c \u003e \u0026 unless HTML
//   escaping is off; U+2028 and U+2029 are always escaped; each byte that is not
//   part of well-formed UTF-8 becomes the escape \ufffd; everything else is
//   written as it is (DEL and C1 controls included);
// - doubles: shortest form that reads back the same, plain notation for
//   1e-6 <= |v| < 1e21 (padded with zeros, never the binary value's exact
//   digits), otherwise exponent form without leading zeros ("1e-7", "1e+21");
// - times: RFC 3339 with up to nine fraction digits;
// - free-form objects: keys sorted by their bytes, the last duplicate wins;
// - indented form: one member per line, empty containers kept as {} and [],
//   no newline at the end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/json_utf8.h"

namespace quorlen::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escapeHTML)) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    if (r.r == utf8::kReplacement && r.size == 1) {
      out += "\\ufffd";
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      out += "\\u202";
      out += kHex[r.r & 0xF];
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

Result<std::string> formatDouble(double v) {
  if (std::isnan(v)) return Error::New("cannot write the number NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "cannot write the number +Inf" : "cannot write the number -Inf");
  if (v == 0) return std::string(std::signbit(v) ? "-0" : "0");
  // The shortest digits that read back to v, then laid out by hand: plain
  // notation pads with zeros rather than printing the binary value's exact
  // digits (12345678901234567000, not ...7168).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int ae = exp < 0 ? -exp : exp;
    out += std::to_string(ae);
    return out;
  }
  if (exp >= 0) {
    const auto ip = static_cast<size_t>(exp) + 1;
    if (digits.size() <= ip) {
      out += digits;
      out.append(ip - digits.size(), '0');
    } else {
      out.append(digits, 0, ip);
      out += '.';
      out.append(digits, ip);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

Writer::Writer(bool escapeHTML, std::string indent) : escapeHTML_(escapeHTML), indent_(std::move(indent)) {}

void Writer::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

void Writer::newline(size_t depth) {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.object) {
    fail(Error::New("json writer: value without a key inside an object"));
    return;
  }
  if (l.count > 0) out_ += ',';
  newline(stack_.size());
  ++l.count;
}

void Writer::key(std::string_view k) {
  if (stack_.empty() || !stack_.back().object || afterKey_) {
    fail(Error::New("json writer: key outside an object"));
    return;
  }
  Level& l = stack_.back();
  if (l.count > 0) out_ += ',';
  newline(stack_.size());
  ++l.count;
  appendQuoted(out_, k, escapeHTML_);
  out_ += ':';
  if (!indent_.empty()) out_ += ' ';
  afterKey_ = true;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::close(char c) {
  const bool object = c == '}';
  if (stack_.empty() || stack_.back().object != object || afterKey_) {
    fail(Error::New("json writer: unbalanced end of object or array"));
    return;
  }
  const size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0) newline(stack_.size());
  out_ += c;
}

void Writer::endObject() { close('}'); }
void Writer::endArray() { close(']'); }

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s, escapeHTML_);
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::number(double v) {
  beforeValue();
  Result<std::string> s = formatDouble(v);
  if (!s) {
    fail(s.error());
    out_ += "null";
    return;
  }
  out_ += *s;
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::time(const Time& t) {
  beforeValue();
  Result<std::string> s = formatRFC3339(t);
  if (!s) {
    fail(s.error());
    out_ += "null";
    return;
  }
  out_ += '"';
  out_ += *s;
  out_ += '"';
}

void Writer::scalar(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      null();
      return;
    case Value::Kind::Bool:
      boolean(v.boolean);
      return;
    case Value::Kind::String:
      string(v.text);
      return;
    case Value::Kind::Number: {
      // Free-form numbers pass through a double, as the service's maps hold them.
      Result<double> d = parseDouble(v.text);
      if (!d) {
        beforeValue();
        fail(d.error());
        out_ += "null";
        return;
      }
      number(*d);
      return;
    }
    case Value::Kind::Array:
    case Value::Kind::Object:
      return;
  }
}

// Walks the tree with an explicit stack: free-form values from outside may be
// nested 10000 levels deep.
void Writer::value(const Value& root) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<std::pair<std::string_view, const Value*>> sorted;  // objects: by key bytes, last duplicate wins
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.kind == Value::Kind::Array) {
      beginArray();
      stack.push_back(Frame{&v, 0, {}});
    } else if (v.kind == Value::Kind::Object) {
      beginObject();
      Frame f{&v, 0, {}};
      f.sorted.reserve(v.members.size());
      for (const auto& [k, m] : v.members) f.sorted.emplace_back(k, &m);
      std::stable_sort(f.sorted.begin(), f.sorted.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      // Keep the last of each run of equal keys (document order within a run).
      std::vector<std::pair<std::string_view, const Value*>> unique;
      for (size_t i = 0; i < f.sorted.size(); ++i) {
        if (i + 1 < f.sorted.size() && f.sorted[i + 1].first == f.sorted[i].first) continue;
        unique.push_back(f.sorted[i]);
      }
      f.sorted = std::move(unique);
      stack.push_back(std::move(f));
    } else {
      scalar(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->kind == Value::Kind::Array) {
      if (f.next == f.v->items.size()) {
        stack.pop_back();
        endArray();
        continue;
      }
      open(f.v->items[f.next++]);  // may grow the stack: f is not used after this
    } else {
      if (f.next == f.sorted.size()) {
        stack.pop_back();
        endObject();
        continue;
      }
      const auto [k, m] = f.sorted[f.next++];
      key(k);
      open(*m);
    }
  }
}

}  // namespace quorlen::json

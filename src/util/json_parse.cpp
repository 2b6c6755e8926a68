// The JSON reader: text -> Value.
//
// Our own small reader rather than nlohmann's lexer, because the service's
// encoder and decoder accept what that lexer refuses: invalid UTF-8 inside
// strings (each bad byte reads as U+FFFD) and escaped lone surrogates (read as
// U+FFFD). Numbers are kept as their literal text so that each field can apply
// its own rule (integers take no fraction or exponent). Containers are tracked
// on an explicit stack, so deep input cannot exhaust the thread's stack.
#include <string>

#include "util/json.h"
#include "util/json_utf8.h"

namespace quorlen::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> run(size_t* consumed) {
    skipSpace();
    if (pos_ == s_.size()) return Error::New("EOF");
    Value root;
    if (Error e = parse(root)) return e;
    if (consumed) *consumed = pos_;
    return root;
  }

  size_t pos() const { return pos_; }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }

  static Error truncated() { return Error::New("unexpected EOF"); }

  Error invalid(std::string_view context) const {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    std::string t = "invalid character ";
    if (c >= 0x20 && c < 0x7f) {
      t += '\'';
      t += static_cast<char>(c);
      t += '\'';
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      t += "byte 0x";
      t += kHex[c >> 4];
      t += kHex[c & 0xF];
    }
    t += ' ';
    t += context;
    t += " at offset ";
    t += std::to_string(pos_);
    return Error::New(std::move(t));
  }

  // One complete value into `root`. Open containers live on `stack`; each
  // entry points at a Value that is the last child of the entry below it, so
  // appending to the innermost container never moves an open one.
  Error parse(Value& root) {
    std::vector<Value*> stack;
    Value* slot = &root;
    for (;;) {
      // A value starts at pos_ (white space already skipped).
      if (atEnd()) return truncated();
      const char c = s_[pos_];
      bool opened = false;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > static_cast<size_t>(kMaxDepth)) {
          return invalid("nested too deeply (more than 10000 levels)");
        }
        slot->kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        ++pos_;
        stack.push_back(slot);
        opened = true;
      } else if (c == '"') {
        slot->kind = Value::Kind::String;
        if (Error e = string(slot->text, &slot->escaped)) return e;
      } else if (c == '-' || isDigit(c)) {
        slot->kind = Value::Kind::Number;
        if (Error e = number(slot->text)) return e;
      } else if (c == 't') {
        slot->kind = Value::Kind::Bool;
        slot->boolean = true;
        if (Error e = literal("true")) return e;
      } else if (c == 'f') {
        slot->kind = Value::Kind::Bool;
        if (Error e = literal("false")) return e;
      } else if (c == 'n') {
        if (Error e = literal("null")) return e;
      } else {
        return invalid("where a value should begin");
      }

      // Find the next slot to fill, closing containers as they end.
      bool first = opened;
      for (;;) {
        if (stack.empty()) return {};
        Value* top = stack.back();
        skipSpace();
        if (atEnd()) return truncated();
        const char d = s_[pos_];
        const bool object = top->kind == Value::Kind::Object;
        if (d == (object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          first = false;
          continue;
        }
        if (!first) {
          if (d != ',') return invalid(object ? "after an object member" : "after an array element");
          ++pos_;
          skipSpace();
          if (atEnd()) return truncated();
        }
        if (object) {
          if (s_[pos_] != '"') return invalid("where an object key should begin");
          std::string key;
          if (Error e = string(key, nullptr)) return e;
          skipSpace();
          if (atEnd()) return truncated();
          if (s_[pos_] != ':') return invalid("after an object key");
          ++pos_;
          skipSpace();
          top->members.emplace_back(std::move(key), Value{});
          slot = &top->members.back().second;
        } else {
          top->items.emplace_back();
          slot = &top->items.back();
        }
        break;
      }
    }
  }

  Error literal(std::string_view word) {
    for (char w : word) {
      if (atEnd()) return truncated();
      if (s_[pos_] != w) {
        std::string ctx = "in the literal ";
        ctx += word;
        return invalid(ctx);
      }
      ++pos_;
    }
    return {};
  }

  Error digits(std::string_view context) {
    if (atEnd()) return truncated();
    if (!isDigit(s_[pos_])) return invalid(context);
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return {};
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Error number(std::string& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (atEnd()) return truncated();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (Error e = digits("in a number")) {
      return e;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (Error e = digits("after the decimal point of a number")) return e;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (Error e = digits("in the exponent of a number")) return e;
    }
    out.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // The value of four hex digits at `at`; -1 if they are not there.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = hexVal(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  Error string(std::string& out, bool* escaped) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (atEnd()) return truncated();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return invalid("inside a string");
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (Error e = escape(out)) return e;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const utf8::Rune r = utf8::decode(s_, pos_);
      if (r.r == utf8::kReplacement && r.size == 1) {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(s_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
  }

  Error escape(std::string& out) {
    ++pos_;  // backslash
    if (atEnd()) return truncated();
    const char c = s_[pos_];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        ++pos_;
        return {};
      case 'b':
        out += '\b';
        ++pos_;
        return {};
      case 'f':
        out += '\f';
        ++pos_;
        return {};
      case 'n':
        out += '\n';
        ++pos_;
        return {};
      case 'r':
        out += '\r';
        ++pos_;
        return {};
      case 't':
        out += '\t';
        ++pos_;
        return {};
      case 'u':
        break;
      default:
        return invalid("in a string escape");
    }
    ++pos_;
    for (size_t i = 0; i < 4; ++i) {
      if (atEnd()) return truncated();
      if (hexVal(s_[pos_]) < 0) return invalid("in a \\u escape");
      ++pos_;
    }
    const auto r = static_cast<char32_t>(hex4(pos_ - 4));
    if (r < 0xD800 || r > 0xDFFF) {
      utf8::append(out, r);
      return {};
    }
    // A surrogate: only a high one followed at once by an escaped low one
    // makes a character; anything else reads as U+FFFD and the next escape
    // is read on its own.
    if (r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const int lo = hex4(pos_ + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
        pos_ += 6;
        return {};
      }
    }
    utf8::append(out, utf8::kReplacement);
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> parseFirst(std::string_view text, size_t* consumed) {
  Parser p(text);
  return p.run(consumed);
}

Result<Value> parseAll(std::string_view text) {
  size_t used = 0;
  Result<Value> v = parseFirst(text, &used);
  if (!v) return v;
  Parser rest(text.substr(used));
  rest.skipSpace();
  if (rest.pos() != text.size() - used) {
    return Error::New("invalid character after the end of the value at offset " + std::to_string(used + rest.pos()));
  }
  return v;
}

}  // namespace quorlen::json

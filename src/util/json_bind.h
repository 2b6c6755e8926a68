#pragma once
// Template half of json.h: reading records from a Value and writing them
// through a Writer, driven by the Fields<T> tables.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/json.h"

namespace quorlen::json {
namespace detail {

template <class T>
concept Record = requires {
  Fields<T>::list;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Record field names are ASCII; `key` comes from the document. Letters match
// either case, and the two non-ASCII letters whose simple case folding reaches
// ASCII (U+017F long s, U+212A Kelvin sign) match 's' and 'k'.
bool keyMatches(std::string_view name, std::string_view key);

std::string joinPath(std::string_view base, std::string_view key);
std::string indexPath(std::string_view base, size_t i);
Error typeMismatch(std::string_view path, std::string_view want, const Value& got);
Error badNumber(std::string_view path, std::string_view literal, const Error& why);
Error badTime(std::string_view path, const Error& why);
Error timeNotString(std::string_view path, const Value& got);
Error escapedTime(std::string_view path, const Value& got);
// A free-form value: every number must fit a double.
Error checkFreeForm(const Value& v, std::string_view path);

// Type mismatches go to `first` (only the first is kept) and reading goes on;
// a returned error stops reading at once (bad times).
struct Ctx {
  Error first;
  void mismatch(Error e) {
    if (!first) first = std::move(e);
  }
};

// Calls f(name, member, omitEmpty) for each field of obj in declaration order,
// descending into embedded records; stops when f returns true.
template <class Obj, class F>
bool visitFields(Obj& obj, F&& f) {
  using T = std::remove_const_t<Obj>;
  return std::apply(
      [&](const auto&... fs) {
        auto one = [&](const auto& fd) -> bool {
          if constexpr (requires { fd.name; }) {
            return f(fd.name, obj.*(fd.member), fd.omitEmpty);
          } else {
            return visitFields(obj.*(fd.member), f);
          }
        };
        return (one(fs) || ...);
      },
      Fields<T>::list);
}

template <class M>
Error read(const Value& v, M& m, Ctx& c, const std::string& path);

template <class T>
Error readRecord(const Value& v, T& out, Ctx& c, const std::string& path) {
  // Plain names, not a structured binding: clang before 16 cannot capture one in a lambda.
  for (const auto& kv : v.members) {
    const std::string& key = kv.first;
    const Value& mv = kv.second;
    Error stop;
    auto apply = [&](std::string_view name, auto& member, bool) {
      stop = read(mv, member, c, joinPath(path, name));
      return true;
    };
    bool found = visitFields(
        out, [&](std::string_view name, auto& member, bool o) { return name == key ? apply(name, member, o) : false; });
    if (!found) {
      visitFields(out, [&](std::string_view name, auto& member, bool o) {
        return keyMatches(name, key) ? apply(name, member, o) : false;
      });
    }
    if (stop) return stop;
  }
  return {};
}

template <class V>
Error readList(const Value& v, V& out, Ctx& c, const std::string& path) {
  // Elements already present are read over, as the service's own decoder
  // reuses a list's storage: a null element keeps what was there.
  size_t i = 0;
  for (const Value& item : v.items) {
    if (i >= out.size()) out.emplace_back();
    if (Error e = read(item, out[i], c, indexPath(path, i))) return e;
    ++i;
  }
  out.resize(i);
  return {};
}

template <class M>
Error read(const Value& v, M& m, Ctx& c, const std::string& path) {
  using K = Value::Kind;
  if constexpr (IsOptional<M>::value) {
    if (v.isNull()) {
      m.reset();
      return {};
    }
    if constexpr (IsVector<typename M::value_type>::value) {
      // A list: a value of the wrong type leaves "no list" as it was.
      if (v.kind != K::Array) {
        c.mismatch(typeMismatch(path, "an array", v));
        return {};
      }
    }
    // Otherwise the value is made first, as a pointer target would be, so a
    // mismatch leaves a present zero value.
    if (!m) m.emplace();
    return read(v, *m, c, path);
  } else if constexpr (std::same_as<M, Time>) {
    if (v.isNull()) return {};
    if (v.kind != K::String) {
      m = Time{};
      return timeNotString(path, v);
    }
    if (v.escaped) {
      m = Time{};
      return escapedTime(path, v);
    }
    Result<Time> t = parseRFC3339(v.text);
    if (!t) {
      m = Time{};
      return badTime(path, t.error());
    }
    m = *t;
    return {};
  } else if constexpr (std::same_as<M, Value>) {
    if (v.isNull()) {
      m = Value{};
    } else if (v.kind != K::Object) {
      c.mismatch(typeMismatch(path, "an object", v));
    } else if (Error e = checkFreeForm(v, path)) {
      c.mismatch(std::move(e));
    } else {
      m = v;
    }
    return {};
  } else {
    if (v.isNull()) {
      if constexpr (IsVector<M>::value || IsStringMap<M>::value) m.clear();
      return {};
    }
    if constexpr (std::same_as<M, std::string>) {
      if (v.kind == K::String) {
        m = v.text;
      } else {
        c.mismatch(typeMismatch(path, "a string", v));
      }
    } else if constexpr (std::same_as<M, bool>) {
      if (v.kind == K::Bool) {
        m = v.boolean;
      } else {
        c.mismatch(typeMismatch(path, "true or false", v));
      }
    } else if constexpr (Integer<M>) {
      if (v.kind != K::Number) {
        c.mismatch(typeMismatch(path, "an integer", v));
      } else if constexpr (std::is_signed_v<M>) {
        Result<int64_t> n = parseInt64(v.text);
        if (n && (*n < std::numeric_limits<M>::min() || *n > std::numeric_limits<M>::max())) {
          n = Error::New("out of range");
        }
        if (n) {
          m = static_cast<M>(*n);
        } else {
          c.mismatch(badNumber(path, v.text, n.error()));
        }
      } else {
        Result<uint64_t> n = parseUint64(v.text);
        if (n && *n > std::numeric_limits<M>::max()) n = Error::New("out of range");
        if (n) {
          m = static_cast<M>(*n);
        } else {
          c.mismatch(badNumber(path, v.text, n.error()));
        }
      }
    } else if constexpr (std::floating_point<M>) {
      if (v.kind != K::Number) {
        c.mismatch(typeMismatch(path, "a number", v));
      } else if (Result<double> d = parseDouble(v.text)) {
        m = static_cast<M>(*d);
      } else {
        c.mismatch(badNumber(path, v.text, d.error()));
      }
    } else if constexpr (IsVector<M>::value) {
      if (v.kind == K::Array) return readList(v, m, c, path);
      c.mismatch(typeMismatch(path, "an array", v));
    } else if constexpr (Record<M>) {
      if (v.kind == K::Object) return readRecord(v, m, c, path);
      c.mismatch(typeMismatch(path, "an object", v));
    } else if constexpr (IsStringMap<M>::value) {
      // Exact keys, the last duplicate wins; each value is read into a fresh element.
      if (v.kind != K::Object) {
        c.mismatch(typeMismatch(path, "an object", v));
        return {};
      }
      for (const auto& [key, mv] : v.members) {
        typename M::mapped_type elem{};
        if (Error e = read(mv, elem, c, joinPath(path, key))) return e;
        m.insert_or_assign(key, std::move(elem));
      }
    } else {
      static_assert(sizeof(M) == 0, "type has no JSON binding");
    }
    return {};
  }
}

template <class M>
bool isEmpty(const M& m) {
  if constexpr (IsOptional<M>::value) {
    if constexpr (IsVector<typename M::value_type>::value) {
      return !m || m->empty();
    } else {
      return !m.has_value();
    }
  } else if constexpr (std::same_as<M, std::string> || IsVector<M>::value || IsStringMap<M>::value) {
    return m.empty();
  } else if constexpr (std::same_as<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (std::same_as<M, Value>) {
    return m.isNull() || (m.kind == Value::Kind::Object && m.members.empty()) ||
           (m.kind == Value::Kind::Array && m.items.empty());
  } else {
    return false;  // times and records are never left out
  }
}

template <class M>
void write(Writer& w, const M& m);

template <class T>
void writeFields(Writer& w, const T& in) {
  visitFields(in, [&](std::string_view name, const auto& member, bool omit) {
    if (omit && isEmpty(member)) return false;
    w.key(name);
    write(w, member);
    return false;
  });
}

template <class M>
void write(Writer& w, const M& m) {
  if constexpr (IsOptional<M>::value) {
    if (m) {
      write(w, *m);
    } else {
      w.null();
    }
  } else if constexpr (std::same_as<M, std::string> || std::same_as<M, std::string_view>) {
    w.string(m);
  } else if constexpr (std::same_as<M, bool>) {
    w.boolean(m);
  } else if constexpr (Integer<M>) {
    if constexpr (std::is_signed_v<M>) {
      w.integer(static_cast<int64_t>(m));
    } else {
      w.uinteger(static_cast<uint64_t>(m));
    }
  } else if constexpr (std::floating_point<M>) {
    w.number(static_cast<double>(m));
  } else if constexpr (std::same_as<M, Time>) {
    w.time(m);
  } else if constexpr (std::same_as<M, Value>) {
    w.value(m);
  } else if constexpr (IsVector<M>::value) {
    w.beginArray();
    for (const auto& e : m) write(w, e);
    w.endArray();
  } else if constexpr (Record<M>) {
    w.beginObject();
    writeFields(w, m);
    w.endObject();
  } else if constexpr (IsStringMap<M>::value) {
    w.beginObject();  // std::map's order is the byte order of the keys
    for (const auto& [k, e] : m) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON binding");
  }
}

}  // namespace detail

template <class T>
Error decode(const Value& v, T& out) {
  detail::Ctx c;
  if (Error stop = detail::read(v, out, c, std::string())) return stop;
  return c.first;
}

template <class T>
Error decodeText(std::string_view text, T& out) {
  Result<Value> v = parseFirst(text);
  if (!v) return v.error();
  return decode(*v, out);
}

template <class T>
void encode(Writer& w, const T& in) {
  detail::write(w, in);
}

template <class T>
Result<std::string> toJson(const T& in, bool escapeHTML, std::string indent) {
  Writer w(escapeHTML, std::move(indent));
  encode(w, in);
  if (w.error()) return w.error();
  return w.take();
}

}  // namespace quorlen::json

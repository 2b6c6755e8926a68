/*
 * Tests the JSON writer. Numbers and strings are checked against recorded vectors, free-form
 * values and records are written through toJson, and the indented layout is checked. It also
 * checks the errors for values that cannot be written and for calls made in the wrong order.
 * json::Writer takes an HTML-escaping flag and an indent string and builds text through begin,
 * key, value and end calls. It reports problems through error(), and toJson returns them as a
 * failed Result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vectors.h"
#include "util/json.h"

namespace quorlen {

namespace {

struct Item {
  std::string name;
  int64_t n = 0;
};

// Holds each field kind with and without omitEmpty, including a plain vector and two optional
// vectors, so written text can tell absent, empty and filled values apart.
struct Shapes {
  std::string text;
  int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<int64_t> opt;
  std::vector<std::string> plain;
  std::optional<std::vector<Item>> list;
  std::optional<std::vector<Item>> omitted;
  Time when;
  uint16_t small = 0;
};

}  // namespace

template <>
struct json::Fields<Item> {
  static constexpr auto list = std::make_tuple(field("name", &Item::name), field("n", &Item::n, omitEmpty));
};

template <>
struct json::Fields<Shapes> {
  using T = Shapes;
  // omitEmpty drops zero numbers, false, empty text, unset optionals and set-but-empty optional
  // vectors, but not the zero time. Fields without it are always written: plain as [] and an unset
  // list as null.
  static constexpr auto list = std::make_tuple(field("text", &T::text, omitEmpty), field("count", &T::count, omitEmpty),
                                               field("ratio", &T::ratio, omitEmpty), field("flag", &T::flag, omitEmpty),
                                               field("opt", &T::opt, omitEmpty), field("plain", &T::plain),
                                               field("list", &T::list), field("omitted", &T::omitted, omitEmpty),
                                               field("when", &T::when, omitEmpty), field("small", &T::small));
};

namespace {

using testing::bytesOfHex;
using testing::readJsonLines;

TEST(JsonWriteFloat, MatchesRecordedVectors) {
  const auto cases = readJsonLines("json_float.jsonl");
  ASSERT_EQ(cases.size(), 78u);
  for (const auto& c : cases) {
    // Each case names one exact double by its bit pattern rather than by a decimal literal.
    const uint64_t bits = std::stoull(c.at("bits").get<std::string>(), nullptr, 16);
    const double v = std::bit_cast<double>(bits);
    json::Writer w;
    w.number(v);
    const std::string what = c.at("expr").get<std::string>();
    // Cases marked not ok must leave an error in the writer; what it wrote is shown only to help
    // diagnose a failure.
    if (c.at("ok").get<bool>()) {
      EXPECT_FALSE(w.error()) << what << ": " << w.error().text();
      EXPECT_EQ(w.str(), bytesOfHex(c.at("json_hex"))) << what;
    } else {
      EXPECT_TRUE(w.error()) << what << " wrote " << w.str();
    }
  }
}

TEST(JsonWriteString, MatchesRecordedVectorsWithAndWithoutHtmlEscaping) {
  const auto cases = readJsonLines("json_string.jsonl");
  ASSERT_EQ(cases.size(), 107u);
  for (const auto& c : cases) {
    const std::string in = bytesOfHex(c.at("in_hex"));
    const std::string what = c.at("desc").get<std::string>();
    // A default writer escapes HTML-sensitive characters, and passing false turns that off; each
    // case carries the expected text for both.
    json::Writer html;
    html.string(in);
    EXPECT_EQ(html.str(), bytesOfHex(c.at("json_hex"))) << what;
    json::Writer plain(false);
    plain.string(in);
    EXPECT_EQ(plain.str(), bytesOfHex(c.at("json_no_html_escape_hex"))) << what;
  }
}

// Free-form objects: read, then written with sorted keys and numbers through doubles.
TEST(JsonWriteMap, MatchesRecordedVectors) {
  const auto cases = readJsonLines("map_write.jsonl");
  ASSERT_EQ(cases.size(), 23u);
  for (const auto& c : cases) {
    const std::string what = c.at("desc").get<std::string>();
    json::Value v;
    Error err = json::decodeText(bytesOfHex(c.at("input_hex")), v);
    // A case with a decode error ends there, as there is no value to write.
    if (!c.at("decode_error").is_null()) {
      EXPECT_TRUE(err) << what;
      continue;
    }
    ASSERT_FALSE(err) << what << ": " << err.text();
    Result<std::string> html = json::toJson(v);
    ASSERT_TRUE(html.ok()) << what << ": " << html.error().text();
    EXPECT_EQ(*html, bytesOfHex(c.at("json_hex"))) << what;
    Result<std::string> plain = json::toJson(v, false);
    ASSERT_TRUE(plain.ok()) << what;
    EXPECT_EQ(*plain, bytesOfHex(c.at("json_no_html_escape_hex"))) << what;
  }
}

// The configuration file's layout: two-space indentation, HTML escaping on, no final newline.
TEST(JsonWriteIndent, MatchesRecordedConfigLayout) {
  std::ifstream in(testing::jsonDataPath("indent_write.json"));
  ASSERT_TRUE(in);
  const nlohmann::json c = nlohmann::json::parse(in);
  const std::vector<std::string> order = c.at("struct_field_order").get<std::vector<std::string>>();
  // The same fields are written once with a two-space indent and once with an empty indent, which
  // must give the compact form.
  for (const bool indented : {true, false}) {
    json::Writer w(true, indented ? "  " : "");
    w.beginObject();
    for (const std::string& k : order) {
      w.key(k);
      w.string(bytesOfHex(c.at("fields_hex").at(k)));
    }
    w.endObject();
    ASSERT_FALSE(w.error());
    EXPECT_EQ(w.str(), bytesOfHex(c.at(indented ? "json_hex" : "compact_json_marshal_hex")));
  }
}

TEST(JsonWriteIndent, NestedAndEmptyContainers) {
  json::Writer w(true, "  ");
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("b");
  w.beginObject();
  w.key("c");
  w.null();
  w.endObject();
  w.endObject();
  ASSERT_FALSE(w.error());
  // Empty containers stay on one line as {} and [] even when indenting. Keys are followed by ": "
  // with a space, and each closing bracket sits at its parent's indent.
  EXPECT_EQ(w.str(), "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": null\n  }\n}");
}

TEST(JsonWriteRecord, OmitEmptyOptionalsAndLists) {
  Shapes s;
  // With every field at its default, omitEmpty fields drop out, except the zero time, which is
  // still written.
  EXPECT_EQ(*json::toJson(s), R"({"plain":[],"list":null,"when":"0001-01-01T00:00:00Z","small":0})");

  s.text = "x";
  s.count = -3;
  s.ratio = 0.25;
  s.flag = true;
  s.opt = 0;  // a present optional is written even when it is 0
  s.plain = {"a"};
  s.list.emplace();     // empty but present: []
  s.omitted.emplace();  // empty: left out like no list
  s.small = 65535;
  EXPECT_EQ(*json::toJson(s), R"({"text":"x","count":-3,"ratio":0.25,"flag":true,"opt":0,"plain":["a"],"list":[],)"
                              R"("when":"0001-01-01T00:00:00Z","small":65535})");

  s.omitted = std::vector<Item>{{"i", 0}};
  s.list = std::vector<Item>{{"<&>", 2}};
  const std::string out = *json::toJson(s);
  EXPECT_NE(out.find(R"("list":[{"name":"\u003c\u0026\u003e","n":2}])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("omitted":[{"name":"i"}])"), std::string::npos) << out;
  EXPECT_NE(json::toJson(s, false)->find(R"("name":"<&>")"), std::string::npos);
}

TEST(JsonWriteErrors, UnwritableValuesFail) {
  Shapes s;
  // NaN and infinities have no JSON form, so a field holding one fails the whole write. A time
  // past year 9999 fails too, with the year in the message.
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::toJson(s).ok());
  s.ratio = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::toJson(s).ok());
  s.ratio = 0;
  s.when.unixSec = 253402300800;  // 10000-01-01
  Result<std::string> r = json::toJson(s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("10000"), std::string::npos) << r.error().text();

  // A writer used out of order reports it instead of writing broken text.
  json::Writer w;
  w.beginObject();
  // Inside an object a value must follow a key, so an integer straight after beginObject is an
  // error, as is closing an array with endObject.
  w.integer(1);
  EXPECT_TRUE(w.error());
  json::Writer w2;
  w2.beginArray();
  w2.endObject();
  EXPECT_TRUE(w2.error());
}

TEST(JsonWriteValue, BuiltValuesAndFormatDouble) {
  json::Value v = json::Value::object();
  v.add("z", json::Value::ofInt(-9)).add("a", json::Value::ofNumber(1e-7));
  json::Value arr = json::Value::array();
  arr.push(json::Value::ofString("s")).push(json::Value::ofBool(false)).push(json::Value{});
  v.add("m", std::move(arr));
  // Object keys are written sorted, so z comes last even though it was added first. add and push
  // return the value so calls chain, and a default Value is written as null.
  EXPECT_EQ(*json::toJson(v), R"({"a":1e-7,"m":["s",false,null],"z":-9})");

  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.0, "0"},
               {-0.0, "-0"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-6, "0.000001"},
               {1.5e-7, "1.5e-7"},
               {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"},
               {0.1 + 0.2, "0.30000000000000004"},
               {123456789.125, "123456789.125"}};
  // Doubles get just enough digits to read back the same value, as 0.1 + 0.2 shows. Plain decimal
  // form is used from 1e-6 up to below 1e21, and exponent form outside that, with + only on
  // positive exponents and no padding zeros. Negative zero keeps its sign.
  for (const Case& c : cases) EXPECT_EQ(*json::formatDouble(c.in), c.out) << c.out;
}

// The deepest value the reader takes passes through a free-form field and is
// written back, on a thread with an ordinary stack.
TEST(JsonWriteValue, DeepestFreeFormValue) {
  const size_t n = (json::kMaxDepth - 2) / 2;  // 10000 levels with the outer object and the inner {}
  std::string in;
  // Each {"k":[ adds two levels, so n of them plus the innermost {} and the outer object reach
  // kMaxDepth. With kMaxDepth at 10000, n is 4999 and the depth is 2 × 4999 + 2 = 10000.
  for (size_t i = 0; i < n; ++i) in += "{\"k\":[";
  in += "{}";
  for (size_t i = 0; i < n; ++i) in += "]}";
  in = "{\"k\":" + in + "}";
  std::thread([&] {
    json::Value v;
    Error err = json::decodeText(in, v);
    ASSERT_FALSE(err) << err.text();
    Result<std::string> out = json::toJson(v);
    ASSERT_TRUE(out.ok());
    // The input has no spaces and sorted single keys, so the written text must match it byte for
    // byte.
    EXPECT_EQ(*out, in);
  }).join();
}

}  // namespace
}  // namespace quorlen

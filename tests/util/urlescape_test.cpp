/*
 * Checks the path and query escapers against recorded outputs and against a rule for every single
 * byte. Both leave letters, digits and -_.~ as they are and write other bytes as % with two
 * upper-case hex digits. queryEscape writes a space as +, and pathEscape also leaves $&+:=@
 * unescaped.
 */
#include "util/urlescape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vectors.h"

namespace quorlen {
namespace {

std::string bytesOf(const nlohmann::json& hex) { return testing::bytesOfHex(hex); }

// Every recorded output of a Go program's url.PathEscape and url.QueryEscape.
TEST(UrlEscape, MatchesRecordedVectors) {
  std::ifstream in(std::string(QUORLEN_TEST_DATA) + "/quote/url_escape.jsonl");
  ASSERT_TRUE(in);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++n;
    const auto c = nlohmann::json::parse(line);
    const std::string input = bytesOf(c.at("in_hex"));
    EXPECT_EQ(pathEscape(input), bytesOf(c.at("path_hex"))) << "in " << c.at("in_hex");
    EXPECT_EQ(queryEscape(input), bytesOf(c.at("query_hex"))) << "in " << c.at("in_hex");
  }
  // The count makes a short or empty data file fail instead of passing with no cases.
  EXPECT_EQ(n, 43u);
}

// Every byte value, against the rule stated for each function.
TEST(UrlEscape, EveryByte) {
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  for (int b = 0; b < 256; ++b) {
    const std::string s(1, static_cast<char>(b));
    char pct[4];
    std::snprintf(pct, sizeof pct, "%%%02X", b);
    const bool plain = letters.find(static_cast<char>(b)) != std::string::npos;
    const bool pathPlain = plain || std::string_view("$&+:=@").find(static_cast<char>(b)) != std::string_view::npos;
    EXPECT_EQ(queryEscape(s), plain ? s : (b == ' ' ? "+" : pct)) << b;
    EXPECT_EQ(pathEscape(s), pathPlain ? s : pct) << b;
  }
}

}  // namespace
}  // namespace quorlen

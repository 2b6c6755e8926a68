#pragma once
// Loading the recorded vectors (tests/data/<topic>/*.jsonl). The files are
// read with nlohmann so that our own reader is never the judge of its own inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorlen::testing {

inline std::string jsonDataPath(const std::string& name, const std::string& topic = "json") {
  return std::string(QUORLEN_TEST_DATA) + "/" + topic + "/" + name;
}

inline std::vector<nlohmann::json> readJsonLines(const std::string& name, const std::string& topic = "json") {
  std::ifstream in(jsonDataPath(name, topic));
  EXPECT_TRUE(in) << "cannot open " << name;
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The *_hex fields are authoritative (text fields are absent for invalid UTF-8).
inline std::string bytesOfHex(const nlohmann::json& hex) {
  const std::string h = hex.get<std::string>();
  EXPECT_EQ(h.size() % 2, 0u) << h;
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace quorlen::testing

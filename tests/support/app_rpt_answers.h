// Answers saved from a real node (tests/fixtures/app_rpt: Asterisk with AllStarLink's app_rpt), by
// the node's state, the command and the node asked about.
#pragma once
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace ostrel::testing {

// "linked", "rpt xnode", "1999": the answer of "rpt xnode 1999" while linked, byte for byte; a
// command about no node has "" for the node.
inline std::string app_rpt_answer(const std::string& state, const std::string& command, const std::string& node) {
  std::string name = command;
  for (char& c : name)
    if (c == ' ') c = '_';
  const std::string path = std::string(OSTREL_TEST_FIXTURES) + "/app_rpt/" + state + "." + name + (node.empty() ? "" : "_" + node) + ".txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no such answer: " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace ostrel::testing

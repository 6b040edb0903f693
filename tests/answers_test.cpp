// The readers of the statistics and directory answers, fed the answer bodies directly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>

#include "answers.h"
#include "support/stats_answer_reference.h"

namespace ostrel {
namespace {

using nlohmann::json;
using Nodes = std::vector<std::string>;

// json sorts object members by key and holds each key once, so the cases where member order or a
// repeated key matters are written as raw text instead of going through here.
std::string stats_body(const json& data) { return json{{"stats", {{"data", data}}}}.dump(); }

// An answer, the callsign read from it, and whether reading it fails.
struct CallsignCase {
  const char* name;
  std::string body;
  std::optional<std::string> callsign;
  bool fails;
};

// Whether reading an answer threw: the readers throw on an answer they cannot read.
bool throws(const std::function<void()>& read) {
  // Only std::exception counts as a refusal; anything else thrown goes on to the test framework.
  try {
    read();
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

// The own node is 1234 throughout. In the seven items, 2002 comes first, the null "node" falls
// through to "node_id" 2003, the own node is dropped, "2002T" repeats 2002, "n/a" and "12" name no
// node, and 1234567 gives its first six digits, hence 2002, 2003, 123456. Values that count as
// false (null, an empty text or list) read as absent, while "stats":"up" fails the answer and a
// text under linkedNodes merely gives no nodes.
TEST(Answers, StatisticsAnswerGivesKeyedAndLinkedNodes) {
  struct Case {
    const char* name;
    std::string body;
    Nodes linked;
    bool keyed;
    bool fails;
  } cases[] = {
      {"seven items",
       stats_body({{"keyed", true},
                   {"linkedNodes",
                    {{{"node", 2002}},
                     {{"node", nullptr}, {"node_id", "2003"}},
                     {{"id", "1234"}},
                     "2002T",
                     {{"name", "n/a"}},
                     "12",
                     1234567}}}),
       {"2002", "2003", "123456"},
       true,
       false},
      {"object in member order",
       R"({"stats":{"data":{"linkedNodes":{"z":2004,"a":"2005"}}}})",
       {"2004", "2005"},
       false,
       false},
      {"repeated member keeps its first place and last value",
       R"({"stats":{"data":{"linkedNodes":{"z":2004,"a":"2005","z":2006}}}})",
       {"2006", "2005"},
       false,
       false},
      {"object item in its own member order",
       R"({"stats":{"data":{"linkedNodes":[{"node":{"b":"2011","a":"2012"}}]}}})",
       {"2011"},
       false,
       false},
      {"own node in every form",
       stats_body({{"linkedNodes", {1234, "1234", {{"node", 1234}}, {{"node_id", "node 1234"}}, "2007"}}}),
       {"2007"},
       false,
       false},
      {"false values and fall-through",
       stats_body({{"keyed", json::array()},
                   {"linkedNodes",
                    {true, nullptr, {{"node", false}, {"node_id", 0}, {"id", "2010"}}, {{"id", nullptr}}}}}),
       {"2010"},
       false,
       false},
      {"stats null", R"({"stats":null})", {}, false, false},
      {"empty texts are false", stats_body({{"keyed", ""}, {"linkedNodes", ""}}), {}, false, false},
      {"linkedNodes a text", stats_body({{"keyed", 1}, {"linkedNodes", "2008 2009"}}), {}, true, false},
      {"keyed text 0, linkedNodes a number",
       stats_body({{"keyed", "0"}, {"linkedNodes", 5}}),
       {},
       true,
       true},
      {"linkedNodes true", stats_body({{"keyed", true}, {"linkedNodes", true}}), {}, true, true},
      {"not JSON", "<html>busy</html>", {}, false, true},
      {"top level a list", "[2002]", {}, false, true},
      {"stats a true text", R"({"stats":"up"})", {}, false, true},
      {"data a true list", R"({"stats":{"data":[2002]}})", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteInfo info;
    EXPECT_EQ(throws([&] { read_stats_answer(c.body, "1234", info); }), c.fails);
    // The node list is compared only after a successful read, but the keyed flag below is compared
    // either way: {"keyed":"0","linkedNodes":5} fails on the number and still leaves keyed true,
    // the text "0" counting as true.
    if (!c.fails) {
      EXPECT_EQ(info.linked, c.linked);
    }
    EXPECT_EQ(info.keyed, c.keyed);
  }
}

// The service's answer as it comes today: records name their node by "name" (a number or a text) and
// carry its callsign; "Node_ID" is a record id.
const std::string REAL_STATS = R"({"stats": {"id": 3871, "node": 2001, "data": {
    "links": ["2002", "2003", "3889266"], "nodes": "T2002,T2003,T3889266",
    "linkedNodes": [
      {"Node_ID": 48213, "name": 2002, "callsign": "W1AW", "User_ID": 77, "Status": "Active",
       "node_frequency": "146.520", "server": {"Location": "Newington, CT"}},
      {"Node_ID": 51022, "name": "2003", "callsign": " KD2ABC ", "Status": "Active"},
      {"Node_ID": 9001, "name": "2004", "callsign": "", "Status": "Active"}],
    "keyed": false},
  "user_node": {"Node_ID": 40001, "name": "2001", "callsign": "N0HUB"}},
  "node": {"Node_ID": 40001, "name": "2001", "callsign": "N0HUB", "server": {"Location": "Hub"}},
  "keyups": [], "time": 1765900000})";

// The list comes from linkedNodes alone: 3889266 stands in "links" and "nodes" and must not
// appear. 2004 is linked but has a blank callsign, so it gets no callsign pair, and " KD2ABC " is
// trimmed.
TEST(Answers, TheServicesRecordsGiveNodesAndCallsigns) {
  RemoteInfo info;
  read_stats_answer(REAL_STATS, "1234", info);
  EXPECT_EQ(info.linked, (Nodes{"2002", "2003", "2004"}));
  EXPECT_EQ(info.callsigns,
            (std::vector<std::pair<std::string, std::string>>{{"2002", "W1AW"}, {"2003", "KD2ABC"}}));
  EXPECT_FALSE(info.keyed);

  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> callsign;
  } callsigns[] = {
      {"the node's record", REAL_STATS, "N0HUB"},
      {"the user's node record", R"({"stats":{"user_node":{"name":"2001","callsign":"N0USER"}},"node":{}})",
       "N0USER"},
      {"top-level callsign first", R"({"callsign":"TOP","node":{"callsign":"N0HUB"}})", "TOP"},
      {"stats not an object", R"({"stats":"up","node":{"Node_ID":5}})", std::nullopt},
  };
  // The call stands outside any catch, so a throw fails the test. "stats":"up", which
  // read_stats_answer refuses, is here merely an answer without a callsign.
  for (const auto& c : callsigns) EXPECT_EQ(read_stats_callsign(c.body), c.callsign) << c.name;
}

// Records are tried in turn until one both names node 2001 and has a callsign that is not blank.
// null and 0 are passed over like a blank, but 5 is a true value that is not text and fails the
// answer; an object in place of the list gives no callsign without failing.
TEST(Answers, DirectoryAnswerGivesTheNodesCallsign) {
  const CallsignCase cases[] = {
      {"numeric name", R"([{"name":2001,"callsign":"TESTN"}])", "TESTN", false},
      {"skips other nodes and blank callsigns, trims",
       R"([{"name":"2002","callsign":"OTHER"},{"name":"2001","callsign":"   "},)"
       R"({"name":"2001","callsign":"TESTB "}])",
       "TESTB", false},
      {"no record for the node", R"([{"name":"2002","callsign":"OTHER"}])", std::nullopt, false},
      {"empty list", "[]", std::nullopt, false},
      {"not a list", R"({"name":"2001"})", std::nullopt, false},
      {"false callsign passed over", R"([{"name":"2001","callsign":null},{"name":"2001","callsign":0}])",
       std::nullopt, false},
      {"callsign not text", R"([{"name":"2001","callsign":5}])", std::nullopt, true},
      {"record not an object", "[7]", std::nullopt, true},
      {"not JSON", "<html>", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> found;
    // `found` is assigned only when the reader returns, so it stays empty after a throw, which is
    // why each failing row expects nullopt.
    EXPECT_EQ(throws([&] { found = read_directory_answer(c.body, "2001"); }), c.fails);
    EXPECT_EQ(found, c.callsign);
  }
}

// An empty "callsign" falls through to "call". That value is kept as written, blanks included, and
// a number is turned into its text: 4711 gives "4711".
TEST(Answers, StatisticsCallsignComesFromCallsignOrCall) {
  const CallsignCase cases[] = {
      {"callsign", R"({"callsign":"TESTD"})", "TESTD", false},
      {"call, not trimmed", R"({"callsign":"","call":" TESTE"})", " TESTE", false},
      {"call a number", R"({"call":4711})", "4711", false},
      {"neither", R"({"name":"x"})", std::nullopt, false},
      {"a list", "[1]", std::nullopt, true},
      {"not JSON", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> found;
    EXPECT_EQ(throws([&] { found = read_stats_callsign(c.body); }), c.fails);
    EXPECT_EQ(found, c.callsign);
  }
}

// Text nested `depth` lists deep around `inner`.
std::string nested(size_t depth, const std::string& inner = "2002") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(Answers, NestingDeeperThan64LevelsFailsTheAnswer) {
  const std::string deep = nested(100'000);
  // The rows put the nesting in different places: after a readable node, in a member "x", in the
  // callsign itself. The last row never closes its brackets, so the depth must be noticed before
  // the end of input turns it into a syntax error.
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const std::string&)> read;
  } cases[] = {
      {"inside linkedNodes", R"({"stats":{"data":{"keyed":true,"linkedNodes":[2001,)" + deep + "]}}}",
       [](const std::string& b) {
         RemoteInfo info;
         read_stats_answer(b, "1234", info);
       }},
      {"a directory record", R"([{"name":"2001","callsign":"TESTA","x":)" + deep + "}]",
       [](const std::string& b) { read_directory_answer(b, "2001"); }},
      {"a directory callsign", R"([{"name":"2001","callsign":)" + deep + "}]",
       [](const std::string& b) { read_directory_answer(b, "2001"); }},
      {"a statistics callsign", R"({"callsign":)" + deep + "}",
       [](const std::string& b) { read_stats_callsign(b); }},
      {"only brackets opened", std::string(100'000, '['),
       [](const std::string& b) { read_stats_callsign(b); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read(c.body);
      // Reached only when the deep answer was accepted; the failure is recorded and not thrown, so
      // the catch below does not hide it.
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      // The exact message tells the depth limit from other failures; without it, the plain syntax
      // error of the unclosed brackets would pass too.
      EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
    }
  }
  // 64 levels are read: the answer, stats and data objects and 61 lists around the node.
  RemoteInfo info;
  read_stats_answer(R"({"stats":{"data":{"linkedNodes":)" + nested(61) + "}}}", "1234", info);
  EXPECT_EQ(info.linked, Nodes{"2002"});
  // One more list makes 3 + 62 = 65 levels, the first depth that is refused.
  EXPECT_THROW(read_stats_answer(R"({"stats":{"data":{"linkedNodes":)" + nested(62) + "}}}", "1234", info),
               std::exception);
}

TEST(Answers, LargeAnswersKeepDocumentOrder) {
  // 100,000 distinct nodes as a list and as an object, each with one repeat at the end.
  Nodes expected;
  std::string list = "[", object = "{";
  for (int i = 0; i < 100'000; ++i) {
    // 7919 shares no factor with 900,000, so the 100,000 values are all different, and each has
    // six digits. They are not in rising order: i = 113 gives 994847 and i = 114 gives 102766, so
    // a reader that sorted its nodes would be caught.
    const std::string node = std::to_string(100'000 + (i * 7919) % 900'000);
    expected.push_back(node);
    list += node + ",";
    object += "\"" + std::to_string(i) + "\":" + node + ",";
  }
  // The list repeats the value 100000 and the object repeats the key "0"; both must leave the node
  // in its first place and add no second entry.
  list += expected.front() + "]";
  object += "\"0\":" + expected.front() + "}";
  for (const std::string& links : {list, object}) {
    RemoteInfo info;
    read_stats_answer(R"({"stats":{"data":{"linkedNodes":)" + links + "}}}", "1234", info);
    EXPECT_TRUE(info.linked == expected);
  }

  // A directory answer of one record with 100,000 members before its callsign.
  std::string record = R"([{"name":"2001",)";
  for (int i = 0; i < 100'000; ++i) record += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(read_directory_answer(record + R"("callsign":"TESTR"}])", "2001"), "TESTR");
}

// What reading a statistics answer gave: the result, or the failure's description (with the keyed
// flag as far as it was set).
struct StatsOutcome {
  std::string failure;
  RemoteInfo info;
  // The failure text is part of the comparison, so both readings must fail for the same reason.
  // The node list and callsigns are compared after a failure too: whatever a reader leaves in the
  // result before it throws has to match.
  bool operator==(const StatsOutcome& o) const {
    return failure == o.failure && info.linked == o.info.linked && info.keyed == o.info.keyed &&
           info.callsigns == o.info.callsigns;
  }
};

// Used by the test framework to show both sides of a failed comparison, for example `read; keyed
// 1; linked 2001 2002; 2002=K1ABC`.
std::ostream& operator<<(std::ostream& out, const StatsOutcome& o) {
  out << (o.failure.empty() ? "read" : "failed: " + o.failure) << "; keyed " << o.info.keyed << "; linked";
  for (const auto& n : o.info.linked) out << " " << n;
  for (const auto& [n, c] : o.info.callsigns) out << "; " << n << "=" << c;
  return out;
}

template <class Read>
StatsOutcome outcome(Read read, const std::string& body) {
  StatsOutcome o;
  try {
    read(body, "1234", o.info);
  } catch (const std::exception& e) {
    o.failure = e.what();
  }
  return o;
}

void expect_same_as_whole_reading(const std::string& body) {
  EXPECT_EQ(outcome(read_stats_answer, body), outcome(testing::read_stats_answer_whole, body)) << body;
}

// The answer is read as it is parsed; these are the cases where that could differ from looking the
// whole document up: repeated keys at every level, items whose node is a list or object (found in
// its JSON notation), failures found after the parts that count, and nesting at the limit.
TEST(Answers, StatisticsReadAsParsedGiveWhatTheWholeDocumentGives) {
  const std::string deep_ok = std::string(60, '[') + "2009" + std::string(60, ']');
  const std::string deep_bad = std::string(61, '[') + "2009" + std::string(61, ']');
  // Repeated keys are where reading as parsed is hardest. In
  // {"a":2001,"b":2002,"a":"none","c":2002,"b":2004} the members end as a "none", b 2004, c 2002,
  // so 2001 must vanish and 2004 come before 2002. A wrong value may also be replaced:
  // "linkedNodes":5 followed by a list must not fail at the 5, while a good list followed by 5.5
  // must.
  const char* cases[] = {
      // Repeated keys: the last value counts.
      R"({"stats":{"data":{"linkedNodes":[2001]}},"stats":{"data":{"linkedNodes":[2002]}}})",
      R"({"stats":{"data":{"linkedNodes":[2001]}},"stats":null})",
      R"({"stats":{"data":{"linkedNodes":[2001]}},"stats":"up"})",
      R"({"stats":"up","stats":{"data":{"keyed":1}}})",
      R"({"stats":{"data":{"keyed":true,"linkedNodes":[2001]},"data":{"linkedNodes":[2002]}}})",
      R"({"stats":{"data":[1],"data":{"keyed":1}}})",
      R"({"stats":{"data":{"keyed":1,"linkedNodes":[2001],"keyed":0,"linkedNodes":[2003]}}})",
      R"({"stats":{"data":{"linkedNodes":5,"linkedNodes":[2001]}}})",
      R"({"stats":{"data":{"linkedNodes":[2001],"linkedNodes":5.5}}})",
      R"({"stats":{"data":{"linkedNodes":{"a":2001,"b":2002,"a":"none","c":2002,"b":2004}}}})",
      R"({"stats":{"data":{"linkedNodes":[{"node":2001,"node":null,"id":2005}]}}})",
      R"({"stats":{"data":{"linkedNodes":[{"name":"2001","callsign":"W1AW","callsign":5},)"
      R"({"name":"2002","callsign":5,"callsign":" K1ABC "},{"name":"2002","callsign":"LATE"}]}}})",
      // Items and fields that are lists or objects, and values read in their notation.
      R"({"stats":{"data":{"linkedNodes":[[],{},[2001],[[["x2002"]]],{"node":[]},{"node":[2003]}]}}})",
      R"({"stats":{"data":{"linkedNodes":[{"node":{"b":"2011","a":"2012","b":"2013"}},{"id":{"k":null}}]}}})",
      R"({"stats":{"data":{"linkedNodes":[["\u0001"],{"node":{"\u0002x":1}},["\"2004\\"]]}}})",
      R"({"stats":{"data":{"linkedNodes":[2001.5,1e5,-20070,0.0,-0.0,12345678901234567890,true,null]}}})",
      R"({"stats":{"data":{"linkedNodes":[{"name":0},{"name":""},{"name":[]},{"name":false,"id":"2008"}]}}})",
      R"({"stats":{"data":{"keyed":[0],"linkedNodes":[{"node":1234},"1234",2001]}}})",
      R"({"stats":{"data":{"keyed":{},"linkedNodes":{}}}})",
      R"({"stats":[],"x":{"stats":{"data":{"linkedNodes":[2001]}}}})",
      R"({"stats":[[]]})",
      R"({"stats":{"data":{"linkedNodes":true}}})",
      R"({"stats":{"data":{"linkedNodes":"2001"}}})",
      // Failures that the reading meets after the parts that count.
      R"({"stats":{"data":{"keyed":true,"linkedNodes":[2001]}}} trailing)",
      R"({"stats":{"data":{"keyed":true,"linkedNodes":[2001]}},"x":[1,]})",
      R"([{"stats":{"data":{"linkedNodes":[2001]}}}])",
      R"("text")",
      "",
  };
  for (const char* body : cases) expect_same_as_whole_reading(body);
  for (const std::string& inner : {deep_ok, deep_bad}) {
    expect_same_as_whole_reading(R"({"stats":{"data":{"linkedNodes":[{"node":)" + inner + "}]}}}");
    expect_same_as_whole_reading(R"({"x":)" + inner + R"(,"stats":{"data":{"linkedNodes":[2001]}}})");
  }
}

// A statistics answer of random shape, built mostly from the names and values that count.
class RandomAnswer {
 public:
  // One generator feeds every draw, so within one build a seed fixes the whole sequence of
  // answers.
  explicit RandomAnswer(unsigned seed) : random_(seed) {}

  std::string answer() {
    std::string text = one_in(16) ? value(0) : R"({"stats":{"data":)" + data() + "}" + members(1) + "}";
    // pick gives at most size - 1, so a cut answer loses at least one character and may become
    // empty.
    if (one_in(10)) text.resize(pick(text.size()));  // cut short
    return text;
  }

 private:
  // Zero to three members. linkedNodes has two of the four key slots, so repeats are frequent, and
  // one time in five it gets an arbitrary value in place of links.
  std::string data() {
    std::string text = "{";
    for (size_t i = 0, n = pick(4); i < n; ++i) {
      if (i) text += ",";
      static const char* const keys[] = {"keyed", "linkedNodes", "linkedNodes", "x"};
      const std::string key = keys[pick(4)];
      text += "\"" + key + "\":" + (key == "linkedNodes" && !one_in(5) ? links() : value(3));
    }
    return text + "}";
  }

  // Zero to five items, as an object one time in three. With only the keys a, b and c, an object
  // of four or five items is sure to repeat one.
  std::string links() {
    const bool object = one_in(3);
    std::string text = object ? "{" : "[";
    for (size_t i = 0, n = pick(6); i < n; ++i) {
      if (i) text += ",";
      if (object) text += "\"" + std::string(1, static_cast<char>('a' + pick(3))) + "\":";
      text += one_in(2) ? record() : value(4);
    }
    return text + (object ? "}" : "]");
  }

  // One to four members drawn from six names, so a name can occur twice with different values.
  std::string record() {
    static const char* const keys[] = {"node", "node_id", "id", "name", "callsign", "Node_ID"};
    std::string text = "{";
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i)
      text += (i ? ",\"" : "\"") + std::string(keys[pick(6)]) + "\":" + value(5);
    return text + "}";
  }

  // Other members after the data, maybe a repeated "stats".
  std::string members(int depth) {
    std::string text;
    // A second "stats" here, one time in eight, replaces the data already read.
    if (one_in(4)) text += std::string(",\"") + (one_in(2) ? "stats" : "y") + "\":" + value(depth);
    return text;
  }

  std::string value(int depth) {
    static const char* const scalars[] = {
        "null", "true", "false",   "0",    "2001",     "1234",       "-20070",     "2001.5",      "1e5",
        "0.0",  "12",   "1234567", "\"\"", "\"2002\"", "\"x2003y\"", "\" W1AW \"", "\"\\u0001\"", "\"12\""};
    // Past depth 6 there are only scalars, but record() starts again at depth 5, so it is the odds
    // that end the nesting: a list or object comes up one time in four and holds one item on
    // average.
    if (depth > 6 || !one_in(4)) return scalars[pick(std::size(scalars))];
    const bool object = one_in(2);
    std::string text = object ? "{" : "[";
    for (size_t i = 0, n = pick(3); i < n; ++i) {
      if (i) text += ",";
      if (object) text += std::string("\"") + "knx"[pick(3)] + "\":";
      text += one_in(3) ? record() : value(depth + 1);
    }
    return text + (object ? "}" : "]");
  }

  // Uniform over 0 to n - 1. `n` must be at least 1: for 0 the unsigned n - 1 would wrap to the
  // largest value.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool one_in(size_t n) { return pick(n) == 0; }

  std::mt19937 random_;
};

TEST(Answers, RandomStatisticsAnswersGiveWhatTheWholeDocumentGives) {
  RandomAnswer random(20261216);
  for (int i = 0; i < 20000; ++i) expect_same_as_whole_reading(random.answer());
}

// Items name their links as RPT_ALINKS does: an EchoLink number (seven digits beginning "3") and a
// callsign-named connection whole; neither is looked up, so their records' callsigns are not kept.
TEST(Answers, StatisticsItemsNameLinksAsRptAlinksDoes) {
  // The first digit decides between the seven-digit numbers: 3889266 stays whole, 4123456 is cut
  // to 412345. "0123 2002" passes over the 0123 and gives 2002. W1AW is kept for 2001 but not for
  // 3889266, though both records carry it.
  const struct {
    const char* name;
    json item;
    Nodes linked;
    std::vector<std::pair<std::string, std::string>> callsigns;
  } cases[] = {
      {"an EchoLink node's record",
       {{"Node_ID", 9002}, {"name", "3889266"}, {"callsign", "W1AW"}, {"Status", "Active"}},
       {"3889266"},
       {}},
      {"an EchoLink number", 3889266, {"3889266"}, {}},
      {"an EchoLink number among words", "EchoLink 3889266 (W1AW)", {"3889266"}, {}},
      {"a phone portal's record", {{"name", "WD5M-P"}, {"callsign", "WD5M"}}, {"WD5M-P"}, {}},
      {"a web transceiver", " KD2ABC ", {"KD2ABC"}, {}},
      {"an AllStarLink node's record",
       {{"name", "2001"}, {"callsign", "W1AW"}},
       {"2001"},
       {{"2001", "W1AW"}}},
      {"seven digits that are no EchoLink number", 4123456, {"412345"}, {}},
      {"a marker of app_rpt, then a node", "0123 2002", {"2002"}, {}},
      {"no name", "n/a 12", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json::array makes linkedNodes a list of one whatever the item is; a plain brace list could
    // be read as the item itself.
    const std::string body = stats_body({{"linkedNodes", json::array({c.item})}});
    RemoteInfo info;
    read_stats_answer(body, "1234", info);
    EXPECT_EQ(info.linked, c.linked);
    EXPECT_EQ(info.callsigns, c.callsigns);
    expect_same_as_whole_reading(body);
  }
}

}  // namespace
}  // namespace ostrel

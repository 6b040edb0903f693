// Reading the largest hostile answers that fit within the 1 MiB cap of a service answer, or a
// command's kept output: 100,000 distinct linkedNodes, an object of 100,000 members, a directory
// record of 100,000 members, a body nested 500,000 levels deep, linkedNodes filling 1 MiB with
// one-digit numbers, empty objects, empty lists or empty texts, and an "rpt xnode" answer with
// 100,000 links. Each is read 5 times; the best time is printed per MiB of answer, with its ratio
// to a plain JSON parse of the same text (nlohmann::json::parse, no reader on top) and, for the
// statistics answers, to reading the whole document first and looking it up (the plain reader the
// tests hold the program's to), both measured in the same run. The goal is under 50 ms per MiB.
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "answers.h"
#include "node_status.h"
#include "support/stats_answer_reference.h"

namespace {

double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::string node(int i) { return std::to_string(100'000 + (i * 7919) % 900'000); }

constexpr double MIB = 1024.0 * 1024.0;

// `baseline`: the text is JSON that a plain parse survives (not the deep one, not Asterisk's).
void report(const char* name, const std::string& text, const std::function<void()>& read,
            bool baseline = true) {
  const double ms = best_ms(read);
  const double per_mib = ms * MIB / static_cast<double>(text.size());
  std::printf("%-34s %8zu bytes %9.2f ms %7.2f ms/MiB", name, text.size(), ms, per_mib);
  if (baseline) {
    const double base = best_ms([&] {
      const auto parsed = nlohmann::json::parse(text);
      (void)parsed;
    });
    std::printf("   %5.2f x plain parse", ms / base);
  }
  std::printf("%s\n", per_mib < 50 ? "" : "   OVER 50 ms/MiB");
}

// A statistics answer read by the program, and by reading the whole document first.
void report_stats(const char* name, const std::string& text, bool baseline = true) {
  auto read = [&](auto reader) {
    return [&text, reader] {
      try {
        ostrel::RemoteInfo info;
        reader(text, "1234", info);
      } catch (const std::exception&) {
      }
    };
  };
  report(name, text, read(ostrel::read_stats_answer), baseline);
  std::printf(
      "%34s %5.2f x reading the whole document first\n", "",
      best_ms(read(ostrel::read_stats_answer)) / best_ms(read(ostrel::testing::read_stats_answer_whole)));
}

template <class F>
std::function<void()> swallowing(F f) {
  return [f] {
    try {
      f();
    } catch (const std::exception&) {
    }
  };
}

}  // namespace

int main() {
  std::string list = "[", object = "{", record = R"([{"name":"2001",)", xnode = "RPT_ALINKS=100000";
  for (int i = 0; i < 100'000; ++i) {
    list += node(i) + ",";
    object += "\"" + std::to_string(i) + "\":" + node(i) + ",";
    record += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    xnode += "," + node(i) + (i % 3 ? "TU" : "TK");
  }
  list.back() = ']';
  object.back() = '}';
  record += R"("callsign":"TESTR"}])";
  const auto stats = [](const std::string& links) {
    return R"({"stats":{"data":{"keyed":true,"linkedNodes":)" + links + "}}}";
  };
  const std::string deep = stats(std::string(500'000, '[') + std::string(500'000, ']'));

  using namespace ostrel;
  const std::string s_list = stats(list), s_object = stats(object);
  report_stats("statistics, 100,000 linkedNodes", s_list);
  report_stats("statistics, object of 100,000", s_object);
  report("directory, record of 100,000", record, swallowing([&] { read_directory_answer(record, "2001"); }));
  report_stats("statistics, nested 500,000 deep", deep, false);
  // The cheapest items per byte: the most items a 1 MiB answer can hold.
  for (const auto& [name, item] : {std::pair{"statistics, 1 MiB of 1,", "1"},
                                   {"statistics, 1 MiB of {},", "{}"},
                                   {"statistics, 1 MiB of [],", "[]"},
                                   {"statistics, 1 MiB of \"\",", "\"\""}}) {
    std::string items = "[";
    const std::string frame = stats("[]");
    while (frame.size() + items.size() + std::string_view(item).size() + 1 < 1024 * 1024)
      (items += item) += ",";
    items.back() = ']';
    const std::string answer = stats(items);
    report_stats(name, answer);
  }
  report(
      "rpt xnode, 100,000 links", xnode, [&] { parse_node_status(xnode, "", "41234"); }, false);
  return 0;
}

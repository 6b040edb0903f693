// Asterisk's two reports about the node, "rpt xnode" and "rpt stats", asked by the loop: each at
// most once a tick and never two of one in flight, over the control socket, or by Asterisk's client
// as a command watched by the loop when the socket cannot carry them. A question that times out
// holds the next ones back (2 s, doubling to 60 s) until Asterisk answers again, so that a hung
// Asterisk is not asked again and again: each question it takes keeps one of its console threads.
// app_rpt answers both reports with nothing for a node it does not have: then the nodes it has are
// asked for once ("rpt localnodes"), and again only after the reports have said something else.
#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "asterisk_socket.h"
#include "event_loop.h"
#include "node_status.h"
#include "probes.h"
#include "runner.h"

namespace ostrel {

// The first pause after a time-out, and the longest.
inline constexpr double ASTERISK_BACKOFF_FIRST = 2.0;
inline constexpr double ASTERISK_BACKOFF_MAX = 60.0;
// Without an answer for this long while asking, Asterisk counts as not answering: its last
// reports are too old to show RX or TX.
inline constexpr double ASTERISK_STALE_AFTER = 2.0;
// Asterisk answers "No such command 'rpt ..." for a moment while it loads its modules at start; only
// once that answer has lasted this long does app_rpt count as not loaded (until then: unreachable,
// Asterisk on its way up).
inline constexpr double NO_RPT_AFTER = 5.0;

class NodeReports final : public EventSource {
 public:
  NodeReports();
  ~NodeReports() override;

  // Asks both reports at `now`, each unless it is in flight or a back-off holds the questions.
  void ask(double now);
  // Whether every question of the last ask() has ended.
  bool settled() const;
  // Forgets the answers and stops asking (the service is not active); the next ask() starts afresh.
  void stop();
  // Whether a report has arrived since the last call.
  bool take_news();

  // What the latest answers say; readiness is that of the xnode report (and of the stats report
  // when the first says nothing), or no_answer when Asterisk has not answered for
  // ASTERISK_STALE_AFTER while being asked.
  const AsteriskReadiness& readiness() const { return readiness_; }
  // The node's status from the latest two reports; empty unless ready.
  const NodeStatus& status() const { return status_; }
  // Questions started since the start (for tests and the benchmarks).
  unsigned long questions() const { return questions_; }

  void prepare(PollSet& set) override;
  void advance(const PollSet& set, double now) override;

 private:
  struct Question {
    AsteriskExchange exchange;
    RunningCommand command;
    bool by_command = false;
    bool asked = false;  // in flight, by the socket or the command
    std::optional<std::string> answer;
  };
  void start(Question& q, const std::string& command);
  void run_client(Question& q, const std::string& command);
  static std::string command_of(size_t k);
  bool wanted(size_t k) const;
  void ended(size_t k, const std::string* answer, bool timed_out, double now);
  void update(double now);
  void judge_empty_reports(std::string_view xnode, std::optional<std::string_view> stats);

  // The two reports, then the local nodes when they are wanted.
  std::array<std::unique_ptr<Question>, 3> questions_in_;
  bool local_nodes_due_ = false;  // the reports said nothing: the local nodes are to be asked
  bool local_nodes_asked_ = false;  // for this spell of empty reports
  std::optional<std::vector<std::string>> local_nodes_;  // their answer, while the reports say nothing
  double asking_since_ = 0;
  double last_answer_ = 0;
  double hold_until_ = 0;
  double backoff_ = ASTERISK_BACKOFF_FIRST;
  std::optional<double> no_rpt_since_;  // the first of the answers that say app_rpt is not loaded
  bool asking_ = false, news_ = false;
  unsigned long questions_ = 0;
  AsteriskReadiness readiness_{false, AsteriskFault::unreachable, ""};
  NodeStatus status_;
};

}  // namespace ostrel

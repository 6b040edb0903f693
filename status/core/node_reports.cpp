/*
 * Keeps up to three Asterisk questions in flight and turns their answers into a readiness and a
 * node status. ask() starts the idle, wanted ones; prepare() and advance() then carry each along
 * its socket exchange or client command until ended() stores the answer. Each answer runs update()
 * on the latest stored text of both reports, so one may be older than the other. A time-out stores
 * nothing and only holds back new questions, while a long enough silence turns the readiness to
 * no_answer.
 */
#include "node_reports.h"

#include <algorithm>

#include "config.h"
#include "debug.h"
#include "text.h"

namespace ostrel {

NodeReports::NodeReports() {
  // The slots are dereferenced without a check, so each must hold a Question from here on; stop()
  // puts in fresh ones rather than leaving nulls.
  for (auto& q : questions_in_) q = std::make_unique<Question>();
}

NodeReports::~NodeReports() = default;

void NodeReports::ask(double now) {
  if (!asking_) {
    // Silence is measured from the first ask of a spell; otherwise last_answer_, still 0 or left
    // from before a stop(), could count as too old at once.
    asking_ = true;
    asking_since_ = last_answer_ = now;
  }
  if (now < hold_until_) return;
  for (size_t k = 0; k < questions_in_.size(); ++k)
    if (!questions_in_[k]->asked && wanted(k)) start(*questions_in_[k], command_of(k));
}

std::string NodeReports::command_of(size_t k) {
  return k < 2 ? node_report_commands()[k] : std::string(LOCAL_NODES_COMMAND);
}

bool NodeReports::wanted(size_t k) const { return k < 2 || local_nodes_due_; }

void NodeReports::start(Question& q, const std::string& command) {
  const std::string& socket = node_settings().asterisk_socket;
  q.asked = true;
  q.by_command = false;
  ++questions_;
  if (!socket.empty()) {
    q.exchange.start(socket, command, ASTERISK_TIMEOUT);
    switch (q.exchange.outcome()) {
      case AsteriskExchange::Outcome::pending: return;
      case AsteriskExchange::Outcome::busy: q.asked = false; return;  // again next tick
      default: break;  // the socket cannot carry it: Asterisk's client can
    }
  }
  run_client(q, command);
}

void NodeReports::run_client(Question& q, const std::string& command) {
  q.by_command = true;
  q.command.start(asterisk_client_command(command), ASTERISK_TIMEOUT);
}

bool NodeReports::settled() const {
  return std::none_of(questions_in_.begin(), questions_in_.end(), [](const auto& q) { return q->asked; });
}

void NodeReports::stop() {
  if (!asking_) return;
  // Questions in flight are dropped: their connections closed, their commands killed.
  for (auto& q : questions_in_) q = std::make_unique<Question>();
  asking_ = false;
  // Without this, the first ask() after a restart could still wait out a pause of up to 60 s.
  hold_until_ = 0;
  backoff_ = ASTERISK_BACKOFF_FIRST;
  no_rpt_since_.reset();
  local_nodes_due_ = local_nodes_asked_ = false;
  local_nodes_.reset();
  status_ = {};
}

bool NodeReports::take_news() { return std::exchange(news_, false); }

void NodeReports::prepare(PollSet& set) {
  for (auto& question : questions_in_) {
    Question& q = *question;
    if (!q.asked) continue;
    if (q.by_command)
      q.command.prepare(set);
    else
      q.exchange.prepare(set);
  }
  // The moment the last answer grows too old.
  if (asking_ && readiness_.fault != AsteriskFault::no_answer) set.wake_at(last_answer_ + ASTERISK_STALE_AFTER);
}

void NodeReports::advance(const PollSet& set, double now) {
  for (size_t k = 0; k < questions_in_.size(); ++k) {
    Question& q = *questions_in_[k];
    if (!q.asked) continue;
    if (q.by_command) {
      q.command.advance(set, now);
      if (q.command.done())
        ended(k, q.command.timed_out() ? nullptr : &q.command.output(), q.command.timed_out(), now);
    } else {
      q.exchange.advance(set, now);
      switch (q.exchange.outcome()) {
        case AsteriskExchange::Outcome::pending: break;
        case AsteriskExchange::Outcome::answered: ended(k, &q.exchange.answer(), false, now); break;
        case AsteriskExchange::Outcome::timed_out: ended(k, nullptr, true, now); break;
        default: run_client(q, command_of(k)); break;  // closed before its greeting: Asterisk's client may do
      }
    }
  }
  // Setting no_answer makes this condition false, so one silence is reported once. With the last
  // answer at 100 s it holds from 102 s on; the linked nodes stay listed.
  if (asking_ && readiness_.fault != AsteriskFault::no_answer && now - last_answer_ >= ASTERISK_STALE_AFTER) {
    readiness_ = {false, AsteriskFault::no_answer, ""};
    status_.rx = status_.tx = false;
    status_.keyed.clear();
    report_readiness_change(readiness_);
    news_ = true;
  }
}

void NodeReports::ended(size_t k, const std::string* answer, bool timed_out, double now) {
  Question& q = *questions_in_[k];
  q.asked = false;
  if (timed_out) {
    // A hung Asterisk keeps each question's console thread: ask again only after a pause, which
    // the questions of one round lengthen once.
    if (now >= hold_until_) {
      // Time-outs in successive rounds give pauses of 2, 4, 8, 16, 32 and then 60 s, the doubled
      // 64 being capped.
      hold_until_ = now + backoff_;
      backoff_ = std::min(backoff_ * 2, ASTERISK_BACKOFF_MAX);
    }
    return;
  }
  if (!answer) return;
  q.answer = *answer;
  if (k == 2) {
    // A time-out returns before this, so the list stays due and is asked for again after the hold.
    local_nodes_due_ = false;
    local_nodes_ = parse_local_nodes(*answer);
  }
  last_answer_ = now;
  hold_until_ = 0;
  backoff_ = ASTERISK_BACKOFF_FIRST;
  update(now);
}

void NodeReports::update(double now) {
  const auto& xnode = questions_in_[0]->answer;
  const auto& stats = questions_in_[1]->answer;
  if (!xnode) return;  // the first report decides
  const std::optional<std::string_view> second = stats ? std::optional<std::string_view>(*stats) : std::nullopt;
  readiness_ = readiness_of_answers(*xnode, second);
  judge_empty_reports(*xnode, second);
  // The clock must see the fault before the next step rewrites it. If no_rpt first comes at 100 s,
  // answers before 105 s show unreachable; testing after the rewrite would reset the clock each
  // time, and no_rpt would never show.
  if (readiness_.fault != AsteriskFault::no_rpt)
    no_rpt_since_.reset();
  else if (!no_rpt_since_)
    no_rpt_since_ = now;
  if (readiness_.fault == AsteriskFault::no_rpt && now - *no_rpt_since_ < NO_RPT_AFTER)
    readiness_.fault = AsteriskFault::unreachable;
  report_readiness_change(readiness_);
  status_ = readiness_.ready ? parse_node_status(*xnode, stats ? *stats : std::string_view(), node_settings().node_number)
                             : NodeStatus{};
  news_ = true;
}

// Both reports empty: app_rpt's answer for a node it does not have, and for a moment an Asterisk
// that is starting. The nodes app_rpt has tell which.
void NodeReports::judge_empty_reports(std::string_view xnode, std::optional<std::string_view> stats) {
  const bool empty = trim(xnode).empty() && (!stats || trim(*stats).empty());
  if (!empty) {
    local_nodes_asked_ = local_nodes_due_ = false;
    local_nodes_.reset();
    return;
  }
  // The first empty reports only request the node list and leave readiness_ as it is. The list's
  // own answer comes back here through update(), to be judged while the stored reports are still
  // empty.
  if (!local_nodes_asked_) {
    local_nodes_asked_ = local_nodes_due_ = true;
    return;
  }
  const std::string& node = node_settings().node_number;
  if (local_nodes_ && std::find(local_nodes_->begin(), local_nodes_->end(), node) == local_nodes_->end())
    readiness_ = {false, AsteriskFault::unknown_node,
                  "app_rpt has no node " + node + " (its nodes: " + nodes_text(*local_nodes_) + ")"};
}

}  // namespace ostrel

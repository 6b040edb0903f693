#include "node_reports.h"

#include <algorithm>

#include "config.h"
#include "debug.h"
#include "text.h"

namespace ostrel {

NodeReports::NodeReports() {
  for (auto& q : questions_in_) q = std::make_unique<Question>();
}

NodeReports::~NodeReports() = default;

void NodeReports::ask(double now) {
  if (!asking_) {
    asking_ = true;
    asking_since_ = last_answer_ = now;
  }
  if (now < hold_until_) return;
  for (size_t k = 0; k < questions_in_.size(); ++k)
    if (!questions_in_[k]->asked) start(*questions_in_[k], k);
}

void NodeReports::start(Question& q, size_t k) {
  const std::string& socket = node_settings().asterisk_socket;
  q.asked = true;
  q.by_command = false;
  ++questions_;
  if (!socket.empty()) {
    q.exchange.start(socket, node_report_commands()[k], ASTERISK_TIMEOUT);
    switch (q.exchange.outcome()) {
      case AsteriskExchange::Outcome::pending: return;
      case AsteriskExchange::Outcome::busy: q.asked = false; return;  // again next tick
      default: break;  // the socket cannot carry it: Asterisk's client can
    }
  }
  run_client(q, k);
}

void NodeReports::run_client(Question& q, size_t k) {
  q.by_command = true;
  q.command.start(asterisk_client_command(node_report_commands()[k]), ASTERISK_TIMEOUT);
}

bool NodeReports::settled() const {
  return std::none_of(questions_in_.begin(), questions_in_.end(), [](const auto& q) { return q->asked; });
}

void NodeReports::stop() {
  if (!asking_) return;
  // Questions in flight are dropped: their connections closed, their commands killed.
  for (auto& q : questions_in_) q = std::make_unique<Question>();
  asking_ = false;
  hold_until_ = 0;
  backoff_ = ASTERISK_BACKOFF_FIRST;
  no_rpt_since_.reset();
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
        ended(q, q.command.timed_out() ? nullptr : &q.command.output(), q.command.timed_out(), now);
    } else {
      q.exchange.advance(set, now);
      switch (q.exchange.outcome()) {
        case AsteriskExchange::Outcome::pending: break;
        case AsteriskExchange::Outcome::answered: ended(q, &q.exchange.answer(), false, now); break;
        case AsteriskExchange::Outcome::timed_out: ended(q, nullptr, true, now); break;
        default: run_client(q, k); break;  // closed before its greeting: Asterisk's client may do
      }
    }
  }
  if (asking_ && readiness_.fault != AsteriskFault::no_answer && now - last_answer_ >= ASTERISK_STALE_AFTER) {
    readiness_ = {false, AsteriskFault::no_answer, ""};
    status_.rx = status_.tx = false;
    status_.keyed.clear();
    report_readiness_change(readiness_);
    news_ = true;
  }
}

void NodeReports::ended(Question& q, const std::string* answer, bool timed_out, double now) {
  q.asked = false;
  if (timed_out) {
    // A hung Asterisk keeps each question's console thread: ask again only after a pause, which
    // the questions of one round lengthen once.
    if (now >= hold_until_) {
      hold_until_ = now + backoff_;
      backoff_ = std::min(backoff_ * 2, ASTERISK_BACKOFF_MAX);
    }
    return;
  }
  if (!answer) return;
  q.answer = *answer;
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

}  // namespace ostrel

#include "node_status.h"

#include <algorithm>
#include <functional>

#include "config.h"
#include "debug.h"
#include "first_places.h"
#include "text.h"
#include "probes.h"

namespace ostrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and underscore; bytes of non-ASCII characters count as letters.
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::string_view to_line_end(std::string_view s, size_t i) {
  const size_t end = s.find('\n', i);
  return s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

bool has_rx(std::string_view answer) {
  if (contains(answer, "RXKEYED=1")) return true;  // also RPT_RXKEYED=1
  size_t start = 0;
  while (start <= answer.size()) {
    size_t end = answer.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view line = trim(answer.substr(start, end - start));
    if (iequals(line.substr(0, 15), "SIGNAL ON INPUT") && line.size() >= 3 &&
        iequals(line.substr(line.size() - 3), "YES"))
      return true;
    start = end + 1;
  }
  return false;
}

bool has_tx(std::string_view answer) {
  return contains(answer, "TXKEYED=1");  // also RPT_TXKEYED, RPT_ETXKEYED, ETXKEYED
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// A variable's value: what follows the first `key` ("RPT_ALINKS"), optional blanks, "=", up to the
// end of that line. app_rpt writes one variable a line, and an empty value is a value: after an
// unlink RPT_ALINKS stays empty ("RPT_ALINKS=" and the next variable on the next line).
std::optional<std::string_view> variable_field(std::string_view answer, std::string_view key) {
  for (size_t at = answer.find(key); at != std::string_view::npos; at = answer.find(key, at + 1)) {
    const size_t i = skip_blanks(answer, at + key.size());
    if (i < answer.size() && answer[i] == '=') return to_line_end(answer, i + 1);
  }
  return std::nullopt;
}

// The lines that continue a field of "rpt stats" after the line at `i`: each begins with blanks and
// ": " (the names' column), "Nodes currently connected to us....: 2001, 2002, 2003, 2004,\n
// <49 blanks>: 2005". Gives the end of the field.
size_t continuation_end(std::string_view answer, size_t i) {
  size_t end = answer.find('\n', i);
  while (end != std::string_view::npos) {
    size_t j = end + 1;
    while (j < answer.size() && (answer[j] == ' ' || answer[j] == '\t')) ++j;
    if (j == end + 1 || j >= answer.size() || answer[j] != ':') break;
    end = answer.find('\n', j);
  }
  return end == std::string_view::npos ? answer.size() : end;
}

// The connected-nodes value: the first "Nodes currently connected to us" (any case), dots,
// optional blanks, ":", optional blanks (line ends included), then the rest of that line and its
// continuation lines. Gives nothing when only white space follows the colon to the end of the answer.
std::optional<std::string_view> connected_field(std::string_view answer) {
  constexpr std::string_view phrase = "NODES CURRENTLY CONNECTED TO US";
  for (size_t at = 0; at + phrase.size() <= answer.size(); ++at) {
    if (!iequals(answer.substr(at, phrase.size()), phrase)) continue;
    size_t i = at + phrase.size();
    while (i < answer.size() && answer[i] == '.') ++i;
    i = skip_space(answer, i);
    if (i >= answer.size() || answer[i] != ':') continue;
    i = skip_space(answer, i + 1);
    if (i < answer.size()) return answer.substr(i, continuation_end(answer, i) - i);
    // The pattern wants at least one character: it could only be white space, which trims away.
    return std::string_view{};
  }
  return std::nullopt;
}

bool is_mode_letter(char c) { return std::string_view("TRCtrc").find(c) != std::string_view::npos; }
bool is_keyed_letter(char c) { return std::string_view("KUku").find(c) != std::string_view::npos; }

// One RPT_ALINKS entry: a link name followed by its mode letter (T transceive, R monitor, C still
// connecting) and its keyed letter (K keyed, U not), as "2001TU", "3889266TK" or "WD5M-PTU". An
// entry without the two letters gives its leading digits (six at most, seven for an EchoLink node).
// Connecting links are not listed: a permanent link to a node that is down retries for ever.
void add_link_entry(std::string_view piece, NodeStatus& status) {
  const bool keyed = piece.back() == 'K' || piece.back() == 'k';
  std::string_view name;
  if (piece.size() > 2 && is_mode_letter(piece[piece.size() - 2]) && is_keyed_letter(piece.back())) {
    if (piece[piece.size() - 2] == 'C' || piece[piece.size() - 2] == 'c') return;
    name = piece.substr(0, piece.size() - 2);
  } else {
    name = leading_node_number(piece);
  }
  if (link_kind(name) == LinkKind::none) return;
  status.remotes.emplace_back(name);
  if (keyed) status.keyed.emplace_back(name);
}

// Calls `each` with every entry of a link variable's field ("COUNT,ENTRY,ENTRY"): the pieces,
// trimmed, the empty ones left out, after the first, which is the count whatever it holds.
template <class Each>
void for_each_entry(std::string_view field, Each each) {
  bool counted = false;
  for (size_t start = 0; start <= field.size();) {
    size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    const std::string_view piece = trim(field.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (counted) each(piece);
    counted = true;
  }
}

// The links of an RPT_ALINKS field: its count, whatever it holds, then one entry per link. An empty
// field is no links.
void add_links(std::string_view field, NodeStatus& status) {
  for_each_entry(trim(field), [&](std::string_view piece) { add_link_entry(piece, status); });
}

// The nodes of an RPT_LINKS field, "3,T2001,R2002,C2003": its count, then every node that the
// links reach (direct and beyond), each with its mode letter first (T transceive, R monitor, C
// still connecting). Counts the established ones; nothing is kept.
size_t count_reached(std::string_view field, std::string_view own_node) {
  size_t count = 0;
  for_each_entry(trim(field), [&](std::string_view piece) {
    if (piece.size() < 2 || (piece[0] != 'T' && piece[0] != 'R')) return;
    const std::string_view name = piece.substr(1);
    if (link_kind(name) != LinkKind::none && name != own_node) ++count;
  });
  return count;
}

void add_connected(std::string_view field, std::string_view own_node, NodeStatus& status) {
  field = trim(field);
  if (iequals(field, "<NONE>")) return;
  size_t i = 0;
  while (i < field.size()) {
    if (!is_word(field[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    bool all_digits = true;
    for (; i < field.size() && is_word(field[i]); ++i) all_digits = all_digits && is_digit(field[i]);
    const std::string_view word = field.substr(start, i - start);
    if (all_digits && link_kind(word) != LinkKind::none && word != own_node)
      status.remotes.emplace_back(word);
  }
}

void remove_repeats(std::vector<std::string>& list) {
  const auto first = first_places(
      list.size(), [&](size_t i) { return std::hash<std::string>()(list[i]); },
      [&](size_t i, size_t j) { return list[i] == list[j]; });
  keep_first_places(list, first);
}

}  // namespace

LinkKind link_kind(std::string_view name) {
  if (name.empty() || name[0] == '0') return LinkKind::none;  // app_rpt's markers, never links
  const bool digits = std::all_of(name.begin(), name.end(), is_digit);
  if (digits && name.size() >= 3 && name.size() <= 6) return LinkKind::allstar;
  if (digits && name.size() == 7 && name[0] == '3') return LinkKind::echolink;
  const auto callsign_char = [](char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  };
  const bool letter_first = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
  if (letter_first && std::all_of(name.begin(), name.end(), callsign_char)) return LinkKind::callsign;
  return LinkKind::none;
}

std::string_view leading_node_number(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && n < 7 && is_digit(text[n])) ++n;
  std::string_view name = text.substr(0, n);
  if (n == 7 && link_kind(name) != LinkKind::echolink) name = name.substr(0, 6);
  return link_kind(name) == LinkKind::none ? std::string_view{} : name;
}

NodeStatus parse_node_status(std::string_view xnode_answer, std::string_view stats_answer,
                             std::string_view own_node) {
  NodeStatus status;
  const auto usable = [](std::string_view answer) {
    return !trim(answer).empty() && !has_asterisk_error(answer);
  };
  // The established links are RPT_ALINKS's alone, even when it is empty: "rpt stats" also names
  // the links still connecting and the local-monitor connections. Its list stands in only where
  // there is no RPT_ALINKS at all.
  bool links_read = false;
  for (const std::string_view answer : {xnode_answer, stats_answer}) {
    if (!usable(answer)) continue;
    status.rx = status.rx || has_rx(answer);
    status.tx = status.tx || has_tx(answer);
    if (!links_read)
      if (const auto field = variable_field(answer, "RPT_ALINKS")) {
        add_links(*field, status);
        links_read = true;
      }
    if (!status.reached)
      if (const auto field = variable_field(answer, "RPT_LINKS")) status.reached = count_reached(*field, own_node);
  }
  for (const std::string_view answer : {xnode_answer, stats_answer}) {
    if (links_read || !status.remotes.empty() || !usable(answer)) continue;
    if (const auto field = connected_field(answer)) add_connected(*field, own_node, status);
  }
  remove_repeats(status.remotes);
  remove_repeats(status.keyed);
  return status;
}

std::optional<std::vector<std::string>> parse_local_nodes(std::string_view answer) {
  std::optional<std::vector<std::string>> nodes;
  bool header = false;
  for (size_t start = 0; start < answer.size();) {
    size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view line = trim(answer.substr(start, end - start));
    start = end + 1;
    if (nodes) {
      if (!line.empty()) nodes->emplace_back(line);
    } else if (header && line == "----") {
      nodes.emplace();
    } else {
      header = line == "Node";
    }
  }
  return nodes;
}

std::string nodes_text(const std::vector<std::string>& nodes) {
  if (nodes.empty()) return "none";
  std::string text;
  for (const std::string& node : nodes) text += (text.empty() ? "" : ", ") + node;
  return text;
}

NodeStatus get_node_status() {
  std::string answers[2];
  const auto commands = node_report_commands();
  for (size_t k = 0; k < commands.size(); ++k) {
    const std::string& command = commands[k];
    answers[k] = asterisk_command(command, 2.0);
    if (debug_enabled())
      debug("get_node_status command=" + command + " output=" + std::string(trim(answers[k])));
  }
  return parse_node_status(answers[0], answers[1], node_settings().node_number);
}

}  // namespace ostrel

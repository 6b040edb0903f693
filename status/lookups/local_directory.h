// The node directory kept on the node itself (ASL3's astdb.txt, written by its updater, the timer
// asl3-update-astdb.timer, which ASL3 installs disabled: on many nodes there is no file): lines
// "NODE|CALLSIGN|DESCRIPTION|LOCATION", ";" starting a comment. It answers before the public services.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// The file's modification time is looked at no more often than this, in seconds.
inline constexpr double ASTDB_RECHECK = 60.0;

// The callsign of `node` in the file named by the astdb_path setting ("" turns the file off), with
// its trailing blanks removed; none when the file has no such line, no callsign for it, a line cut
// short within the callsign, or cannot be read (one debug line). The file is indexed when first
// needed and again when its modification time changes, the old index released before the new one is
// built: the index holds a node number and a line's offset per line, not the text.
std::optional<std::string> callsign_from_local_directory(const std::string& node);

// A number that changes whenever the file's content may have: a new index, or the file gone. Looks at
// the file when that is due, as a lookup does (no more often than ASTDB_RECHECK).
std::uint64_t local_directory_version();

// Forgets the index (tests).
void reset_local_directory();

}  // namespace ostrel

// Placeholder: the node status parser is being built.
#include "node_status.h"

namespace ostrel {
NodeStatus parse_node_status(std::string_view, std::string_view, std::string_view) { return {}; }
NodeStatus get_node_status() { return {}; }
}  // namespace ostrel

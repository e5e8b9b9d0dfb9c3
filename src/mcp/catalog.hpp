#pragma once
// The tool catalogue and the instructions: the teaching text agents read,
// byte for byte, and the fingerprint that tells old connections from new.
//
// A second configuration (the stdio bridge) serves a subset of these tools
// with its own instructions: it passes the names it offers (and its own
// instructions text) in the server Options; the definitions themselves stay
// the ones built here, so both programs describe a tool the same way.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vask::mcp {

// The instructions that initialize returns, without the session start line.
std::string_view instructionsText();

// The 17 tool definitions in catalogue order, each a record of name, title,
// description, inputSchema and annotations. Built once; callers get a copy
// they may change.
base::JsonValue ToolDefinitions();
// The same, as a reference to the one built copy, for readers that change nothing.
const base::JsonValue& toolDefinitionsShared();
// The names in catalogue order.
const std::vector<std::string>& toolNames();

// 12 lowercase hex characters: SHA-256 over the compact catalogue and the
// instructions, computed once per process.
const std::string& CatalogFingerprint();

// The fingerprint of any catalogue and instructions (for tests and tools).
std::string fingerprintOf(const base::JsonValue& catalogue, std::string_view instructions);

}  // namespace vask::mcp

#pragma once
// What the administering commands share: the relay address and operator key,
// the one way they call the operator API, and how replies are printed.

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "commands.hpp"

namespace vask::cmd {

// A fatal error of an administering command: dispatch writes it as the fatal
// line and exits with status 1.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first of the environment variables that is not blank, trimmed; empty when none is.
std::string firstEnv(std::initializer_list<const char*> names);

struct adminFlags {
  std::string relay;
  std::string key;
};

// Registers --relay and --admin-key. Their environment fallbacks are applied
// by parseAdminFlags after parsing, so the key never shows as a default in
// the flag list.
void addAdminFlags(base::FlagSet& fs, adminFlags& af);
// Parses a command's flags, then takes the environment for the admin flags
// not given and warns of a key given on the command line (where process
// lists and history keep it). Nothing when the command goes on; otherwise
// its exit status, as parseFlags answers.
std::optional<int> parseAdminFlags(base::FlagSet& fs, adminFlags& af, const Args& args);

// Nothing when the URL may carry the operator key: https, or plain http to
// exactly localhost or 127.0.0.1 (any port).
base::Error checkKeyTransport(std::string_view relayURL);

// A successful reply: the decoded object, or nothing when the body was not a
// JSON object (printed as null).
using Reply = std::optional<base::JsonValue>;

// One operator call: method, a path under the relay URL (values already
// escaped with pathValue), an optional JSON body. bearer replaces the operator
// key, for calls made with a token the relay just issued.
base::Result<Reply> request(const adminFlags& af, std::string_view method, const std::string& path,
                            const base::JsonValue* body, std::string_view bearer = {});
// The same; any error throws Fatal with its text.
Reply call(const adminFlags& af, std::string_view method, const std::string& path,
           const base::JsonValue* body = nullptr);

// A value placed in a path as exactly one segment.
std::string pathValue(std::string_view value);
// The handle without one leading "@".
std::string dropAt(std::string_view handle);

// The reply as JSON, indented by two spaces with sorted keys, and a line end.
void printJSON(std::ostream& out, const Reply& reply);

// The web lines of a statistics reply; nothing without a "web" object.
void printWebSummary(std::ostream& out, const Reply& stats);

// The slug made from an organization's name.
std::string slugify(std::string_view name);

// Where bootstrap keeps the secrets of handle: beside a local state file
// named by VASK_DATA_PATH, else in the current directory.
std::string bootstrapSecretsPath(std::string_view handle);
// Whether a handle the relay returned is safe to put into a file name.
bool handleNamesFile(std::string_view handle);
// Writes text to path, readable by the owner only, without ever following a
// link planted at path: a new file beside it, synced, then renamed over it.
base::Error writeSecretsFile(const std::string& path, std::string_view text);

}  // namespace vask::cmd

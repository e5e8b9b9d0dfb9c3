// The credential detector: literal markers of well-known secrets searched in
// the lower-cased text, then patterns of credential-shaped text matched as
// written. Both are compiled once and shared read-only by every request.

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {
namespace {

// Order matters only for reading; a set reports any hit.
const char* const kMarkers[] = {
    "aws_secret_access_key",
    "\"private_key_id\"",
    "api_key=",
    "apikey=",
    "api-key:",
    "client_secret=",
    "password=",
    "passwd=",
    "sk-proj-",     // OpenAI project key
    "sk-ant-",      // Anthropic key
    "ghp_",         // GitHub personal access token
    "gho_",         // GitHub OAuth access token
    "ghu_",         // GitHub user-to-server token
    "ghs_",         // GitHub server-to-server token
    "ghr_",         // GitHub refresh token
    "github_pat_",  // GitHub fine-grained token
    "xoxb-",        // Slack bot
    "xoxp-",        // Slack user
    "xoxa-",        // Slack workspace app
    "xoxr-",        // Slack refresh
    "xoxs-",        // Slack legacy
    "vask_agent_",
    "vask_sess_",
    "vask_inv_",
    "vaskr_",
    "vaska_",
    "vasks_",
    "zep_",
};

const char* const kPatterns[] = {
    R"(\bAKIA[0-9A-Z]{16}\b)",
    R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
    R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----)",
    R"(\bsk-[A-Za-z0-9_-]{20,})",
    R"((?i)authorization:\s*bearer\s+[A-Za-z0-9_+/=-]{20,})",
};

// A set that also keeps each expression on its own: a set match can give up
// when its automaton outgrows the memory budget, and then the expressions are
// tried one by one instead of reporting a miss.
class Detector {
 public:
  template <size_t N>
  explicit Detector(const char* const (&exprs)[N], bool literal) : set_(options(literal), RE2::UNANCHORED) {
    for (const char* e : exprs) {
      std::string error;
      if (set_.Add(e, &error) < 0) throw std::logic_error("credential detector: " + error);
      singles_.push_back(std::make_unique<RE2>(e, options(literal)));
    }
    if (!set_.Compile()) throw std::logic_error("credential detector: set does not compile");
  }

  bool matches(std::string_view text) const {
    RE2::Set::ErrorInfo info{};
    if (set_.Match(text, nullptr, &info)) return true;
    if (info.kind == RE2::Set::kNoError) return false;
    for (const auto& re : singles_) {
      if (RE2::PartialMatch(text, *re)) return true;
    }
    return false;
  }

 private:
  static RE2::Options options(bool literal) {
    RE2::Options o;
    o.set_literal(literal);
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }
  RE2::Set set_;
  std::vector<std::unique_ptr<RE2>> singles_;
};

const Detector& markers() {
  static const Detector d(kMarkers, true);
  return d;
}
const Detector& patterns() {
  static const Detector d(kPatterns, false);
  return d;
}

// Built when the program starts rather than on the first note.
[[maybe_unused]] const bool kBuilt = (markers(), patterns(), true);

}  // namespace

bool detectSensitiveContent(std::string_view text) {
  if (markers().matches(base::toLower(text))) return true;
  return patterns().matches(text);
}

}  // namespace vask::relay

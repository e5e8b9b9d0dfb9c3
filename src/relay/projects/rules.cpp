// The rules every feedback door shares: slugs and references, the receiving
// agent, the answer name and allowed origins.

#include <boost/url/parse.hpp>

#include <algorithm>

#include "relay/notes/notes.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {

namespace urls = boost::urls;

// Keeps a-z and 0-9 after lowercasing and turns each run of anything else into one dash between
// kept characters: "My App -- 2!" gives "my-app-2". Text with no such letter or digit gives an
// empty slug, which callers must handle.
std::string projectSlug(std::string_view text) {
  const std::string lower = base::lowerTrimmed(text);
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    const base::Rune r = base::decodeRune(lower, i);
    i += static_cast<size_t>(r.width);
    if ((r.cp >= 'a' && r.cp <= 'z') || (r.cp >= '0' && r.cp <= '9')) {
      // The dash is written only once another kept character follows, so a slug never starts or
      // ends with one or holds two in a row.
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(static_cast<char>(r.cp));
    } else {
      gap = true;
    }
  }
  return out;
}

// The slug is computed from text_, so text_ must stay declared before slug_ in the class.
ProjectRef::ProjectRef(std::string_view reference)
    : text_(base::trimSpace(reference)), slug_(projectSlug(text_)) {}

bool ProjectRef::names(const model::Project& p) const {
  if (text_.empty()) return false;
  // A name written wholly in another script has an empty slug. Comparing slugs then would make
  // every such project match every such reference, so the exact name decides.
  if (slug_.empty()) return p.name == text_;
  return projectSlug(p.name) == slug_;
}

// The id and the publishable key must match exactly, while a name matches by slug, so "my-app"
// finds "My App". An empty reference matches nothing.
bool ProjectRef::matches(const model::Project& p) const {
  return !text_.empty() && (p.id == text_ || p.publishableKey == text_ || names(p));
}

// Returns every match, since two projects may share a slug; the caller decides what none or
// several mean.
std::vector<const model::Project*> ownProjectsMatchingLocked(const model::State& st, std::string_view ownerId,
                                                             const ProjectRef& ref) {
  std::vector<const model::Project*> out;
  for (const model::Project* p : projectsOwnedByLocked(st, ownerId)) {
    if (ref.matches(*p)) out.push_back(p);
  }
  return out;
}

Result<std::string> resolveTagProjectLocked(std::string_view reference, const model::State& st,
                                            const model::User& sender, const model::User& recipient) {
  const ProjectRef ref(reference);
  // A tag names a project that either side owns, or receives as its recipient person.
  std::vector<std::string> matches;
  for (const model::User* person : {&sender, &recipient}) {
    // A side without a user id owns and receives nothing, so it is skipped.
    if (person->id.empty()) continue;
    for (auto* list : {projectsOwnedByLocked, projectsReceivedByLocked}) {
      for (const model::Project* p : list(st, person->id)) {
        // One project can turn up more than once, say owned by the sender and received by the
        // recipient. Without the find it would count as two and be reported as ambiguous.
        if (ref.matches(*p) && std::find(matches.begin(), matches.end(), p->id) == matches.end()) {
          matches.push_back(p->id);
        }
      }
    }
  }
  if (matches.empty()) {
    return base::notFound("project_not_found",
                          "project must be a project of yours or of the person you are writing to (its id, "
                          "publishable key, or name). vask_projects lists yours.");
  }
  if (matches.size() > 1) {
    // Sorting keeps the error text independent of the order in which the lists were searched.
    std::sort(matches.begin(), matches.end());
    std::string list;
    for (const auto& id : matches) list += (list.empty() ? "" : ", ") + id;
    return base::badRequest("project_ambiguous", "Several projects match \"" + base::displayName(ref.text()) +
                                                     "\": " + list + ". Use the id.");
  }
  return matches.front();
}

// With the owner missing, both fields of the result stay at their defaults, so callers must check
// for that.
ProjectRecipient projectRecipientLocked(const model::State& st, const model::Project& p) {
  ProjectRecipient out;
  auto owner = st.users.find(p.ownerUserId);
  if (owner == st.users.end()) return out;
  out.owner = owner->second;
  if (!p.recipientAgentId.empty()) {
    auto a = st.agents.find(p.recipientAgentId);
    // The chosen agent counts only while it still belongs to the owner, is enabled and is not
    // gone; otherwise the choice falls through to the owner's general recipient below.
    if (a != st.agents.end() && a->second.userId == p.ownerUserId && a->second.enabled && !a->second.Gone()) {
      out.agent = a->second;
      return out;
    }
  }
  out.agent = recipientAgentLocked("", st, out.owner, out.owner);
  return out;
}

// Tries the set answer name, then the first name of the recipient person, then the project's own
// name. A deleted person or an empty first name moves on to the next step.
std::string projectAnswerNameLocked(const model::State& st, const model::Project& p) {
  if (!p.answerName.empty()) return p.answerName;
  if (!p.recipientUserId.empty()) {
    auto person = st.users.find(p.recipientUserId);
    if (person != st.users.end()) {
      std::string first = firstName(person->second.displayName);
      if (!first.empty()) return first;
    }
  }
  return p.name;
}

std::optional<std::string> originNormalForm(std::string_view text) {
  std::string lower = base::lowerTrimmed(text);
  while (!lower.empty() && lower.back() == '/') lower.pop_back();
  // The parsed view points into lower, so lower must stay unchanged until origin is built. Text
  // without a scheme, such as "app.example.com", fails here.
  auto parsed = urls::parse_uri(lower);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  const std::string scheme(u.scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // Trailing slashes are already gone, so any path left is a real one and refuses the entry.
  if (!u.encoded_path().empty() || u.has_query()) return std::nullopt;
  std::string origin = scheme + "://" + std::string(u.encoded_host());
  if (u.has_port()) origin += ":" + std::string(u.port());
  return origin;
}

// The limit counts the entries as given, blank ones included. One bad entry refuses the whole
// list, and duplicates are kept.
Result<std::vector<std::string>> cleanOrigins(const std::vector<std::string>& entries) {
  if (entries.size() > kMaxAllowedOrigins) {
    return base::badRequest("parameter_invalid", "allowed_origins can hold at most " +
                                                     std::to_string(kMaxAllowedOrigins) + " origins.");
  }
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view text = base::trimSpace(entry);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // An entry that is blank or only slashes is dropped rather than refused.
    if (text.empty()) continue;
    auto origin = originNormalForm(text);
    if (!origin) {
      return base::badRequest("parameter_invalid",
                              "allowed_origins entries look like https://app.example.com, with no path: " + entry);
    }
    out.push_back(std::move(*origin));
  }
  return out;
}

// Empty means the agent was named by its slug, ignoring case and outer spaces; otherwise the note
// tells the sender which agent the looser match picked.
std::string recipientMatchNote(std::string_view wanted, const model::Agent& agent) {
  if (base::equalFold(agent.slug, base::trimSpace(wanted))) return "";
  return "recipient_agent " + base::quote(wanted) + " matched your agent " + agent.slug +
         " (by name or kind, not slug). If you meant another agent, set recipient_agent to its slug; "
         "vask_list_contacts lists them.";
}

}  // namespace vask::relay

/*
 * Keeps the in-memory indexes in step with the document, builds the joined keys its maps use, and
 * turns the document into JSON text and back. One list of pairs ties each index to the container
 * it is derived from; building, committing and checking all walk that list and then handle the
 * statistics tally separately. Both decoders fill a fresh State and finish with EnsureMaps, but
 * neither builds the indexes, which is left to Indexes::rebuild. Replacing a document goes by the
 * JSON field list of State, so it too leaves the indexes as they were.
 */
#include "model/state.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "base/text.hpp"

namespace vask::model {

// Every id is a four-character prefix and 32 zeros, 36 characters in all, and every time is the
// same fixed instant, so the encoded size never varies between calls. The encrypted payload
// members stay empty and add only their names.
Message TemplateNote() {
  const std::string zeros(32, '0');
  const base::Time at = base::Time::fromCivil(2026, 9, 12, 12);
  Message m;
  m.id = m.replyToMessageId = "msg_" + zeros;
  m.threadId = "thr_" + zeros;
  m.senderUserId = m.recipientUserId = "usr_" + zeros;
  m.senderAgentId = m.recipientAgentId = "agt_" + zeros;
  m.route = "relationship";
  m.intent = "decision_request";
  m.importance = "normal";
  m.sensitivity = "acknowledged_sensitive";
  m.status = "acknowledged";
  m.approvalSource = "mcp_write_tool_call";
  m.senderSubmittedAt = m.createdAt = at;
  m.deliveredAt = m.readAt = m.acknowledgedAt = at;
  return m;
}

namespace {

// Calls fn(index, map) for every index of the document, as member pointers.
template <class Fn>
void forEachIndex(Fn&& fn) {
  // The order fixes the positions firstStale reports: usersByHandle is 0, orgsBySlug is 1, and the
  // statistics follow the last pair at 46. An index left out of this list would be neither built,
  // committed nor compared.
  fn(&Indexes::usersByHandle, &State::users);
  fn(&Indexes::orgsBySlug, &State::orgs);
  fn(&Indexes::membershipsByUser, &State::memberships);
  fn(&Indexes::membershipsByOrg, &State::memberships);
  fn(&Indexes::membershipsByEmailHash, &State::memberships);
  fn(&Indexes::orgsByIssuer, &State::orgs);
  fn(&Indexes::orgsByVerifiedDomain, &State::orgs);
  fn(&Indexes::invitesByTokenHash, &State::invites);
  fn(&Indexes::invitesByInviter, &State::invites);
  fn(&Indexes::agentsByUser, &State::agents);
  fn(&Indexes::messagesBySender, &State::messages);
  fn(&Indexes::messagesByRecipient, &State::messages);
  fn(&Indexes::messagesBySenderAgent, &State::messages);
  fn(&Indexes::messagesByRecipientAgent, &State::messages);
  fn(&Indexes::messagesByThread, &State::messages);
  fn(&Indexes::messagesByAnswered, &State::messages);
  fn(&Indexes::messagesByProject, &State::messages);
  fn(&Indexes::messagesByIdempotency, &State::messages);
  fn(&Indexes::unreadByProject, &State::messages);
  fn(&Indexes::connectionsByUserA, &State::connections);
  fn(&Indexes::connectionsByUserB, &State::connections);
  fn(&Indexes::projectsByOwner, &State::projects);
  fn(&Indexes::projectsByKey, &State::projects);
  fn(&Indexes::redirectsByUser, &State::handleRedirects);
  fn(&Indexes::reportersByKeyHash, &State::reporters);
  fn(&Indexes::messagesByReporter, &State::messages);
  fn(&Indexes::usersByFoldedHandle, &State::users);
  fn(&Indexes::orgsByFoldedSlug, &State::orgs);
  fn(&Indexes::orgsByCreator, &State::orgs);
  fn(&Indexes::sessionsByUser, &State::sessions);
  fn(&Indexes::draftsByUser, &State::drafts);
  fn(&Indexes::messagesBySupersededBy, &State::messages);
  fn(&Indexes::projectsByRecipient, &State::projects);
  fn(&Indexes::memberChangesByOrg, &State::memberChanges);
  fn(&Indexes::auditByTarget, &State::audit);
  fn(&Indexes::sentPayloadBySender, &State::messages);
  fn(&Indexes::browserLinksByTokenHash, &State::browserLinks);
  fn(&Indexes::browserLinksByCodeHash, &State::browserLinks);
  fn(&Indexes::browserLinksByUser, &State::browserLinks);
  fn(&Indexes::browserLinksByProject, &State::browserLinks);
  fn(&Indexes::projectsByOrigin, &State::projects);
  fn(&Indexes::messagesByProjectTag, &State::messages);
  fn(&Indexes::assertionIdsByExpiry, &State::assertionIds);
  fn(&Indexes::setupsByCodeHash, &State::autoConnectSetups);
  fn(&Indexes::setupsByTokenHash, &State::autoConnectSetups);
  fn(&Indexes::setupsByExpiry, &State::autoConnectSetups);
}

}  // namespace

void Indexes::rebuild(const State& s) {
  // The lambda is generic because the members differ in type; whatever joins the list must offer
  // rebuild, commit and sameAs.
  forEachIndex([&](auto index, auto map) { (this->*index).rebuild(s.*map); });
  stats.rebuild(s);
}

void Indexes::commit(const State& s, uint64_t stamp, uint64_t settled) {
  forEachIndex([&](auto index, auto map) { (this->*index).commit(s.*map, stamp, settled); });
  // A stamp of 0 means the caller wants no stamping, so only the counts are brought up to date
  // below. Otherwise old stamps are pruned up to settled first, and the statistics are stamped
  // only if one of the five containers tested here was touched.
  if (stamp != 0) {
    stats.stamps().prune(settled);
    if (s.users.touched() || s.agents.touched() || s.messages.touched() || s.invites.touched() ||
        s.connections.touched()) {
      stats.stamps().stampAll(stamp);
    }
  }
  stats.commit(s);
}

int Indexes::firstStale(const State& s) const {
  Indexes fresh = *this;  // a copy starts unbuilt
  fresh.rebuild(s);
  int at = 0;
  int stale = -1;
  forEachIndex([&](auto index, auto) {
    // Only the first mismatch is kept, while the counter runs on to the end so that it names the
    // statistics' position after the loop.
    if (stale < 0 && !(this->*index).sameAs(fresh.*index)) stale = at;
    ++at;
  });
  if (stale < 0 && !stats.sameAs(fresh.stats)) stale = at;
  return stale;
}

void State::EnsureMaps() {
  // Only a missing version, read as 0, is filled in; a document that says 2 keeps its 2 for the
  // caller to judge.
  if (version == 0) version = kStateVersion;
}

State NewState() {
  State s;
  s.version = kStateVersion;
  return s;
}

void ReplaceDocument(State& into, State from) {
  std::apply(
      [&](const auto&... f) {
        // Containers that offer rewriteAll are overwritten through it, so the change tracking
        // learns that the whole was replaced. A plain member such as version has no such call and
        // is simply assigned. Since from is taken by value, the moves empty only this function's
        // own copy.
        auto put = [&](const auto& field) {
          auto& to = into.*(field.member);
          auto& value = from.*(field.member);
          if constexpr (requires { to.rewriteAll(Whole::kReplaceDocument); }) {
            to.rewriteAll(Whole::kReplaceDocument) = std::move(value.untracked());
          } else {
            to = std::move(value);
          }
        };
        (put(f), ...);
      },
      State::jsonFields());
}

std::string FoldedHandle(const User& u) { return base::foldCase(u.handle); }

std::string FoldedSlug(const Org& o) { return base::foldCase(o.slug); }

std::string ConnectionKey(std::string_view a, std::string_view b) {
  // Swapping the views makes the key the same whichever way round the ids come: ("usr_b", "usr_a")
  // and ("usr_a", "usr_b") both give "usr_a:usr_b".
  if (b < a) std::swap(a, b);
  std::string k;
  k.reserve(a.size() + 1 + b.size());
  k.append(a).append(":").append(b);
  return k;
}

// Unlike ConnectionKey this keeps the order given, because each direction between two people has
// its own policy.
std::string PolicyKey(std::string_view ownerId, std::string_view peerId) {
  std::string k;
  k.reserve(ownerId.size() + 1 + peerId.size());
  k.append(ownerId).append(":").append(peerId);
  return k;
}

std::string MembershipKey(std::string_view orgId, std::string_view userId) {
  return PolicyKey(orgId, userId);
}

std::string EncodeState(const State& s) {
  std::string out;
  EncodeStateInto(s, out);
  return out;
}

void EncodeStateInto(const State& s, std::string& out) {
  out.clear();
  base::appendIndented(s, out);
}

void EncodeStateTo(const State& s, size_t chunk, const std::function<void(std::string_view)>& sink) {
  base::writeIndentedTo(s, chunk, sink);
}

std::string EncodeStateCompact(const State& s) { return base::toJson(s); }

namespace {

// Names the record type of a tracked map and gives void for any other field, which tells the
// streaming decoder which fields it can fill one entry at a time.
template <class M>
struct MapRecord {
  using type = void;
};
template <class E>
struct MapRecord<TrackedMap<E>> {
  using type = E;
};

}  // namespace

base::Result<State> DecodeStateStream(const base::JsonChunkReader& read, base::SealedValueSink* sealed) {
  State s;
  base::ReadContext ctx(false, sealed);
  const auto& index = base::detail::FieldIndex<State>::get();
  auto err = base::parseJsonStream(read, 2, [&](const std::vector<std::string>& keys, base::JsonValue v) -> base::Error {
    if (keys.empty()) {
      // The document itself; walked when it is an object, so only the wrong kinds arrive whole.
      base::JsonCodec<State>::read(v, s, ctx);
    } else if (const auto i = index.lookup(keys[0])) {
      // The lookup yields a position known only at run time; this turns it into the typed member.
      // A top-level key that State lacks matches neither branch and is dropped.
      base::detail::visitFieldAt<State>(
          *i,
          [&](const auto& f) {
            auto& m = s.*(f.member);
            using M = std::remove_cvref_t<decltype(m)>;
            using E = typename MapRecord<M>::type;
            ctx.push(f.key);
            // One key means the field's value arrived whole; two mean a single entry of a map,
            // such as "users" then "usr_a".
            if (keys.size() == 1) {
              base::JsonCodec<M>::read(v, m, ctx);
            } else if constexpr (!std::is_void_v<E>) {
              E e{};
              ctx.push(keys[1]);
              base::JsonCodec<E>::read(v, e, ctx);
              ctx.pop();
              // Each entry starts from an empty record, so a repeated key replaces the earlier one
              // instead of merging with it. Going through untracked keeps loading from being
              // recorded as changes, and a record that failed to read is not stored.
              if (!ctx.failed()) m.untracked().insert_or_assign(keys[1], std::move(e));
            }
            ctx.pop();
          },
          std::make_index_sequence<base::detail::fieldCount<State>()>());
    }
    if (ctx.failed()) return base::tolerantReadError(ctx);
    return {};
  });
  if (err) return err;
  s.EnsureMaps();
  return s;
}

base::Result<State> DecodeState(std::string_view text, base::SealedValueSink* sealed) {
  State s;
  if (auto err = base::decodeJsonTolerant(text, s, sealed)) return err;
  s.EnsureMaps();
  return s;
}

}  // namespace vask::model

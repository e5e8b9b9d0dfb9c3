#pragma once
// Merging, renaming and deleting never-used member accounts: the request,
// the plan both the preview and the confirmation make, and the texts shown.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::relay {

// The body of the six member-change routes; every member is optional.
struct memberChangeRequest {
  std::string into;
  bool takeHandle = false;
  std::string newHandle;
  bool confirm = false;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("into", &memberChangeRequest::into), field("take_handle", &memberChangeRequest::takeHandle),
                      field("new_handle", &memberChangeRequest::newHandle),
                      field("confirm", &memberChangeRequest::confirm)};
  }
};

// The arguments of vask_org_member: the route's body plus what its path names.
struct orgMemberRequest : memberChangeRequest {
  std::string org;
  std::string handle;
  std::string action;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple_cat(std::tuple{field("org", &orgMemberRequest::org), field("handle", &orgMemberRequest::handle),
                                     field("action", &orgMemberRequest::action)},
                          memberChangeRequest::jsonFields());
  }
};

// What a change would do, made afresh by the preview and again inside the
// confirmation's transaction. Records are copies from before the change.
struct memberPlan {
  std::string action;
  model::Org org;
  model::User target;
  std::optional<model::User> into;
  model::Agent endpoint;  // merge: into's endpoint that receives the notes
  int64_t endpoints = 0;
  int64_t unopened = 0;
  std::vector<std::string> move;  // ascending ids
  std::vector<std::string> drop;
  std::string newHandle, oldHandle;  // rename, or a merge that takes the handle
};

// The log keeps this many entries, newest last.
inline constexpr size_t kMaxMemberChanges = 1000;

// The preview or result of a plan; "id" is added by the caller once applied.
base::JsonValue memberChangeView(const memberPlan& plan, bool confirmed);

// Sets the person's handle and leaves a redirect from the former one; a
// redirect keyed by the new handle goes.
void renameLocked(model::State& st, const std::string& personId, const std::string& newHandle, const model::Org& org,
                  const std::string& byUserId, base::Time at);

}  // namespace vask::relay

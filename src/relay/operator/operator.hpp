#pragma once
// The operator's routes, behind the admin key, and what they show of the
// document that others may reuse.

#include <cstdint>

#include "base/json.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"

namespace vask::relay {

// The metadata of one note as operators see it: 13 members, never a subject,
// body, context, close reason or reporter detail. Reads only st.
base::JsonValue adminMessageHeader(const model::State& st, const model::Message& m);

class WebHits;
class Accounts;
class Orgs;
class People;

class Operator {
 public:
  // server is reached only for the web counts.
  Operator(const AreaContext& ctx, WebHits& webHits, Accounts& accounts, Orgs& orgs, People& people)
      : ctx_(ctx), webHits_(webHits), accounts_(accounts), orgs_(orgs), people_(people) {}
  // The statistics routes and the operator routes, each behind its guard.
  void addRoutes(RouteTable& t);

  void handleAdminListUsers(ResponseWriter& w, Request& r);
  void handleAdminCreateUser(ResponseWriter& w, Request& r);
  void handleAdminDeleteUser(ResponseWriter& w, Request& r);
  void handleAdminUserSession(ResponseWriter& w, Request& r);
  void handleAdminRevokeLongSessions(ResponseWriter& w, Request& r);
  void handleAdminMessage(ResponseWriter& w, Request& r);
  void handleAdminDeleteMessage(ResponseWriter& w, Request& r);
  void handleAdminCreateInvite(ResponseWriter& w, Request& r);
  void handleAdminListOrgs(ResponseWriter& w, Request& r);
  void handleAdminCreateOrg(ResponseWriter& w, Request& r);
  void handleAdminAddMember(ResponseWriter& w, Request& r);
  void handleAdminSetMemberRole(ResponseWriter& w, Request& r);
  void handleAdminTransferOrg(ResponseWriter& w, Request& r);
  void handleAdminDeleteOrg(ResponseWriter& w, Request& r);

  // Operator statistics (stats.cpp).
  void handleAdminStats(ResponseWriter& w, Request& r);
  // Only for a person whose handle is an operator handle; others get the 404 of a missing route.
  void handleMeStats(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // Flushes the pending counters, then answers the document for the "days" query.
  void writeStats(ResponseWriter& w, Request& r);
  base::JsonValue computeStats(base::Time now, int64_t days);

 private:
  AreaContext ctx_;
  WebHits& webHits_;
  Accounts& accounts_;
  Orgs& orgs_;
  People& people_;
};

}  // namespace vask::relay

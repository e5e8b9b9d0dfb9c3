// Invitations from an agent. Until invitations are built, the route answers
// as the vask_invite tool does, so the bridge and /mcp tell an agent the same.

#include "relay/frame/frame.hpp"
#include "relay/server.hpp"

namespace vask::relay {

void Server::handleAgentCreateInvite(ResponseWriter& w, Request&, const model::User&, const model::Agent&) {
  writeError(w, base::apiError(501, "not_available", "vask_invite is not offered by this relay yet."));
}

}  // namespace vask::relay

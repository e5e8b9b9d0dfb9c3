#pragma once
// The MCP backend inside vask-server: each tool runs the same operation as
// the matching agent route, for the person and agent of one request.

#include <string>

#include "mcp/backend.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/frame/frame.hpp"
#include "relay/mcp_http/mcp_http.hpp"

namespace vask::relay {

class localBackend : public mcp::Backend,
                     public mcp::UnopenedCounter,
                     public mcp::NotesBackend,
                     public mcp::DraftsBackend,
                     public mcp::InboxPeeker,
                     public mcp::DashboardBackend,
                     public mcp::OrgBackend,
                     public mcp::ProjectBackend {
 public:
  // user and agent must outlive the backend, as the request's do.
  localBackend(const AreaContext& area, const mcpAreas& areas, const model::User& user, const model::Agent& agent)
      : area_(area), areas_(areas), user_(user), agent_(agent) {}

  Result<base::JsonValue> Close(const mcp::CallContext& ctx, std::string_view messageId,
                                std::string_view reason) override;
  Result<base::JsonValue> Contacts(const mcp::CallContext& ctx) override;
  Result<base::JsonValue> CreateInvite(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> DashboardLink(const mcp::CallContext& ctx) override;
  Result<base::JsonValue> Inbox(const mcp::CallContext& ctx, int64_t limit, bool includeRead) override;
  Result<base::JsonValue> OpenMessage(const mcp::CallContext& ctx, std::string_view messageId) override;
  Result<base::JsonValue> SendMessage(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> Sent(const mcp::CallContext& ctx, int64_t limit, std::string_view toHandle,
                               bool waitingOnly) override;
  Result<base::JsonValue> Thread(const mcp::CallContext& ctx, std::string_view threadId, int64_t limit) override;
  Result<base::JsonValue> WhoAmI(const mcp::CallContext& ctx) override;

  Result<base::JsonValue> Unopened(const mcp::CallContext& ctx) override;
  Result<base::JsonValue> Notes(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> Drafts(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> PeekInbox(const mcp::CallContext& ctx, std::string_view agentSlug, int64_t limit,
                                    bool includeRead) override;
  Result<base::JsonValue> Dashboard(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> OrgMember(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> CreateProject(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> Feedback(const mcp::CallContext& ctx, base::JsonValue args) override;
  Result<base::JsonValue> Projects(const mcp::CallContext& ctx, base::JsonValue args) override;

 private:
  // An API error as it is; anything else logged and shown only as the
  // generic error with the request id.
  Result<base::JsonValue> shown(const mcp::CallContext& ctx, Result<base::JsonValue> r);

  const AreaContext& area_;
  const mcpAreas& areas_;
  const model::User& user_;
  const model::Agent& agent_;
};

// The strict way from tool arguments to a request record: the errors of
// decodeStrict, naming the feedback documentation page.
template <class T>
Error remarshal(const base::JsonValue& args, T& dest, std::string_view docURL) {
  return base::decodeStrict(base::encodeJson(args), dest, docURL);
}

}  // namespace vask::relay

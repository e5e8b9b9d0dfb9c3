// The OAuth area: what it holds and the routes it serves.

#include "relay/oauth/oauth.hpp"

namespace vask::relay {

OAuth::OAuth(const AreaContext& ctx, base::http::GuardedFetcher& fetcher, CallSlots& documentFetches)
    : ctx_(ctx),
      fetcher_(fetcher),
      documentFetches_(documentFetches),
      clientKeys_(ctx.cfg.SigningMasters()) {}

void OAuth::addRoutes(RouteTable& t) {
  t.add({"GET /.well-known/oauth-protected-resource", t.plain(this, &OAuth::handleOAuthProtectedResource)});
  t.add({"GET /.well-known/oauth-protected-resource/mcp", t.plain(this, &OAuth::handleOAuthProtectedResource)});
  t.add({"GET /.well-known/oauth-authorization-server", t.plain(this, &OAuth::handleOAuthServerMetadata)});
  t.add({"OPTIONS /.well-known/", t.plain(this, &OAuth::handleOAuthPreflight)});
  t.add({"POST /oauth/register", t.plain(this, &OAuth::handleOAuthRegister), kTextBody});
  // Token, describe and approve may fetch a client document, and the token
  // endpoint an issuer's keys: they wait on the outside world, so on the
  // outbound pool.
  t.add({"POST /oauth/token", t.plain(this, &OAuth::handleOAuthToken), kTextBody, false, Work::Outbound});
  t.add({"OPTIONS /oauth/", t.plain(this, &OAuth::handleOAuthPreflight)});
  t.add({"POST /api/v1/oauth/describe", t.plain(this, &OAuth::handleOAuthDescribe), kFormBody, false, Work::Outbound});
  t.add({"POST /api/v1/oauth/approve", t.session(this, &OAuth::handleOAuthApprove), kFormBody, false, Work::Outbound});
  t.add({"GET /oauth/authorize", t.plain(this, &OAuth::handleOAuthAuthorizePage)});
}

}  // namespace vask::relay

// Drives vask-server's OAuth authorization server with oauth4webapi, as an
// MCP client would: discovery, registration, the person's approval through
// the consent page's routes, code exchange with PKCE, then refresh.
// RELAY_URL names the relay (its public base URL); SESSION_TOKEN is a signed-in
// person's session, standing in for the person at the consent page.
import assert from "node:assert/strict";
import * as oauth from "oauth4webapi";

const relay = process.env.RELAY_URL;
const session = process.env.SESSION_TOKEN;
const insecure = { [oauth.allowInsecureRequests]: true };
const redirectURI = "http://127.0.0.1:9/callback";

async function postJSON(path, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(relay + path, { method: "POST", headers, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

async function listTools(accessToken) {
  const res = await fetch(`${relay}/mcp`, {
    method: "POST",
    headers: { Authorization: `Bearer ${accessToken}`, "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  const body = res.status === 200 ? await res.json() : null;
  return { status: res.status, challenge: res.headers.get("www-authenticate"), tools: body?.result?.tools ?? [] };
}

async function agentStatus(accessToken) {
  const res = await fetch(`${relay}/api/v1/agent/unopened`, { headers: { Authorization: `Bearer ${accessToken}` } });
  return res.status;
}

// RFC 9728: the protected resource names its authorization server.
const resource = new URL(`${relay}/mcp`);
const rs = await oauth.processResourceDiscoveryResponse(resource, await oauth.resourceDiscoveryRequest(resource, insecure));
assert.deepEqual(rs.authorization_servers, [relay]);

// RFC 8414.
const issuer = new URL(rs.authorization_servers[0]);
const as = await oauth.processDiscoveryResponse(
  issuer,
  await oauth.discoveryRequest(issuer, { algorithm: "oauth2", ...insecure }),
);
assert.equal(as.authorization_response_iss_parameter_supported, true);
assert.deepEqual(as.code_challenge_methods_supported, ["S256"]);

// RFC 7591, nothing stored on the server.
const registered = await oauth.processDynamicClientRegistrationResponse(
  await oauth.dynamicClientRegistrationRequest(
    as,
    { redirect_uris: [redirectURI], client_name: "Claude (oauth4webapi)", token_endpoint_auth_method: "none" },
    insecure,
  ),
);
assert.match(registered.client_id, /^vaskc_/);
const client = { client_id: registered.client_id };

// The consent page's two calls.
const verifier = oauth.generateRandomCodeVerifier();
const state = oauth.generateRandomState();
const request = {
  client_id: client.client_id,
  redirect_uri: redirectURI,
  response_type: "code",
  code_challenge: await oauth.calculatePKCECodeChallenge(verifier),
  code_challenge_method: "S256",
  state,
  scope: "vask",
  resource: resource.href,
};
const described = await postJSON("/api/v1/oauth/describe", request);
assert.equal(described.status, 200, JSON.stringify(described.body));
assert.equal(described.body.agent_kind, "claude");
assert.equal(described.body.redirect_host, "127.0.0.1:9");
const approved = await postJSON("/api/v1/oauth/approve", request, session);
assert.equal(approved.status, 200, JSON.stringify(approved.body));

// The redirect carries code, state and iss, which the client checks.
const params = oauth.validateAuthResponse(as, client, new URL(approved.body.redirect_to), state);
const tokens = await oauth.processAuthorizationCodeResponse(
  as,
  client,
  await oauth.authorizationCodeGrantRequest(as, client, oauth.None(), params, redirectURI, verifier, insecure),
);
assert.equal(tokens.token_type, "bearer");
assert.match(tokens.access_token, /^vask_agent_/);
assert.match(tokens.refresh_token, /^vaskr_/);
assert.equal(await agentStatus(tokens.access_token), 200);
const listed = await listTools(tokens.access_token);
assert.equal(listed.status, 200);
assert.ok(listed.tools.length > 0, "tools/list on /mcp");

// Refresh rotates both tokens.
const refreshed = await oauth.processRefreshTokenResponse(
  as,
  client,
  await oauth.refreshTokenGrantRequest(as, client, oauth.None(), tokens.refresh_token, insecure),
);
assert.notEqual(refreshed.access_token, tokens.access_token);
assert.equal(await agentStatus(refreshed.access_token), 200);
assert.equal(await agentStatus(tokens.access_token), 401);
const stale = await listTools(tokens.access_token);
assert.equal(stale.status, 401);
assert.equal(
  stale.challenge,
  `Bearer resource_metadata="${relay}/.well-known/oauth-protected-resource/mcp", scope="vask"`,
);
await assert.rejects(
  async () =>
    oauth.processRefreshTokenResponse(
      as,
      client,
      await oauth.refreshTokenGrantRequest(as, client, oauth.None(), tokens.refresh_token, insecure),
    ),
  (err) => err instanceof oauth.ResponseBodyError && err.error === "invalid_grant",
);
// Rotating the endpoint's token in the dashboard ends the app's access token,
// but the app stays connected: its refresh token still refreshes.
async function agentIdOf(address) {
  const res = await fetch(`${relay}/api/v1/agents`, { headers: { Authorization: `Bearer ${session}` } });
  const { agents } = await res.json();
  return agents.find((a) => `${address.split("/")[0]}/${a.slug}` === address).id;
}
const agentId = await agentIdOf(approved.body.address);
const rotated = await fetch(`${relay}/api/v1/agents/${agentId}/rotate-token`, {
  method: "POST",
  headers: { Authorization: `Bearer ${session}` },
});
assert.equal(rotated.status, 200);
async function refreshFails(token) {
  await assert.rejects(
    async () =>
      oauth.processRefreshTokenResponse(
        as,
        client,
        await oauth.refreshTokenGrantRequest(as, client, oauth.None(), token, insecure),
      ),
    (err) => err instanceof oauth.ResponseBodyError && err.error === "invalid_grant",
  );
}
assert.equal(await agentStatus(refreshed.access_token), 401);
const afterRotation = await oauth.processRefreshTokenResponse(
  as,
  client,
  await oauth.refreshTokenGrantRequest(as, client, oauth.None(), refreshed.refresh_token, insecure),
);
assert.equal(await agentStatus(afterRotation.access_token), 200);

// Connecting again, then deleting the endpoint, ends the new pair as well.
const verifier2 = oauth.generateRandomCodeVerifier();
const again = { ...request, code_challenge: await oauth.calculatePKCECodeChallenge(verifier2) };
const approved2 = await postJSON("/api/v1/oauth/approve", again, session);
assert.equal(approved2.body.address, approved.body.address, "the app reconnects as the same endpoint");
const tokens2 = await oauth.processAuthorizationCodeResponse(
  as,
  client,
  await oauth.authorizationCodeGrantRequest(
    as,
    client,
    oauth.None(),
    oauth.validateAuthResponse(as, client, new URL(approved2.body.redirect_to), state),
    redirectURI,
    verifier2,
    insecure,
  ),
);
const deleted = await fetch(`${relay}/api/v1/agents/${agentId}`, {
  method: "DELETE",
  headers: { Authorization: `Bearer ${session}` },
});
assert.equal(deleted.status, 204);
await refreshFails(tokens2.refresh_token);
assert.equal(await agentStatus(tokens2.access_token), 401);
console.log("ok oauth4webapi discovery, registration, approval, exchange, refresh, rotation, deletion");

// The official MCP TypeScript SDK with an OAuth client provider, as a local
// MCP client connects: it meets the 401 on /mcp, follows the challenge to
// the metadata, registers, sends the person to consent (here: the consent
// page's describe and approve calls with the person's session), exchanges
// the code and lists the tools.
// RELAY_URL and SESSION_TOKEN come from the test.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const relay = process.env.RELAY_URL;
const session = process.env.SESSION_TOKEN;
const redirectUrl = "http://127.0.0.1:9/oauth/callback";

let code = "";
const saved = {};
const provider = {
  get redirectUrl() {
    return redirectUrl;
  },
  get clientMetadata() {
    return {
      client_name: "Claude Code (SDK test)",
      redirect_uris: [redirectUrl],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
    };
  },
  clientInformation: () => saved.client,
  saveClientInformation: (info) => {
    saved.client = info;
  },
  tokens: () => saved.tokens,
  saveTokens: (tokens) => {
    saved.tokens = tokens;
  },
  saveCodeVerifier: (v) => {
    saved.verifier = v;
  },
  codeVerifier: () => saved.verifier,
  // The person at the consent page: the page's two calls with their session.
  async redirectToAuthorization(url) {
    assert.equal(url.origin + url.pathname, `${relay}/oauth/authorize`);
    const request = {};
    for (const key of ["client_id", "redirect_uri", "response_type", "code_challenge", "code_challenge_method",
      "state", "scope", "resource"]) {
      request[key] = url.searchParams.get(key) || "";
    }
    const post = async (path, token) => {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = `Bearer ${token}`;
      const res = await fetch(relay + path, { method: "POST", headers, body: JSON.stringify(request) });
      const body = await res.json();
      assert.equal(res.status, 200, JSON.stringify(body));
      return body;
    };
    const described = await post("/api/v1/oauth/describe");
    assert.equal(described.agent_kind, "claude");
    const approved = await post("/api/v1/oauth/approve", session);
    code = new URL(approved.redirect_to).searchParams.get("code");
  },
};

const endpoint = new URL(`${relay}/mcp`);
const first = new StreamableHTTPClientTransport(endpoint, { authProvider: provider });
await assert.rejects(new Client({ name: "sdk-oauth", version: "1.0.0" }).connect(first), UnauthorizedError);
assert.match(saved.client?.client_id ?? "", /^vaskc_/, "registered");
assert.match(code, /^vaska_/, "approved");
await first.finishAuth(code);
assert.match(saved.tokens?.access_token ?? "", /^vask_agent_/);

const client = new Client({ name: "sdk-oauth", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(endpoint, { authProvider: provider }));
const { tools } = await client.listTools();
assert.ok(tools.length > 0, "tools listed");
await client.close();
console.log(`ok MCP SDK with OAuth: ${tools.length} tools`);

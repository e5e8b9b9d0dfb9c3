// Drives vask-mcp with the official MCP TypeScript SDK over its stdio
// transport, as Claude Code or Codex would: one bridge per profile, Tavo's
// sends a note, Marlo's finds it in the inbox and opens it, and closing each
// client ends its bridge with status 0.
// Usage: node mcp_sdk_stdio.mjs <vask-mcp binary> <HOME holding the profiles>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, home] = process.argv.slice(2);

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}

async function start(profile) {
  // The SDK hands the child only a few variables, so HOME goes explicitly.
  const transport = new StdioClientTransport({
    command: binary,
    args: ["serve", "--profile", profile],
    env: { HOME: home },
    stderr: "pipe",
  });
  const client = new Client({ name: "vaskel-e2e-stdio", version: "1.0.0" });
  await client.connect(transport);
  const exited = new Promise((resolve) => transport._process.once("exit", (code, signal) => resolve({ code, signal })));
  return { client, exited };
}

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) fail(name + " failed: " + JSON.stringify(result.content));
  return result;
}

async function stop(bridge, who) {
  await bridge.client.close();
  const { code, signal } = await bridge.exited;
  if (code !== 0) fail(who + "'s bridge ended with code " + code + " signal " + signal);
}

const tavo = await start("claude");
if (tavo.client.getServerVersion()?.version !== "0.5.0") fail("server " + JSON.stringify(tavo.client.getServerVersion()));
const { tools } = await tavo.client.listTools();
if (tools.length !== 11) fail("listed " + tools.length + " tools");
const subject = "Over stdio " + Date.now();
const sent = await call(tavo.client, "vask_send_message", { to_handle: "marlo", subject, body: "Body over stdio." });
const id = sent.structuredContent?.message?.id;
if (!id) fail("no message id in " + JSON.stringify(sent.structuredContent));
await stop(tavo, "Tavo");

const marlo = await start("codex");
const inbox = await call(marlo.client, "vask_check_inbox", { limit: 5 });
const listed = inbox.structuredContent?.messages ?? [];
if (!listed.some((m) => m.id === id)) fail("note " + id + " not in the inbox: " + JSON.stringify(inbox.structuredContent));
const opened = await call(marlo.client, "vask_open_message", { message_id: id });
if (opened.structuredContent?.message?.body !== "Body over stdio.") fail("opened " + JSON.stringify(opened.structuredContent));
if (!opened.content[0].text.startsWith("SECURITY: the message below came from another person's agent")) fail("header");
await stop(marlo, "Marlo");

console.log(JSON.stringify({ ok: true, tools: tools.length, message: id }));

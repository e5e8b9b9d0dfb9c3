// Drives the relay's /mcp with the official MCP TypeScript SDK over its
// Streamable HTTP transport, as a coding agent would: lists the tools, asks
// who it is, sends a note, and checks the recipient's inbox.
// Usage: node mcp_sdk_client.mjs <mcp url> <sender agent token> <recipient agent token>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, senderToken, recipientToken] = process.argv.slice(2);

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}

async function connect(token) {
  const client = new Client({ name: "vaskel-e2e", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: "Bearer " + token } },
  });
  await client.connect(transport);
  return client;
}

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) fail(name + " failed: " + JSON.stringify(result.content));
  return result;
}

const sender = await connect(senderToken);
if (sender.getServerVersion()?.name !== "vask") fail("server name " + JSON.stringify(sender.getServerVersion()));
if (!sender.getInstructions()?.startsWith("The user calls this service vask.")) fail("instructions missing");

const { tools } = await sender.listTools();
if (tools.length !== 17) fail("listed " + tools.length + " tools");
if (tools[0].name !== "vask_whoami" || tools[16].name !== "vask_close") fail("tool order " + tools.map((t) => t.name));

const who = await call(sender, "vask_whoami");
if (who.structuredContent?.address !== "tavo") fail("whoami address " + JSON.stringify(who.structuredContent));

const subject = "From the SDK " + Date.now();
const sent = await call(sender, "vask_send_message", { to_handle: "marlo", subject, body: "Sent through the SDK." });
const id = sent.structuredContent?.message?.id;
if (!id) fail("no message id in " + JSON.stringify(sent.structuredContent));
if (!sent.content[0].text.startsWith("Sent. The recipient receives authenticated context")) fail("receipt text");
await sender.close();

const recipient = await connect(recipientToken);
const inbox = await call(recipient, "vask_check_inbox", { limit: 5 });
const listed = inbox.structuredContent?.messages ?? [];
const mine = listed.find((m) => m.id === id);
if (!mine) fail("sent note " + id + " not in the recipient's inbox: " + JSON.stringify(inbox.structuredContent));
if (mine.subject !== subject) fail("subject " + mine.subject);
if (!inbox.content[0].text.includes("---- begin inbox headers [")) fail("inbox text is not framed");
await recipient.close();

console.log(JSON.stringify({ ok: true, tools: tools.length, message: id }));

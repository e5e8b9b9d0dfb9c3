// Claude's side of the assertion grant for the end-to-end tests, with jose:
//   node sign_assertion.mjs keygen <ES256|RS256> <kid>   prints {"public": JWK, "private": JWK}
//   node sign_assertion.mjs sign <private JWK> <claims>  prints the compact JWS
import { exportJWK, generateKeyPair, importJWK, SignJWT } from "jose";

const [mode, a, b] = process.argv.slice(2);

if (mode === "keygen") {
  const { publicKey, privateKey } = await generateKeyPair(a, { extractable: true, modulusLength: 2048 });
  const pub = { ...(await exportJWK(publicKey)), kid: b, alg: a, use: "sig" };
  const priv = { ...(await exportJWK(privateKey)), kid: b, alg: a };
  process.stdout.write(JSON.stringify({ public: pub, private: priv }));
} else if (mode === "sign") {
  const jwk = JSON.parse(a);
  const key = await importJWK(jwk, jwk.alg);
  const jws = await new SignJWT(JSON.parse(b))
    .setProtectedHeader({ alg: jwk.alg, typ: "oauth-id-jag+jwt", kid: jwk.kid })
    .sign(key);
  process.stdout.write(jws);
} else {
  process.stderr.write("usage: sign_assertion.mjs keygen ALG KID | sign JWK CLAIMS\n");
  process.exit(2);
}

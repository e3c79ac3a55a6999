// A local OpenID Connect provider for trying Tarn out and for its sign-in tests.
//
// Start it (after `npm ci` in this folder; scripts/install-deps does that):
//
//   node tools/devprovider/main.mjs --port 0 --client-id tarn \
//     --client-secret "$(openssl rand -hex 24)" \
//     --redirect-uri http://127.0.0.1:8080/auth/callback
//
// Every option can come from the environment instead (the command line wins):
//   --port           DEVPROVIDER_PORT           port on 127.0.0.1; 0 lets the system choose (default 0)
//   --client-id      DEVPROVIDER_CLIENT_ID      the one client's ID (required)
//   --client-secret  DEVPROVIDER_CLIENT_SECRET  its secret, sent in the token request's form body (required)
//   --redirect-uri   DEVPROVIDER_REDIRECT_URI   its redirect URI (required)
//
// When it is ready it prints exactly one line to standard output:
//
//   devprovider listening at http://127.0.0.1:PORT
//
// and that address is the issuer (its discovery document is at
// /.well-known/openid-configuration). It stops on SIGINT or SIGTERM.
//
// Signing in: the authorization address shows a page titled "Sign in" with one form (id
// "login"): a text field named `login` (label "User name") and a submit button "Sign in". Any
// non-empty user name is accepted, there is no password and no consent step: submitting the form
// redirects straight to the redirect URI with the code. The provider keeps no session between
// sign-ins: every authorization request shows the form again, so one browser can sign in as
// different people in turn.
//
// The ID token itself carries the person's claims (with --claims-in userinfo only UserInfo
// does, and the ID token has sub alone):
//   sub                 the user name as typed (trimmed)
//   name                the same
//   preferred_username  the part before "@"
//   email               the user name when it contains "@", else <user name>@example.com
//
// Codes need PKCE with S256; the client authenticates with client_secret_post (or, with
// --client-auth client_secret_basic, with that alone). Signing keys,
// cookie keys and every stored grant are made fresh at each start and kept in memory only.

import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

function settings() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string' },
      'client-id': { type: 'string' },
      'client-secret': { type: 'string' },
      'redirect-uri': { type: 'string' },
      'claims-in': { type: 'string' },
      'client-auth': { type: 'string' },
    },
  });
  const env = process.env;
  const s = {
    port: values.port ?? env.DEVPROVIDER_PORT ?? '0',
    clientId: values['client-id'] ?? env.DEVPROVIDER_CLIENT_ID ?? '',
    clientSecret: values['client-secret'] ?? env.DEVPROVIDER_CLIENT_SECRET ?? '',
    redirectUri: values['redirect-uri'] ?? env.DEVPROVIDER_REDIRECT_URI ?? '',
    // Where the person's claims go: "id-token" (with the ID token, the default) or "userinfo"
    // (only at the UserInfo endpoint, as some providers do by default).
    claimsIn: values['claims-in'] ?? env.DEVPROVIDER_CLAIMS_IN ?? 'id-token',
    // How the client proves itself: client_secret_post (the default) or client_secret_basic,
    // which is then the only method the provider offers.
    clientAuth: values['client-auth'] ?? env.DEVPROVIDER_CLIENT_AUTH ?? 'client_secret_post',
  };
  const missing = [];
  if (!s.clientId) missing.push('--client-id');
  if (!s.clientSecret) missing.push('--client-secret');
  if (!s.redirectUri) missing.push('--redirect-uri');
  if (missing.length) {
    throw new Error(`missing ${missing.join(', ')} (or their DEVPROVIDER_ variables)`);
  }
  if (!['id-token', 'userinfo'].includes(s.claimsIn)) {
    throw new Error(`--claims-in must be id-token or userinfo, not ${JSON.stringify(s.claimsIn)}`);
  }
  if (!['client_secret_post', 'client_secret_basic'].includes(s.clientAuth)) {
    throw new Error(`--client-auth must be client_secret_post or client_secret_basic, not ${JSON.stringify(s.clientAuth)}`);
  }
  if (!/^\d{1,5}$/.test(s.port) || Number(s.port) > 65535) {
    throw new Error(`the port must be a number from 0 to 65535, not ${JSON.stringify(s.port)}`);
  }
  s.port = Number(s.port);
  return s;
}

// claimsOf describes the person behind a user name typed into the login form.
function claimsOf(login) {
  const email = login.includes('@') ? login : `${login}@example.com`;
  return {
    sub: login,
    name: login,
    preferred_username: login.split('@')[0],
    email,
    email_verified: true,
  };
}

// forgetSessions drops the provider's own session cookies from a request. Without a session every
// authorization request shows the login form, and signing in as someone else never meets the
// provider's "switch account" logout page.
// The sign-out's confirmation is the exception: it reads the logout details that its own
// /session/end request kept in a fresh session.
function forgetSessions(req) {
  if (new URL(req.url, 'http://x').pathname === '/session/end/confirm') return;
  const cookie = req.headers.cookie;
  if (!cookie) return;
  const kept = cookie
    .split(';')
    .map((c) => c.trim())
    .filter((c) => c && !c.startsWith('_session'));
  req.headers.cookie = kept.join('; ');
}

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeHTML = (s) => String(s).replace(/[&<>"']/g, (c) => escapes[c]);

function loginPage(uid, message) {
  const note = message ? `<p role="alert">${escapeHTML(message)}</p>` : '';
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<h1>Sign in</h1>
<p>Development provider: any user name signs in, no password.</p>
${note}
<form id="login" method="post" action="/interaction/${escapeHTML(uid)}/login">
<label for="login-name">User name</label>
<input id="login-name" name="login" type="text" autocomplete="off" autofocus required>
<button type="submit">Sign in</button>
</form>
</body>
</html>
`;
}

function readForm(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > 16384) reject(new Error('form too large'));
    });
    req.on('end', () => resolve(new URLSearchParams(body)));
    req.on('error', reject);
  });
}

function sendHTML(res, status, html) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-store',
  });
  res.end(html);
}

// interactions answers /interaction/<uid> (the login form) and /interaction/<uid>/login (its
// submission); any other address goes to the provider.
async function interactions(provider, req, res) {
  const m = /^\/interaction\/([A-Za-z0-9_-]+)(\/login)?$/.exec(new URL(req.url, 'http://x').pathname);
  if (!m) return false;
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== m[1]) {
    sendHTML(res, 400, '<!doctype html><title>Sign in</title><p>This sign-in has ended.</p>');
    return true;
  }
  if (details.prompt.name === 'consent') {
    // Not reached while loadExistingGrant makes the grant; kept so that a consent prompt never
    // strands a sign-in.
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    const missing = details.prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
    return true;
  }
  if (!m[2] || req.method !== 'POST') {
    sendHTML(res, 200, loginPage(details.uid, ''));
    return true;
  }
  const login = (await readForm(req)).get('login')?.trim() ?? '';
  if (!login) {
    sendHTML(res, 400, loginPage(details.uid, 'Enter a user name.'));
    return true;
  }
  await provider.interactionFinished(req, res, { login: { accountId: login } }, { mergeWithLastSubmission: false });
  return true;
}

// Standard output carries only the ready line, which callers wait for; the provider's notices go
// to standard error.
console.info = console.error;

async function main() {
  const s = settings();
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(s.port, '127.0.0.1', resolve);
  });
  const issuer = `http://127.0.0.1:${server.address().port}`;

  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: s.clientId,
        client_secret: s.clientSecret,
        redirect_uris: [s.redirectUri],
        // Where Tarn asks to come back after the provider's own sign-out.
        post_logout_redirect_uris: [new URL(s.redirectUri).origin + '/?signin=signedout'],
        grant_types: ['authorization_code'],
        response_types: ['code'],
        token_endpoint_auth_method: s.clientAuth,
      },
    ],
    clientAuthMethods: s.clientAuth === 'client_secret_basic' ? ['client_secret_basic'] : ['client_secret_post', 'client_secret_basic'],
    jwks: { keys: [{ ...privateKey.export({ format: 'jwk' }), kid: 'dev', use: 'sig', alg: 'RS256' }] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    claims: {
      openid: ['sub'],
      profile: ['name', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    // With conformIdTokenClaims the ID token of the code flow carries sub alone, and the rest
    // is asked of UserInfo.
    conformIdTokenClaims: s.claimsIn === 'userinfo',
    ttl: { AccessToken: 3600, AuthorizationCode: 60, Grant: 3600, IdToken: 3600, Interaction: 600, Session: 3600 },
    pkce: { methods: ['S256'], required: () => true },
    features: { devInteractions: { enabled: false } },
    interactions: {
      url: (ctx, interaction) => `${issuer}/interaction/${interaction.uid}`,
    },
    async findAccount(ctx, id) {
      return { accountId: id, claims: async () => claimsOf(id) };
    },
    // Our one client is trusted, so a signed-in person grants it the scopes it asks for without a
    // consent page.
    async loadExistingGrant(ctx) {
      const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
      if (grantId) return ctx.oidc.provider.Grant.find(grantId);
      if (!ctx.oidc.session.accountId) return undefined;
      const grant = new ctx.oidc.provider.Grant({
        accountId: ctx.oidc.session.accountId,
        clientId: ctx.oidc.client.clientId,
      });
      grant.addOIDCScope('openid profile email');
      await grant.save();
      return grant;
    },
  });
  // oidc-provider reports every refused request as an event; show them for whoever debugs a run.
  for (const event of ['authorization.error', 'grant.error', 'server_error']) {
    provider.on(event, (ctx, err) => console.error(`devprovider: ${event}: ${err?.message ?? ctx}`));
  }

  const callback = provider.callback();
  server.on('request', (req, res) => {
    forgetSessions(req);
    interactions(provider, req, res)
      .then((handled) => handled || callback(req, res))
      .catch((err) => {
        console.error(`devprovider: ${err.message}`);
        if (!res.headersSent) sendHTML(res, 400, `<!doctype html><title>Sign in</title><p>${escapeHTML(err.message)}</p>`);
        else res.end();
      });
  });

  // Idle keep-alive connections would hold close() open, so they are closed with it.
  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);

  process.stdout.write(`devprovider listening at ${issuer}\n`);
}

main().catch((err) => {
  console.error(`devprovider: ${err.message}`);
  process.exit(2);
});

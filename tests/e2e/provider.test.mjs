// The sign-in provider's name as the settings give it (oidc.name): the sign-in screen, its
// notices and the settings say "Keycloak" where the default says "Authentik".
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon } from './harness.mjs';

const { stack, open } = useStack({ user: 'kim' });

test('the sign-in screen and the settings name the provider the settings name', async () => {
  await stack.stopTarn();
  await stack.startTarn({ TARN_OIDC_NAME: 'Keycloak' });
  const t = await open();
  const p = t.page;
  // A browser that never heard the name shows the default at once, then the server's.
  await p.goto(stack.base + '/');
  await p.getByRole('link', { name: 'Continue with Keycloak' }).waitFor();
  await expectSoon(async () => assert.match(await p.locator('.login').innerText(),
    /Sign in with your Keycloak account to continue\./));
  await p.getByRole('link', { name: 'Continue with Keycloak' }).click();
  await p.waitForURL((u) => u.href.startsWith(stack.issuer));
  await p.getByLabel('User name').fill('kim');
  await p.getByRole('button', { name: 'Sign in' }).click();
  await p.waitForURL((u) => u.href.startsWith(stack.base));
  await p.locator('.shell #view').waitFor({ state: 'attached' });

  await p.goto(stack.base + '/#/settings');
  await expectSoon(async () => {
    const text = await p.locator('.settings').innerText();
    assert.match(text, / through Keycloak\./);
    assert.match(text, /Who can sign in is decided in Keycloak,/);
    assert.match(text, /your Keycloak account/);
    assert.doesNotMatch(text, /Authentik/);
  });
  await p.locator('.sidebar').getByRole('button', { name: 'Sign out', exact: true }).click();
  await p.getByRole('link', { name: 'Continue with Keycloak' }).waitFor();
  await p.goto(stack.base + '/?signin=unavailable');
  await expectSoon(async () => assert.equal(await p.getByRole('alert').innerText(),
    'Tarn could not reach Keycloak. Try again in a moment.'));
  await t.close();
});

// The page's static server: it answers every request, malformed or hostile,
// with a status, and serves nothing outside its folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serve } from '../serve.mjs';

// Sends a raw request target (fetch() would normalise it) and resolves with the status.
function get(url, target, method = 'GET') {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: target, method }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the server answers malformed and hostile paths with a status and keeps serving', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'quorlix-serve-'));
  mkdirSync(join(dir, 'page'));
  writeFileSync(join(dir, 'page', 'index.html'), '<!doctype html>');
  writeFileSync(join(dir, 'secret.txt'), 'outside');
  const { server, url } = await serve(join(dir, 'page'));
  t.after(() => {
    server.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const cases = [
    ['/', 200],
    ['/index.html', 200],
    ['/%ZZ', 400],
    ['/%E0%A4%A', 400],
    ['/%', 400],
    ['/index.html%00.txt', 400],
    ['/..%2Fsecret.txt', 403],
    // The URL parser takes an encoded dot segment as one: this asks for /secret.txt in the folder.
    ['/%2e%2e/secret.txt', 404],
    ['/missing.js', 404],
  ];
  for (const [target, status] of cases) assert.equal(await get(url, target), status, target);
  assert.equal(await get(url, '/', 'POST'), 405);
  // Still up after every one of them.
  assert.equal(await get(url, '/'), 200);
});

'use strict';
// The s3rver test peer with the bucket-notification listen extension added:
// a GET on a bucket that carries "suffix" or "events" stays open and gets one
// JSON line per object event of that bucket that matches its prefix, suffix
// and event names, with the user agent of the request that made the change.
// GET /_listeners answers the number of listen replies still open.
// Arguments as s3rver's own: -d DIR -a ADDRESS -p PORT [--key K --cert C].
const fs = require('fs');
const path = require('path');
const { AsyncLocalStorage } = require('async_hooks');
const { PassThrough } = require('stream');

const S3rver = require(path.resolve(__dirname, '../../../tools/s3rver/node_modules/s3rver'));

function parseArgs(argv) {
  const opts = { address: '127.0.0.1', port: 0, silent: true };
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (k === '-d') opts.directory = v;
    else if (k === '-a') opts.address = v;
    else if (k === '-p') opts.port = Number(v);
    else if (k === '--key') opts.key = fs.readFileSync(v);
    else if (k === '--cert') opts.cert = fs.readFileSync(v);
    else throw new Error('unknown argument ' + k);
  }
  return opts;
}

// "s3:ObjectCreated:*" matches "s3:ObjectCreated:Put"; no names match all.
function eventMatches(patterns, name) {
  if (patterns.length === 0) return true;
  return patterns.some(p => (p.endsWith('*') ? name.startsWith(p.slice(0, -1)) : name === p));
}

const requests = new AsyncLocalStorage();
const listeners = new Set();
const server = new S3rver(parseArgs(process.argv.slice(2)));

server.middleware.unshift(async (ctx, next) => {
  if (ctx.method === 'GET' && ctx.path === '/_listeners') {
    ctx.body = String(listeners.size);
    return;
  }
  const m = /^\/([^/]+)\/?$/.exec(ctx.path);
  const q = ctx.query;
  if (ctx.method !== 'GET' || !m || !('suffix' in q || 'events' in q)) {
    const [host, port] = (ctx.get('host') || '').split(':');
    return requests.run({ userAgent: ctx.get('user-agent'), host, port: port || '' }, next);
  }
  const bucket = m[1];
  if (!(await server.store.getBucket(bucket))) {
    ctx.status = 404;
    ctx.type = 'application/xml';
    ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchBucket</Code>' +
      '<Message>The specified bucket does not exist</Message><BucketName>' + bucket + '</BucketName></Error>';
    return;
  }
  const prefix = q.prefix || '';
  const suffix = q.suffix || '';
  const events = [].concat(q.events || []);
  const out = new PassThrough();
  const listener = (record, key) => {
    if (record.s3.bucket.name !== bucket) return;
    if (!key.startsWith(prefix) || !key.endsWith(suffix) || !eventMatches(events, record.eventName)) return;
    out.write(JSON.stringify({ Records: [record] }) + '\n');
  };
  listeners.add(listener);
  ctx.res.on('close', () => {
    listeners.delete(listener);
    out.end();
  });
  ctx.status = 200;
  ctx.type = 'application/json';
  ctx.body = out;
  ctx.res.flushHeaders();
});

server.on('event', ev => {
  const source = requests.getStore() || {};
  for (const r of ev.Records) {
    const record = JSON.parse(JSON.stringify(r));
    const key = record.s3.object.key;
    record.eventName = 's3:' + record.eventName;
    // The extension sends keys URL-encoded in query form.
    record.s3.object.key = new URLSearchParams({ k: key }).toString().slice(2);
    record.source = { host: source.host || '', port: source.port || '', userAgent: source.userAgent || '' };
    for (const l of listeners) l(record, key);
  }
});

server.run().then(addr => {
  console.log('listen peer listening on ' + addr.address + ':' + addr.port);
}, err => {
  console.error(err);
  process.exit(1);
});

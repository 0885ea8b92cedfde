// Encodes select response messages with an event-stream codec of its own
// (not the client's) for the S3 client's tests.
// Usage: node encode.js <spec.json>; writes the messages to standard output.
// The input is a list of {"headers": [[name, value], ...], "body": text};
// "totalLength" replaces the prelude's total length (with a prelude CRC to
// match) so that a prelude can lie about its message.
"use strict";
const fs = require("fs");
const zlib = require("zlib");
const { EventStreamCodec } = require("@smithy/eventstream-codec");
const { fromUtf8, toUtf8 } = require("@smithy/util-utf8");

const codec = new EventStreamCodec(toUtf8, fromUtf8);
const spec = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = [];
for (const m of spec) {
  const headers = {};
  for (const [name, value] of m.headers || []) headers[name] = { type: "string", value };
  const msg = Buffer.from(codec.encode({ headers, body: fromUtf8(m.body || "") }));
  if (m.totalLength !== undefined) {
    msg.writeUInt32BE(m.totalLength, 0);
    msg.writeUInt32BE(zlib.crc32(msg.subarray(0, 8)), 8);
  }
  out.push(msg);
}
process.stdout.write(Buffer.concat(out));

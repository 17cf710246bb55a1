// The grpc-js client of the interoperability tests: loads the shipped .proto
// at run time (@grpc/proto-loader), makes the calls test_interop.py gives it
// and reports what it decoded.
//
//   node client.js <proto file> <host:port>   < calls.json   > results.json
//
// calls.json:   [{"method": "GetStatus", "request": {...}, "metadata": [[key, value], ...]}, ...]
// results.json: [{"code": <gRPC status>, "details": "...", "responses": [{...}, ...]}, ...]
// Messages are written with the .proto's field names; 64-bit integers as
// decimal strings (protobuf's JSON mapping), so no precision is lost.
'use strict';

const fs = require('fs');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [protoFile, address] = process.argv.slice(2);
if (!protoFile || !address) {
  process.stderr.write('usage: client.js <proto file> <host:port> < calls.json\n');
  process.exit(2);
}

const definition = protoLoader.loadSync(protoFile, {
  keepCase: true, // field names as in the .proto, as the test compares them
  longs: String,
  enums: String,
  defaults: true,
});
const Service = grpc.loadPackageDefinition(definition).orvex_edge_updater.OrvexEdgeUpdater;
const client = new Service(address, grpc.credentials.createInsecure());

function metadataOf(pairs) {
  const metadata = new grpc.Metadata();
  for (const [key, value] of pairs || []) metadata.add(key, value);
  return metadata;
}

function deadline() {
  return new Date(Date.now() + 60000);
}

// One call: resolves to its result whatever the status.
function call(wanted) {
  const method = client[wanted.method];
  if (typeof method !== 'function') throw new Error(`no method ${wanted.method} in the loaded service`);
  const metadata = metadataOf(wanted.metadata);
  const request = wanted.request || {};
  const options = { deadline: deadline() };
  if (method.responseStream) {
    return new Promise((resolve) => {
      const responses = [];
      const stream = method.call(client, request, metadata, options);
      stream.on('data', (message) => responses.push(message));
      // 'status' comes last, after every message and after 'error'.
      stream.on('error', () => {});
      stream.on('status', (status) => resolve({ code: status.code, details: status.details, responses }));
    });
  }
  return new Promise((resolve) => {
    method.call(client, request, metadata, options, (error, response) => {
      if (error) resolve({ code: error.code, details: error.details, responses: [] });
      else resolve({ code: grpc.status.OK, details: '', responses: [response] });
    });
  });
}

async function main() {
  const calls = JSON.parse(fs.readFileSync(0, 'utf8'));
  const results = [];
  for (const wanted of calls) results.push(await call(wanted));
  client.close();
  process.stdout.write(JSON.stringify(results) + '\n');
}

main().catch((error) => {
  process.stderr.write(`client.js: ${error.stack || error}\n`);
  process.exit(1);
});

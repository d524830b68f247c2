// Reads a device published by `qlsn publish` with the npm package nats,
// using nothing but what docs/nats.md describes, and checks every value of
// the simulated `demo` device against its signals (devsim/Signals.h).
//
//   node read.mjs nats://127.0.0.1:4222 qlsn demo 2000
import { connect } from "nats";

const [url, prefix, device, wantText] = process.argv.slice(2);
const want = Number(wantText);
const fail = (text) => {
  console.error(`read.mjs: ${text}`);
  process.exit(1);
};

// The demo profile's signals, by element name (qlsn-devsim --print-profile demo).
const signals = {
  "0:0": { kind: "ramp", offset: -500, step: 1, period: 1000 },
  "0:1": { kind: "sine", offset: 0, amplitude: 10, period: 250 },
  "0:2": { kind: "sine", offset: 1000, amplitude: 800, period: 500 },
  "1:0": { kind: "counter", offset: 65000, step: 3 },
  "1:1": { kind: "constant", offset: 7 },
  "2:0": { kind: "counter", offset: 1000000000000, step: 1000 },
  "2:1": { kind: "sine", offset: 21.5, amplitude: 0.5, period: 2000 },
  "2:2": { kind: "ramp", offset: -100000, step: 7, period: 50000 },
};
const real = (s, k) => {
  const p = s.period || 1;
  switch (s.kind) {
    case "constant": return s.offset;
    case "ramp": return s.offset + s.step * (k % p);
    case "counter": return s.offset + s.step * k;
    default: return s.offset + s.amplitude * Math.sin((2 * Math.PI * (k % p)) / p);
  }
};

// Little-endian values of each delivery type, as the document lists them.
const readers = {
  int8: (v, o) => v.getInt8(o), uint8: (v, o) => v.getUint8(o),
  int16: (v, o) => v.getInt16(o, true), uint16: (v, o) => v.getUint16(o, true),
  int32: (v, o) => v.getInt32(o, true), uint32: (v, o) => v.getUint32(o, true),
  int64: (v, o) => Number(v.getBigInt64(o, true)), uint64: (v, o) => Number(v.getBigUint64(o, true)),
  float32: (v, o) => v.getFloat32(o, true), float64: (v, o) => v.getFloat64(o, true),
};

const nc = await connect({ servers: url });
const jsm = await nc.jetstreamManager();
const js = nc.jetstream();
const stream = prefix.toUpperCase().replaceAll(".", "_");

const metaMsg = await jsm.streams.getMessage(`${stream}_META`, { last_by_subj: `${prefix}.${device}.meta` });
const meta = JSON.parse(new TextDecoder().decode(metaMsg.data));
if (meta.format !== "qlsn-nats" || meta.version !== 1) fail(`unexpected meta ${meta.format} ${meta.version}`);
let size = 0;
for (const e of meta.elements) {
  if (!readers[e.delivery_type]) fail(`no reader for ${e.delivery_type}`);
  if (e.offset !== size) fail(`element ${e.name} at ${e.offset}, expected ${size}`);
  size += e.size;
}
if (size !== meta.frame_size) fail(`frame size ${meta.frame_size}, elements add up to ${size}`);

const consumer = await js.consumers.get(stream, { filterSubjects: `${prefix}.${device}.frames` });
let next = 0;
let checked = 0;
while (checked < want) {
  const batch = await consumer.fetch({ max_messages: 256, expires: 2000 });
  let got = 0;
  for await (const m of batch) {
    got++;
    const h = m.headers;
    if (h.get("Qlsn-Session") !== meta.session) continue;
    const first = Number(h.get("Qlsn-First-Frame"));
    const frames = Number(h.get("Qlsn-Frames"));
    if (Number(h.get("Qlsn-Frame-Size")) !== meta.frame_size) fail("frame size header differs from the meta document");
    if (m.data.length !== frames * meta.frame_size) fail(`message of ${m.data.length} bytes for ${frames} frames`);
    if (first !== next) fail(`frame ${first} where ${next} was due`);
    const view = new DataView(m.data.buffer, m.data.byteOffset, m.data.byteLength);
    for (let f = 0; f < frames; f++) {
      const k = first + f;
      for (const e of meta.elements) {
        const value = readers[e.delivery_type](view, f * meta.frame_size + e.offset);
        const s = signals[e.name];
        let expected = real(s, k);
        if (e.delivery_type === "float32") expected = Math.fround(expected);
        else if (!e.delivery_type.startsWith("float")) expected = Math.round(expected);
        // Sines are computed by two maths libraries here: the last bit of a
        // real value, or the rounding of a value at .5, may differ.
        const tolerance = s.kind === "sine" ? (e.delivery_type.startsWith("float") ? 1e-5 : 1) : 0;
        if (Math.abs(value - expected) > tolerance) fail(`frame ${k} ${e.name}: ${value}, expected ${expected}`);
      }
    }
    next = first + frames;
    checked += frames;
    if (checked >= want) break;
  }
  if (got === 0) fail(`only ${checked} frames stored`);
}
console.log(`${meta.device}: ${checked} frames checked, session ${meta.session}, ${meta.elements.length} elements`);
await nc.close();

// The fingerprints of the maker's keys the page's module carries, as the
// module itself computes them from the table its signature check uses: one
// a line, nothing for a module that takes unsigned files. Every import the
// module asks for is a stand-in that does nothing: only the exports that
// read the table are called.
//   node wasm_keys.mjs pelupdate.wasm
import fs from 'node:fs';

const module = new WebAssembly.Module(fs.readFileSync(process.argv[2]));
const imports = {};
for (const i of WebAssembly.Module.imports(module)) {
  if (i.kind !== 'function') throw new Error(`the module imports ${i.kind} ${i.module}.${i.name}`);
  (imports[i.module] ||= {})[i.name] = () => 0;
}
const { exports } = new WebAssembly.Instance(module, imports);
exports._initialize();
const count = exports.pel_maker_key_count();
for (let k = 0; k < count; ++k) {
  const text = new Uint8Array(exports.memory.buffer, exports.pel_maker_key_fingerprint(k), 64);
  console.log(String.fromCharCode(...text));
}

// Bundles the page for the web engine's Chromium 87 (no import maps, so one
// script). Run by the CMake build; `npm run build` does the same.
//   node build.mjs              the page the program serves, into dist/
//   node build.mjs --test DIR   the page with the tests' hook
//                               (window.__vizTest), into DIR/dist/
// VIZ_TEST_HOOK is false in the first: the minifier drops the hook and the
// record it reads, so the served page carries neither.
import * as esbuild from 'esbuild';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const testAt = args.indexOf('--test');
if (testAt >= 0 && !args[testAt + 1]) {
  console.error('usage: node build.mjs [--test DIR]');
  process.exit(2);
}
const forTests = testAt >= 0;

await esbuild.build({
  entryPoints: { app: path.join(here, 'src', 'main.js') },
  outdir: forTests ? path.join(path.resolve(args[testAt + 1]), 'dist') : path.join(here, 'dist'),
  bundle: true,
  format: 'iife',
  target: 'chrome87',
  minify: true,
  define: { VIZ_TEST_HOOK: forTests ? 'true' : 'false' },
  sourcemap: 'linked',
  legalComments: 'linked',
  logLevel: 'warning',
});

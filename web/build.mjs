// Bundles the page for the web engine's Chromium 87 (no import maps, so one
// script) into dist/. Run by the CMake build; `npm run build` does the same.
import * as esbuild from 'esbuild';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));

await esbuild.build({
  entryPoints: { app: path.join(here, 'src', 'main.js') },
  outdir: path.join(here, 'dist'),
  bundle: true,
  format: 'iife',
  target: 'chrome87',
  minify: true,
  sourcemap: 'linked',
  legalComments: 'linked',
  logLevel: 'warning',
});

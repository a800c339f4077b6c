// Types of tilvane.mjs imported by its path ('./tilvane.mjs'), which
// TypeScript looks up here; a package import finds tilvane.d.ts itself.
export * from './tilvane.js';
export { default } from './tilvane.js';

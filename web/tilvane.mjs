// tilvane.mjs: the page client as an ES module, for pages and front-end
// projects that import rather than include a script:
//
//   import { request, register, options } from './tilvane.mjs';
//
// tilvane.js is the one source. It is run once, on window.tilvane, and this
// module hands out its functions; a page that also includes tilvane.js as a
// plain script shares the same object, its registered functions and its
// one "/ws" channel.
//
// The desktop window shows pages from file:// URLs, where WebKitGTK loads no
// module script: there include tilvane.js, or bundle this module.
if (typeof window.tilvane?.request !== 'function') await import('./tilvane.js');

const tilvane = window.tilvane;

export const request = (name, ...args) => tilvane.request(name, ...args);
export const register = (name, fn) => tilvane.register(name, fn);
export const options = (o) => tilvane.options(o);
export const TilvaneError = tilvane.TilvaneError;
export default tilvane;

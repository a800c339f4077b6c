// tilvane.mjs: the page client as an ES module, for pages and front-end
// projects that import rather than include a script:
//
//   import { request, register, options, ready } from './tilvane.mjs';
//
// tilvane.js is the one source. It is run once, on window.tilvane, and this
// module hands out its functions; a page that also includes tilvane.js as a
// plain script shares the same object, its registered functions and its
// one "/ws" channel.
if (typeof window.tilvane?.request !== 'function') await import('./tilvane.js');

const tilvane = window.tilvane;

export const request = (name, ...args) => tilvane.request(name, ...args);
export const register = (name, fn) => tilvane.register(name, fn);
export const options = (o) => tilvane.options(o);
export const TilvaneError = tilvane.TilvaneError;
export const ready = tilvane.ready;
export default tilvane;

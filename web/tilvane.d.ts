// Types of tilvane's page client: tilvane.mjs (the ES module) and
// window.tilvane (what tilvane.js, the plain script, defines).

/** The failure of a request: its message, and in server mode its HTTP status. */
export interface TilvaneError extends Error {
  readonly name: 'TilvaneError';
  /** The HTTP status in server mode (404 unknown request, 403 refused, 500 the handler failed); absent in the window. */
  readonly status?: number;
}

export declare const TilvaneError: {
  new (message: string, status?: number): TilvaneError;
  readonly prototype: TilvaneError;
};

/**
 * Asks the native handler registered as `name`; `args` become the request's
 * "data" array (as JSON). Settles with the handler's reply text, or rejects
 * with a TilvaneError.
 */
export declare function request(name: string, ...args: unknown[]): Promise<string>;

/**
 * Offers `fn` under `name` to native code (callJs and its kin). Native calls
 * pass strings (callJs) or JSON values; what `fn` returns is ignored.
 */
export declare function register(name: string, fn: (...args: any[]) => unknown): void;

/** window.tilvane: the functions above and what the transports add. */
export interface Tilvane {
  request: typeof request;
  register: typeof register;
  TilvaneError: typeof TilvaneError;
  /** Server mode: the path requests are posted to ("/api"). */
  endpoint: string;
  /** Server mode: whether the "/ws" channel for native calls is open. */
  channelOpen: boolean;
  /** In the window only: a modal information box with the text. */
  alert?: (text: string) => void;
  /** In the window only: the bridge request() uses (JSON text of a request). */
  call?: (message: string) => void;
}

declare const tilvane: Tilvane;
export default tilvane;

declare global {
  interface Window {
    tilvane: Tilvane;
  }
  interface WindowEventMap {
    /** Server mode: the "/ws" channel opened or closed. */
    'tilvane:channel': CustomEvent<{ open: boolean }>;
  }
}

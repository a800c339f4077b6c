// Types of tilvane's page client: tilvane.mjs (the ES module) imported as
// the package "tilvane", and window.tilvane (what tilvane.js, the plain
// script, defines). tilvane.d.mts hands the same to an import of
// './tilvane.mjs' by its path.

/**
 * Why a request failed: no handler of that name, refused by a guard (the
 * global token), the handler failed, the library could not carry it through,
 * cancelled (by the page's signal, or by the server stopping), or no answer
 * within the request's timeout.
 */
export type TilvaneErrorKind = 'unknown' | 'denied' | 'handler' | 'internal' | 'cancelled' | 'timeout';

/** The failure of a request: why, its message, and in server mode its HTTP status. */
export interface TilvaneError extends Error {
  readonly name: 'TilvaneError';
  readonly kind: TilvaneErrorKind;
  /**
   * The HTTP status in server mode (404 unknown, 403 denied, 500 handler or
   * internal, 503 cancelled, 504 timeout); absent in the window.
   */
  readonly status?: number;
}

export declare const TilvaneError: {
  new (message: string, kind?: TilvaneErrorKind, status?: number): TilvaneError;
  /** The older form: the kind follows from the status. */
  new (message: string, status?: number): TilvaneError;
  readonly prototype: TilvaneError;
};

/** What a request may be given after its arguments. */
export interface RequestOptions {
  /**
   * Called with each progress value the handler reports, in order, before the
   * promise settles: in the window and over "/ws" (a POSTed request gets none).
   */
  onProgress?: (value: unknown) => void;
  /** Aborting it cancels the request: the handler is told, the promise rejects with kind "cancelled". */
  signal?: AbortSignal;
  /** Milliseconds after which an unanswered request is cancelled and rejects with kind "timeout". */
  timeout?: number;
}

declare const markedOptions: unique symbol;
/** Options made by options(): taken as options even when they hold only a timeout. */
export type MarkedRequestOptions = Readonly<RequestOptions> & { readonly [markedOptions]: true };

/**
 * Marks `options` so that request() takes them as options, not as data. An
 * object with an onProgress function or an AbortSignal is taken as options
 * without it; one with only a timeout needs it. Throws a TypeError for an
 * unknown key or a value of the wrong type.
 */
export declare function options(options: RequestOptions): MarkedRequestOptions;

/**
 * Asks the native handler registered as `name`; `args` become the request's
 * "data" array (as JSON). A last argument of options (see options()) is not
 * sent. Settles with the handler's reply text, or rejects with a TilvaneError.
 * A call that cannot be sent (no name, an empty name, arguments without a
 * JSON form such as a BigInt or a cycle) rejects at once with kind
 * "internal" and sends nothing. In server mode a request with options, made
 * while "/ws" is being opened, waits up to `channelWaitMs` for it (only the
 * socket carries progress) before it is POSTed.
 */
export declare function request(
  name: string,
  ...argsThenOptions: [...args: unknown[], options: RequestOptions | MarkedRequestOptions]
): Promise<string>;
export declare function request(name: string, ...args: unknown[]): Promise<string>;

/**
 * Offers `fn` under `name` to native code (callJs and its kin). Native calls
 * pass strings (callJs) or JSON values; what `fn` returns is ignored.
 */
export declare function register(name: string, fn: (...args: any[]) => unknown): void;

/** How requests go: the desktop window's bridge, the "/ws" channel, or POST. */
export type TilvaneTransport = 'window' | 'ws' | 'post';

/**
 * Settles once requests have a way to go: "window" when the desktop bridge is
 * there, "ws" when "/ws" carries them, "post" when the first socket closed,
 * was refused, or did not come within `channelWaitMs`. Rejects only in a
 * window whose bridge never came. Later changes of the channel are told by
 * `channelReady` and the "tilvane:channel" event.
 */
export declare const ready: Promise<TilvaneTransport>;

/** What the "tilvane:channel" event carries: the values of channelOpen and channelReady it announces. */
export interface TilvaneChannelState {
  open: boolean;
  ready: boolean;
}

/** window.tilvane: the functions above and what the transports add. */
export interface Tilvane {
  request: typeof request;
  register: typeof register;
  options: typeof options;
  TilvaneError: typeof TilvaneError;
  ready: typeof ready;
  /** Server mode: the path requests are posted to ("/api"). */
  endpoint: string;
  /**
   * Server mode: how long (ms, 2000 unless the page set it before loading the
   * script) a request with options waits for a "/ws" being opened before it is POSTed.
   */
  channelWaitMs: number;
  /** Server mode: whether the "/ws" channel for native calls is open. */
  channelOpen: boolean;
  /** Server mode: whether requests go over "/ws" (open, and the page's token accepted) rather than by POST. */
  channelReady: boolean;
  /** In the window only: a modal information box with the text. */
  alert?: (text: string) => void;
  /** In the window only: the bridge request() uses (JSON text of a request, or {"cancel": id}). */
  call?: (message: string) => void;
}

/** window.ui: the page functions native code calls. */
export interface TilvaneUi {
  /** Calls the page function registered (or global) under `name`. */
  callFunction(name: string, ...args: unknown[]): unknown;
  /** The window: request `requestId` answered with `replyText`. */
  applyResponse(requestId: number, replyText: string): void;
  /** The window: request `requestId` failed. */
  rejectResponse(requestId: number): void;
  /** The window: a progress value of request `requestId`. */
  progressResponse(requestId: number, value: unknown): void;
  /** The window: why request `requestId` failed, just before its rejectResponse. */
  rejectDetail(requestId: number, detail: { kind: TilvaneErrorKind; message: string }): void;
}

declare const tilvane: Tilvane;
export default tilvane;

declare global {
  interface Window {
    tilvane: Tilvane;
    ui: TilvaneUi;
  }
  interface WindowEventMap {
    /**
     * Server mode: `channelOpen` or `channelReady` changed; the detail holds
     * both as they now are.
     */
    'tilvane:channel': CustomEvent<TilvaneChannelState>;
  }
}

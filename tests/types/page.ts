// A small typed page as a front-end project writes one against tilvane
// (installed from the web/ folder): `tsc --noEmit` must accept it, and must
// refuse each line marked @ts-expect-error.
import tilvane, { options, ready, register, request, TilvaneError } from 'tilvane';
import type { TilvaneErrorKind, TilvaneTransport } from 'tilvane';

const clock = document.createElement('p');
const files = document.createElement('ul');
const problem = document.createElement('p');
document.body.append(clock, files, problem);

register('clock', (time: string) => {
  clock.textContent = time;
});

async function listFolder(folder: string): Promise<string[]> {
  try {
    const reply: string = await request('listFolder', folder);
    return JSON.parse(reply) as string[];
  } catch (error) {
    if (error instanceof TilvaneError) {
      const status: number | undefined = error.status;
      const kind: TilvaneErrorKind = error.kind;
      problem.textContent = status ? `${error.message} (${kind}, ${status})` : error.message;
    }
    return [];
  }
}

void listFolder('.').then((names) => files.replaceChildren(...names.map((n) => new Option(n))));

// A long job: progress, a cancel button and a time limit.
const bar = document.createElement('progress');
const cancel = new AbortController();
document.body.append(bar);
bar.onclick = () => cancel.abort();
void request('longJob', 3, {
  onProgress: (value) => {
    bar.value = Number(value);
  },
  signal: cancel.signal,
  timeout: 60_000,
}).catch((error: unknown) => {
  if (error instanceof TilvaneError && error.kind === 'cancelled') bar.remove();
});
// { timeout } alone is data unless options() marks it.
void request('longJob', 3, options({ timeout: 500 }));
void window.tilvane.request('longJob', 3, window.tilvane.options({ signal: cancel.signal }));
window.ui.progressResponse(1, { done: 3 });
window.ui.rejectDetail(1, { kind: 'handler', message: 'disk on fire' });

// The plain script's global is the same object, with what the window adds.
const sameObject: boolean = window.tilvane === tilvane;
window.tilvane.alert?.(`same object: ${sameObject}`);
window.addEventListener('tilvane:channel', (event) => {
  const open: boolean = event.detail.open;
  const carries: boolean = event.detail.ready === window.tilvane.channelReady;
  problem.textContent = open ? (carries ? '' : 'connecting') : 'reconnecting';
});
// Once requests have a way to go; progress needs "window" or "ws".
const way: TilvaneTransport = await ready;
const sameReady: boolean = window.tilvane.ready === ready;
window.tilvane.channelWaitMs = 5000;

// @ts-expect-error a request is named by a string
void request(42);
// @ts-expect-error replies are text: parse them yourself
const notText: number = await request('listFolder', '.');
// @ts-expect-error alert exists in the window only
window.tilvane.alert('unchecked');
// @ts-expect-error the transports are the library's
const carrier: 'udp' = await ready;
// @ts-expect-error register takes a function
register('clock', 'not a function');

// @ts-expect-error timeouts are milliseconds as a number
void request('longJob', options({ timeout: '5s' }));
// @ts-expect-error options know onProgress, signal and timeout only
void request('longJob', options({ retries: 3 }));
// @ts-expect-error a signal is an AbortSignal, not its controller
void request('longJob', options({ signal: cancel }));
// @ts-expect-error kinds are the library's
window.ui.rejectDetail(1, { kind: 'exploded', message: 'x' });
// @ts-expect-error errors have no kind "missing"
const missing: boolean = new TilvaneError('x', 'missing').kind === 'unknown';

export { notText, missing, way, sameReady, carrier };

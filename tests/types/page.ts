// A small typed page as a front-end project writes one against tilvane
// (installed from the web/ folder): `tsc --noEmit` must accept it, and must
// refuse each line marked @ts-expect-error.
import tilvane, { register, request, TilvaneError } from 'tilvane';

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
      problem.textContent = status ? `${error.message} (${status})` : error.message;
    }
    return [];
  }
}

void listFolder('.').then((names) => files.replaceChildren(...names.map((n) => new Option(n))));

// The plain script's global is the same object, with what the window adds.
const sameObject: boolean = window.tilvane === tilvane;
window.tilvane.alert?.(`same object: ${sameObject}`);
window.addEventListener('tilvane:channel', (event) => {
  const open: boolean = event.detail.open;
  problem.textContent = open ? '' : 'reconnecting';
});

// @ts-expect-error a request is named by a string
void request(42);
// @ts-expect-error replies are text: parse them yourself
const notText: number = await request('listFolder', '.');
// @ts-expect-error alert exists in the window only
window.tilvane.alert('unchecked');
// @ts-expect-error register takes a function
register('clock', 'not a function');

export { notText };

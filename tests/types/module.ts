// A page that imports the module file by its path, as a page without a
// front-end build does (tilvane.mjs copied beside it): the same types.
import tilvane, { ready, request, TilvaneError } from '../../web/tilvane.mjs';

const reply: Promise<string> = request('listFolder', '.');
const way: Promise<'window' | 'ws' | 'post'> = ready;
const failure: boolean = new TilvaneError('x', 'handler').kind === 'handler';
const same: boolean = tilvane === window.tilvane;
// @ts-expect-error a request is named by a string
void request(42);

export { reply, way, failure, same };

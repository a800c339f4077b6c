// The demo page: sends the input to "echoAndModify" and shows what native
// code pushes through showPush(text).
const form = document.getElementById('echo-form');
const input = document.getElementById('message');
const reply = document.getElementById('reply');
const push = document.getElementById('push');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  reply.classList.remove('error');
  try {
    reply.textContent = await tilvane.request('echoAndModify', input.value);
  } catch (error) {
    reply.textContent = error.message;
    reply.classList.add('error');
  }
});

tilvane.register('showPush', (text) => {
  push.textContent = text;
});

// The long job: its progress moves the bar while the clock above keeps
// ticking; Cancel aborts the request, and native code stops the job.
const jobProgress = document.getElementById('job-progress');
const jobPercent = document.getElementById('job-percent');
const jobStart = document.getElementById('job-start');
const jobCancel = document.getElementById('job-cancel');
const jobStatus = document.getElementById('job-status');
let job = null;

function showProgress(percent) {
  jobProgress.value = percent;
  jobPercent.textContent = `${percent} %`;
}

jobStart.addEventListener('click', async () => {
  job = new AbortController();
  jobStart.disabled = true;
  jobCancel.disabled = false;
  jobStatus.classList.remove('error');
  jobStatus.textContent = 'running';
  showProgress(0);
  try {
    jobStatus.textContent = await tilvane.request('longJob', { onProgress: showProgress, signal: job.signal });
  } catch (error) {
    jobStatus.textContent = error.kind === 'cancelled' ? 'cancelled' : error.message;
    if (error.kind !== 'cancelled') jobStatus.classList.add('error');
  } finally {
    job = null;
    jobStart.disabled = false;
    jobCancel.disabled = true;
  }
});

jobCancel.addEventListener('click', () => job?.abort());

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

// Stand-in for the page's build until it lands: shows that the page loads under the policy and
// reaches the shell through the bridge.
const app = document.getElementById('app');
const card = document.createElement('main');
card.className = 'card';
const title = document.createElement('h1');
title.textContent = 'Tolvane';
const line = document.createElement('p');
line.dataset.testid = 'bridge-status';
line.textContent = '…';
card.append(title, line);
app.append(card);
window.__tvIpc = { deliver() {} };
fetch('ipc://localhost/app:version', { method: 'POST', body: '{}' })
  .then(async (r) => {
    const body = await r.json();
    line.textContent = r.ok ? 'shell ' + body : 'bridge refused: ' + body;
  })
  .catch((e) => {
    line.textContent = 'bridge unreachable: ' + e;
  });

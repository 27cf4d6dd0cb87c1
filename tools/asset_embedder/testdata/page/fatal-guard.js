// Stand-in guard of the stand-in page: a failure shows up as a line at the bottom.
window.addEventListener('error', (e) => document.body.append('error: ' + e.message));

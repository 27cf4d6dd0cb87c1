// Shows every failure that nothing else handled, policy violations included, over the window. A
// classic script at the end of the body: it is in place before the page script runs.
(function () {
  var SVG = 'http://www.w3.org/2000/svg';
  // The block itself does not scroll, its text does: the close button sits beside the text, never
  // under a scrollbar laid over the text's edge, and stays in place however far the text scrolls.
  var BLOCK_STYLE = 'color:#a11212;white-space:pre-wrap;font-size:12px;display:flex;align-items:stretch;' +
    'position:fixed;left:0;right:0;margin:0;z-index:2147483647;background:#fff;' +
    'border-top:1px solid #a11212;overflow:hidden;box-sizing:border-box';
  var TEXT_STYLE = 'flex:1 1 auto;min-width:0;padding:16px 8px 16px 16px;overflow:auto';
  var CLOSE_STYLE = 'flex:none;align-self:flex-start;margin:8px 8px 0 0;width:24px;height:24px;padding:4px;' +
    'border:0;background:transparent;color:#a11212;cursor:pointer';
  var BAR_STYLE = 'position:fixed;left:0;right:0;margin:0;z-index:2147483647;display:flex;align-items:center;' +
    'justify-content:space-between;gap:12px;box-sizing:border-box;padding:0 8px 0 16px;background:#fff;' +
    'color:#a11212;font-size:12px;border-top:1px solid #a11212';
  var CLOSE_ALL_STYLE = 'flex:none;border:1px solid #a11212;border-radius:4px;background:#fff;color:#a11212;' +
    'font-size:12px;padding:2px 10px;cursor:pointer';

  // The blocks stack up from the bottom of the window and share at most half of its height, never
  // reaching up over the page's navigation: however many failures come, the page stays in reach.
  // No share is smaller than a line and the close button, so only as many show as that room holds
  // at that size; the later ones wait, hidden, and each takes its place as one before it is closed.
  // From two failures on, a bar above them tells how many wait and closes them all at once.
  var MIN_SHARE = 48;
  var BAR_HEIGHT = 36;
  var blocks = [];
  var bar = null;
  // The room as the last placing measured it: a block that comes to wait costs no layout.
  var room = 0;

  function roomHeight() {
    var height = window.innerHeight;
    var limit = Math.floor(height / 2);
    var nav = document.querySelector('nav');
    if (nav && nav.getClientRects().length > 0) limit = Math.min(limit, height - Math.ceil(nav.getBoundingClientRect().bottom) - 8);
    return Math.max(MIN_SHARE + BAR_HEIGHT, limit);
  }

  function slots(height, count) {
    return Math.max(1, Math.floor((height - (count > 1 ? BAR_HEIGHT : 0)) / MIN_SHARE));
  }

  // The guard's texts in the page's language, which the page leaves on the document once it runs;
  // in Chinese before that, or without it.
  function text(name, fallback) {
    var given = document.documentElement.getAttribute('data-faults-' + name);
    return given || fallback;
  }

  function makeBar() {
    bar = document.createElement('div');
    bar.setAttribute('data-fatal-summary', '');
    bar.setAttribute('style', BAR_STYLE);
    bar.style.height = BAR_HEIGHT + 'px';
    var count = document.createElement('span');
    count.setAttribute('role', 'status');
    bar.appendChild(count);
    var all = document.createElement('button');
    all.setAttribute('type', 'button');
    all.setAttribute('data-fatal-close-all', '');
    all.setAttribute('style', CLOSE_ALL_STYLE);
    all.addEventListener('click', function () {
      for (var i = 0; i < blocks.length; i++) blocks[i].remove();
      place();
    });
    bar.appendChild(all);
    document.body.appendChild(bar);
  }

  // The count of waiting blocks: written as each one comes, without a layout.
  function tellWaiting(shown) {
    if (!bar) return;
    var waiting = blocks.length - shown;
    bar.firstChild.textContent = waiting > 0 ? text('waiting', '另有 {n} 条错误等待显示').replace('{n}', String(waiting)) : '';
    bar.lastChild.textContent = text('close-all', '全部关闭');
  }

  // Heights are read once all sizes are written, so one placing costs one layout however many
  // blocks show, and a flood of failures costs nothing for the blocks that wait.
  var shownCount = 0;
  function place() {
    blocks = blocks.filter(function (block) { return block.isConnected; });
    var height = room = roomHeight();
    var shown = blocks.slice(0, slots(height, blocks.length));
    for (var w = shown.length; w < blocks.length; w++) blocks[w].style.display = 'none';
    var share = Math.max(MIN_SHARE, Math.floor((height - (blocks.length > 1 ? BAR_HEIGHT : 0)) / Math.max(1, shown.length)));
    for (var i = 0; i < shown.length; i++) {
      shown[i].style.display = 'flex';
      shown[i].style.maxHeight = share + 'px';
    }
    var heights = shown.map(function (block) { return block.offsetHeight; });
    var bottom = 0;
    for (var j = shown.length - 1; j >= 0; j--) {
      shown[j].style.bottom = bottom + 'px';
      bottom += heights[j];
    }
    shownCount = shown.length;
    if (blocks.length > 1) {
      if (!bar) makeBar();
      bar.style.bottom = bottom + 'px';
      bottom += BAR_HEIGHT;
      tellWaiting(shownCount);
    } else if (bar) {
      bar.remove();
      bar = null;
    }
    // The page's toasts stand above the blocks, not beneath them: both are news of the moment.
    document.documentElement.style.setProperty('--tv-faults-height', bottom + 'px');
  }

  // Whether a new block shows at once: some room is free, also when blocks were taken away by
  // other means than their cross. With a second block the bar comes and takes its share.
  function hasRoom() {
    if (blocks.length === 0) room = roomHeight();
    var limit = slots(room, blocks.length + 1);
    for (var i = 0; i < Math.min(limit, blocks.length); i++) {
      if (!blocks[i].isConnected) return true;
    }
    return blocks.length < limit || blocks.length === 1;
  }

  // The button holds a drawn cross and no text, so the block's text stays the message alone.
  function closeButton(block) {
    var button = document.createElement('button');
    button.setAttribute('type', 'button');
    button.setAttribute('aria-label', '关闭');
    button.setAttribute('title', '关闭');
    button.setAttribute('data-fatal-close', '');
    button.setAttribute('style', CLOSE_STYLE);
    var icon = document.createElementNS(SVG, 'svg');
    icon.setAttribute('viewBox', '0 0 12 12');
    icon.setAttribute('width', '16');
    icon.setAttribute('height', '16');
    icon.setAttribute('aria-hidden', 'true');
    var cross = document.createElementNS(SVG, 'path');
    cross.setAttribute('d', 'M2 2L10 10M10 2L2 10');
    cross.setAttribute('stroke', 'currentColor');
    cross.setAttribute('stroke-width', '1.5');
    icon.appendChild(cross);
    button.appendChild(icon);
    button.addEventListener('click', function () {
      block.remove();
      place();
    });
    return button;
  }

  function showFatal(message) {
    var block = document.createElement('pre');
    block.setAttribute('data-fatal', '');
    block.setAttribute('role', 'alert');
    block.setAttribute('style', BLOCK_STYLE);
    var span = document.createElement('span');
    span.setAttribute('style', TEXT_STYLE);
    span.textContent = '前端错误：' + message;
    block.appendChild(span);
    block.appendChild(closeButton(block));
    var shows = hasRoom();
    if (!shows) block.style.display = 'none';
    document.body.appendChild(block);
    blocks.push(block);
    if (shows) place();
    else tellWaiting(shownCount);
  }
  window.addEventListener('resize', place);
  window.addEventListener('error', function (event) {
    showFatal(event.message + '\n' + (event.filename || '') + ':' + (event.lineno || ''));
  });
  window.addEventListener('unhandledrejection', function (event) {
    showFatal(String(event.reason));
  });
  document.addEventListener('securitypolicyviolation', function (event) {
    var message = 'CSP 拦截 ' + event.effectiveDirective + '：' + (event.blockedURI || 'inline');
    if (event.sourceFile) message += '\n' + event.sourceFile + ':' + event.lineNumber;
    showFatal(message);
  });
})();

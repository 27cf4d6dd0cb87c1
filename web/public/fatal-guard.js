// Shows every failure that nothing else handled, policy violations included, over the top of the
// window. A classic script at the end of the body: it is in place before the page script runs.
(function () {
  var SVG = 'http://www.w3.org/2000/svg';
  // The block itself does not scroll, its text does: the close button sits beside the text, never
  // under a scrollbar laid over the text's edge, and stays in place however far the text scrolls.
  var BLOCK_STYLE = 'color:#a11212;white-space:pre-wrap;font-size:12px;display:flex;align-items:stretch;' +
    'position:fixed;left:0;right:0;margin:0;z-index:2147483647;background:#fff;' +
    'border-bottom:1px solid #a11212;overflow:hidden;box-sizing:border-box';
  var TEXT_STYLE = 'flex:1 1 auto;min-width:0;padding:16px 8px 16px 16px;overflow:auto';
  var CLOSE_STYLE = 'flex:none;align-self:flex-start;margin:8px 8px 0 0;width:24px;height:24px;padding:4px;' +
    'border:0;background:transparent;color:#a11212;cursor:pointer';

  // Every block shown stays inside the window: they stack from the top and share nine tenths of
  // its height, each scrolling on its own when its text is longer than its share. No share is
  // smaller than a line and the close button, so only as many show as the window holds at that
  // size; the later ones wait, hidden, and each takes its place as one before it is closed.
  var MIN_SHARE = 48;
  var blocks = [];

  function room() {
    return Math.max(1, Math.floor(window.innerHeight * 0.9 / MIN_SHARE));
  }

  // Heights are read once all sizes are written, so one placing costs one layout however many
  // blocks show, and a flood of failures costs nothing for the blocks that wait.
  function place() {
    blocks = blocks.filter(function (block) { return block.isConnected; });
    var shown = blocks.slice(0, room());
    for (var w = shown.length; w < blocks.length; w++) blocks[w].style.display = 'none';
    var share = Math.max(MIN_SHARE, Math.floor(window.innerHeight * 0.9 / Math.max(1, shown.length)));
    for (var i = 0; i < shown.length; i++) {
      shown[i].style.display = 'flex';
      shown[i].style.maxHeight = share + 'px';
    }
    var heights = shown.map(function (block) { return block.offsetHeight; });
    var top = 0;
    for (var j = 0; j < shown.length; j++) {
      shown[j].style.top = top + 'px';
      top += heights[j];
    }
  }

  // Whether a new block shows at once: some room is free, also when blocks were taken away by
  // other means than their cross.
  function hasRoom() {
    var limit = room();
    for (var i = 0; i < Math.min(limit, blocks.length); i++) {
      if (!blocks[i].isConnected) return true;
    }
    return blocks.length < limit;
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
    var text = document.createElement('span');
    text.setAttribute('style', TEXT_STYLE);
    text.textContent = '前端错误：' + message;
    block.appendChild(text);
    block.appendChild(closeButton(block));
    var shows = hasRoom();
    if (!shows) block.style.display = 'none';
    document.body.appendChild(block);
    blocks.push(block);
    if (shows) place();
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

// Shows every failure that nothing else handled, policy violations included, over the top of the
// window. A classic script at the end of the body: it is in place before the page script runs.
(function () {
  function showFatal(message) {
    // Fixed over the top of the window, each block below the ones before it: the frame fills the
    // whole height, so a block placed after it would never be seen.
    var top = 0;
    var shown = document.querySelectorAll('body > pre[data-fatal]');
    for (var i = 0; i < shown.length; i++) top += shown[i].offsetHeight;
    var block = document.createElement('pre');
    block.setAttribute('data-fatal', '');
    block.setAttribute('role', 'alert');
    block.setAttribute('style', 'color:#a11212;padding:16px;white-space:pre-wrap;font-size:12px;' +
      'position:fixed;left:0;right:0;top:' + top + 'px;margin:0;z-index:2147483647;background:#fff;' +
      'border-bottom:1px solid #a11212;max-height:40vh;overflow:auto;box-sizing:border-box');
    block.textContent = '前端错误：' + message;
    document.body.appendChild(block);
  }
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

// Shows every failure that nothing else handled, policy violations included, at the bottom of
// the window. A classic script at the end of the body: it is in place before the page script runs.
(function () {
  function showFatal(message) {
    var block = document.createElement('pre');
    block.setAttribute('style', 'color:#a11212;padding:16px;white-space:pre-wrap;font-size:12px');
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

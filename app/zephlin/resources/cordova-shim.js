// The page side of the bridge: cordova.exec posts one message per call to
// the "cordovaBridge" handler; native code answers through
// window.__cordovaCB(callbackId, success, keepCallback, payload).
(function () {
  if (window.cordova && window.cordova.exec) return;
  var callbacks = {};
  var next = 1;
  window.__cordovaCB = function (id, success, keep, payload) {
    var cb = callbacks[id];
    if (!cb) return;
    if (!keep) delete callbacks[id];
    try {
      (success ? cb.ok : cb.fail)(payload);
    } catch (e) {
      console.error('bridge callback failed: ' + e);
    }
  };
  function exec(ok, fail, service, action, args) {
    var id = service + (next++);
    callbacks[id] = { ok: ok || function () {}, fail: fail || function () {} };
    window.webkit.messageHandlers.cordovaBridge.postMessage({
      callbackId: id, service: service, action: action, args: args || []
    });
    return id;
  }
  window.cordova = { exec: exec, platformId: 'linux' };
})();

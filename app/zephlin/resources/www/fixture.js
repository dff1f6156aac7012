// Calls every bridge method once and shows (and logs, as "ZTEST {...}" lines
// on the console) what came back.  With a "tunnel.json" next to this page
// ({id, name, config, autoConnect, disconnectAfterMs}) the Connect button,
// or the page itself, starts that tunnel through the VPN plugin (and stops
// it again that long after it came up).  With "dialogs.json"
// ({language, cancel}) it takes that language, offers the page's
// translation of "cancel" and opens an alert, confirms and prompts in turn
// ("ZDIALOG ..." lines), each when the one before was answered.  The page's
// network-environment value is logged at the start ("ZENV start=...") and
// whenever it changes ("ZENV now=..."); with "envcheck.json" the page
// reloads itself once, a second after its first load.
(function () {
  var table = document.getElementById('results');
  var pending = 0;
  var failures = 0;

  function report(name, ok, payload) {
    var row = table.insertRow();
    row.insertCell().textContent = name;
    var cell = row.insertCell();
    cell.textContent = (ok ? 'ok ' : 'FAIL ') + JSON.stringify(payload);
    cell.className = ok ? 'ok' : 'fail';
    if (!ok) failures++;
    console.log('ZTEST ' + JSON.stringify({name: name, ok: ok, payload: payload === undefined ? null : payload}));
  }

  function finish() {
    if (--pending === 0) console.log('ZTEST done ' + JSON.stringify({failures: failures}));
  }

  // expect(success, payload) says whether the answer is the right one.
  function call(name, service, action, args, expect) {
    pending++;
    var timer = setTimeout(function () { report(name, false, 'no answer'); finish(); }, 5000);
    function answered(success) {
      return function (payload) {
        clearTimeout(timer);
        report(name, expect(success, payload), {success: success, payload: payload});
        finish();
      };
    }
    cordova.exec(answered(true), answered(false), service, action, args);
  }

  function check(name, promise) {
    pending++;
    promise.then(function (r) { report(name, r.ok, r.detail); finish(); },
                 function (e) { report(name, false, String(e)); finish(); });
  }

  function fetchCheck(name, path, status, type) {
    check(name, fetch(path).then(function (resp) {
      var ct = resp.headers.get('Content-Type');
      var ok = resp.status === status && (type === null || (ct && ct.indexOf(type) === 0)) &&
               resp.headers.get('Access-Control-Allow-Origin') === '*';
      return {ok: ok, detail: {status: resp.status, type: ct}};
    }));
  }

  var isString = function (v) { return typeof v === 'string'; };
  var marshalled = function (code) {
    return function (s, p) { return !s && isString(p) && JSON.parse(p).code === code; };
  };

  call('Clipboard.copy', 'Clipboard', 'copy', ['zephlin fixture'], function (s, p) { return s && p === null; });
  call('Clipboard.paste', 'Clipboard', 'paste', [], function (s, p) { return s && p === 'zephlin fixture'; });
  call('CDVWebViewEngine.roskaSetChatWidgetOrigins', 'CDVWebViewEngine', 'roskaSetChatWidgetOrigins',
       [['https://Chat.Example.com/', 'http://plain.example.com/']],
       function (s, p) { return s && JSON.stringify(p) === '["https://chat.example.com"]'; });
  call('SignInWithApple.signin', 'SignInWithApple', 'signin', [{requestedScopes: [0, 1]}],
       function (s, p) { return !s && p && typeof p.error === 'number' && isString(p.message); });
  call('SignInWithApple.other', 'SignInWithApple', 'other', [],
       function (s, p) { return !s && p === 'unknown SignInWithApple action: other'; });
  call('Unknown service', 'NoSuchService', 'x', [], function (s, p) { return s && p === null; });
  call('VestrelPlugin.initializeErrorReporting', 'VestrelPlugin', 'initializeErrorReporting', [],
       function (s, p) { return s && p === true; });
  call('VestrelPlugin.reportEvents', 'VestrelPlugin', 'reportEvents', [], function (s, p) { return s && p === true; });
  call('VestrelPlugin.setUiLanguage', 'VestrelPlugin', 'setUiLanguage', ['en'], function (s, p) { return s && p === null; });
  call('VestrelPlugin.nativeReady', 'VestrelPlugin', 'nativeReady', [], function (s, p) { return s && p === null; });
  call('VestrelPlugin.isRunning', 'VestrelPlugin', 'isRunning', ['fixture-tunnel'],
       function (s, p) { return s && typeof p === 'boolean'; });
  call('VestrelPlugin.stop without id', 'VestrelPlugin', 'stop', [], function (s, p) { return !s && p === 'Missing tunnel ID'; });
  call('VestrelPlugin.start without arguments', 'VestrelPlugin', 'start', [], marshalled('ERR_INTERNAL_ERROR'));
  call('VestrelPlugin.invokeMethod unknown', 'VestrelPlugin', 'invokeMethod', ['NoSuchMethod', ''],
       function (s, p) { return !s && isString(p) && JSON.parse(p).code !== undefined; });
  call('VestrelPlugin.invokeMethod without input', 'VestrelPlugin', 'invokeMethod', ['GetReconnectState'],
       function (s, p) { return !s && p === 'Missing method input'; });
  call('VestrelPlugin.clearSavedTransport', 'VestrelPlugin', 'clearSavedTransport', ['signout'],
       function (s, p) { return s && typeof p === 'boolean'; });
  call('VestrelPlugin.setSplitTunnel', 'VestrelPlugin', 'setSplitTunnel', [{mode: 'off'}],
       function (s, p) { return s && (p === null || p === 'reconnect'); });
  call('VestrelPlugin.setReconnectPolicy bad', 'VestrelPlugin', 'setReconnectPolicy', ['x'],
       function (s, p) { return !s && p === 'Missing/invalid reconnect policy'; });
  call('VestrelPlugin.authProofListen without ref', 'VestrelPlugin', 'authProofListen', [],
       function (s, p) { return !s && p === 'Missing ref'; });
  call('VestrelPlugin.authProofClose', 'VestrelPlugin', 'authProofClose', [], function (s, p) { return s && p === null; });
  call('VestrelPlugin.openSystemSettings', 'VestrelPlugin', 'openSystemSettings', ['vpn'],
       function (s, p) { return s && p === null; });
  call('VestrelPlugin.unknown action', 'VestrelPlugin', 'bogus', [],
       function (s, p) { return !s && p === 'unknown VestrelPlugin action: bogus'; });

  fetchCheck('scheme: page', 'index_cordova.html', 200, 'text/html');
  fetchCheck('scheme: json', 'fixture.json', 200, 'application/json');
  fetchCheck('scheme: svg', 'logo.svg', 200, 'image/svg+xml');
  fetchCheck('scheme: missing file', 'missing.txt', 404, null);
  fetchCheck('scheme: folder', 'app://localhost/', 200, 'text/html');
  fetchCheck('scheme: climbing out', 'app://localhost/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/hostname', 404, null);
  fetchCheck('scheme: climbing out twice encoded', 'app://localhost/%252e%252e/%252e%252e/etc/hostname', 404, null);

  // Navigations: a link and a pop-up to the web go to the browser, the page stays.
  var link = document.createElement('a');
  link.href = 'https://example.com/fixture-link';
  document.body.appendChild(link);
  link.click();
  window.open('https://example.com/fixture-popup', '_blank');
  // A sub-frame may show data; the main frame may not (the page stays).
  var dataFrame = document.createElement('iframe');
  dataFrame.src = 'data:text/html,<b>data in a sub-frame</b>';
  document.body.appendChild(dataFrame);
  setTimeout(function () { location.href = 'data:text/html,<b>main frame replaced</b>'; }, 300);

  // The VPN: status reports on the kept callback, Connect and Disconnect.
  var statusText = document.getElementById('status');
  var names = {0: 'connected', 1: 'disconnected', 2: 'connecting', 3: 'disconnecting'};
  var tunnel = null;
  // The app's cards: "sysext" when the VPN service cannot be reached.
  window.__roskaNativeCard = function (kind) {
    if (kind === 'sysext') statusText.textContent = 'the VPN service is not running';
    console.log('ZCARD ' + kind + ' ' + statusText.textContent);
  };
  window.__roskaNativeCardClear = function () {
    console.log('ZCARD clear');
  };
  cordova.exec(function (r) {
    if (r && r.status !== undefined) {
      statusText.textContent = names[r.status] || String(r.status);
      console.log('ZSTATUS ' + JSON.stringify(r));
    } else {
      console.log('ZCONSENT ' + JSON.stringify(r));
    }
  }, function () {}, 'VestrelPlugin', 'onStatusChange', []);
  function connect() {
    if (!tunnel) return;
    cordova.exec(function () {
                   console.log('ZCONNECT ok');
                   if (tunnel.disconnectAfterMs) setTimeout(disconnect, tunnel.disconnectAfterMs);
                 },
                 function (e) { console.log('ZCONNECT failed ' + e); },
                 'VestrelPlugin', 'start', [tunnel.id, tunnel.name, tunnel.config]);
  }
  function disconnect() {
    if (!tunnel) return;
    cordova.exec(function () { console.log('ZDISCONNECT ok'); }, function () {}, 'VestrelPlugin', 'stop', [tunnel.id]);
  }
  document.getElementById('connect').onclick = connect;
  document.getElementById('disconnect').onclick = disconnect;
  window.zephlinFixture = {connect: connect, disconnect: disconnect};
  fetch('tunnel.json').then(function (r) { return r.ok ? r.json() : null; }).then(function (t) {
    tunnel = t;
    if (t && t.autoConnect) connect();
  }, function () {});

  // The network-environment value, as the page reads it.
  var env = window.getClientEnv ? window.getClientEnv() : '';
  console.log('ZENV start=' + env);
  var envPolls = 0;
  var envTimer = setInterval(function () {
    var now = window.getClientEnv ? window.getClientEnv() : '';
    if (now !== env) {
      env = now;
      console.log('ZENV now=' + now);
    }
    if (++envPolls > 150) clearInterval(envTimer);
  }, 200);
  fetch('envcheck.json').then(function (r) {
    if (r.ok && !sessionStorage.getItem('zephlinEnvReloaded')) {
      sessionStorage.setItem('zephlinEnvReloaded', '1');
      setTimeout(function () { location.reload(); }, 1000);
    }
  }, function () {});

  // Dialogs in the page's language.
  fetch('dialogs.json').then(function (r) { return r.ok ? r.json() : null; }).then(function (d) {
    if (!d) return;
    var root = document.createElement('app-root');
    root.language = d.language;
    root.localize = function (key) { return key === 'cancel' ? d.cancel : key; };
    document.body.appendChild(root);
    cordova.exec(function () {}, function () {}, 'VestrelPlugin', 'setUiLanguage', [d.language]);
    // The app asks for the cancel label 0.7 s after a language change.
    var steps = [
      function () { alert('Fixture alert'); return 'done'; },
      function () { return confirm('Fixture confirm one'); },
      function () { return confirm('Fixture confirm two'); },
      function () { return prompt('Fixture prompt one', 'home'); },
      function () { return prompt('Fixture prompt two', 'away'); },
    ];
    var next = 0;
    function run() {
      if (next >= steps.length) { console.log('ZDIALOG finished'); editField(); return; }
      var i = next++;
      console.log('ZDIALOG open ' + i);
      var answer = steps[i]();
      console.log('ZDIALOG answer ' + i + ' ' + JSON.stringify(answer));
      setTimeout(run, 100);
    }
    setTimeout(run, 1200);
    // Then a text field for the Edit menu's keys: every change is logged.
    function editField() {
      var field = document.createElement('input');
      field.id = 'edit';
      field.value = 'menu keys';
      document.body.insertBefore(field, document.body.firstChild);
      field.addEventListener('input', function () { console.log('ZEDIT ' + JSON.stringify(field.value)); });
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
      console.log('ZEDIT ready');
    }
  }, function () {});
})();

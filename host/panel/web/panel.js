// The VORTAN test panel: live values pushed by vortan-host (server-sent
// events), writes as POST requests with the panel's token, and a chart of
// the analog inputs drawn on a canvas. Nothing is fetched from elsewhere.
'use strict';

(function () {
  const token = document.querySelector('meta[name="vortan-token"]').content;
  const COLORS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2',
                  '#7f7f7f', '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31', '#843c39',
                  '#7b4173', '#3182bd'];
  const KEEP_MS = 60000;       // samples kept for the chart
  const MAX_LIST = 400;        // lines kept in the trace and the errors

  const $ = (id) => document.getElementById(id);
  const panel = {
    state: null,
    samples: [],      // {t: ms (host clock), v: [16 volts] or null when the read failed}
    keepMs: KEEP_MS,  // how far back samples are kept for the chart
    paused: false,
    pausedAt: null,   // the newest time shown while paused
    selfTest: [],     // {what, expected, got, pass}
    errors: [],
    trace: [],
  };
  window.vortanPanel = panel;

  // ---- building the page ----
  const leds = [], switches = [], aiRows = [];
  for (let i = 0; i < 16; ++i) {
    const led = document.createElement('div');
    led.className = 'led stale';
    led.id = 'di-' + i;
    led.appendChild(document.createElement('i'));
    led.appendChild(document.createTextNode('DI' + i));
    $('di').appendChild(led);
    leds.push(led);

    const sw = document.createElement('button');
    sw.type = 'button';
    sw.className = 'switch stale';
    sw.id = 'do-' + i;
    sw.textContent = 'DO' + i;
    sw.setAttribute('aria-pressed', 'false');
    sw.addEventListener('click', () => {
      if (panel.state && panel.state.readOnly) return;
      const on = sw.getAttribute('aria-pressed') === 'true';
      sw.classList.add('busy');
      write('DO', i, on ? 0 : 1).finally(() => sw.classList.remove('busy'));
    });
    $('do').appendChild(sw);
    switches.push(sw);

    const tr = document.createElement('tr');
    tr.id = 'ai-row-' + i;
    const show = document.createElement('input');
    show.type = 'checkbox';
    show.id = 'ai-show-' + i;
    show.checked = i === 0 || i === 3;
    show.addEventListener('change', draw);
    const c0 = document.createElement('td');
    const sw2 = document.createElement('span');
    sw2.className = 'swatch';
    sw2.style.background = COLORS[i];
    c0.appendChild(show);
    c0.appendChild(sw2);
    tr.appendChild(c0);
    const cells = {};
    for (const [k, cls] of [['name', ''], ['count', 'num'], ['volts', 'num'], ['range', 'num'], ['meter', 'meter']]) {
      const td = document.createElement('td');
      td.className = cls;
      td.id = 'ai-' + k + '-' + i;
      tr.appendChild(td);
      cells[k] = td;
    }
    cells.name.textContent = 'AI' + i;
    const bar = document.createElement('div');
    bar.className = 'bar';
    const fill = document.createElement('b');
    bar.appendChild(fill);
    cells.meter.appendChild(bar);
    cells.fill = fill;
    $('ai').tBodies[0].appendChild(tr);
    aiRows.push({tr, show, cells});
  }

  // ---- talking to the program ----
  async function post(path, body) {
    let res;
    try {
      res = await fetch(path, {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'X-Vortan-Token': token},
        body: JSON.stringify(body || {}),
        credentials: 'same-origin',
      });
    } catch (e) {
      addError('no answer from vortan-host: ' + e.message);
      return {ok: false, error: e.message};
    }
    let j;
    try { j = await res.json(); } catch (e) { j = {ok: false, error: 'HTTP ' + res.status}; }
    if (!j.ok) addError(j.error + (j.meaning && j.driverError ? ' — ' + j.meaning : ''));
    return j;
  }
  function write(type, address, value) {
    return post('/api/write', {type, address, value});
  }
  panel.write = write;

  // A slider or number field the viewer is setting is not moved by the
  // card's read-back until the viewer is done with it.
  const editing = [false, false];
  for (const ch of [0, 1]) {
    const slider = $('ao-slider-' + ch), field = $('ao-value-' + ch);
    slider.addEventListener('pointerdown', () => { editing[ch] = true; });
    slider.addEventListener('input', () => { editing[ch] = true; field.value = slider.value; });
    slider.addEventListener('change', () => {
      field.value = slider.value;
      write('AO', ch, Number(slider.value)).finally(() => { editing[ch] = false; });
    });
    field.addEventListener('focus', () => { editing[ch] = true; });
    field.addEventListener('blur', () => { editing[ch] = false; });
    field.addEventListener('keydown', (e) => { if (e.key === 'Enter') $('ao-set-' + ch).click(); });
    $('ao-set-' + ch).addEventListener('click', () => {
      const v = Math.round(Number(field.value));
      if (!(v >= 0 && v <= 4095)) { addError('AO' + ch + ': the value must be from 0 to 4095'); return; }
      slider.value = v;
      editing[ch] = true;
      write('AO', ch, v).finally(() => { editing[ch] = document.activeElement === field; });
    });
  }
  $('cn-set').addEventListener('click', () => {
    const v = Math.round(Number($('cn-load').value));
    if (!(v >= 0 && v <= 65535)) { addError('CN0: the value must be from 0 to 65535'); return; }
    write('CN', 0, v);
  });
  $('rate-set').addEventListener('click', () => post('/api/rate', {hz: Number($('rate').value)}));
  $('monitor').addEventListener('change', () => {
    const m = $('monitor').value;
    post('/api/monitor', {mode: m === 'off' ? 'off' : Number(m)});
  });
  $('stats-reset').addEventListener('click', () => post('/api/stats/reset', {}));
  $('selftest').addEventListener('click', () => {
    panel.selfTest = [];
    $('selftest-steps').textContent = '';
    $('selftest-result').textContent = 'running…';
    post('/api/selftest', {}).then((j) => { if (!j.ok) $('selftest-result').textContent = j.error; });
  });
  $('pause').addEventListener('click', () => {
    panel.paused = !panel.paused;
    panel.pausedAt = panel.paused && panel.samples.length ? panel.samples[panel.samples.length - 1].t : null;
    $('pause').textContent = panel.paused ? 'resume' : 'pause';
    draw();
  });
  $('window').addEventListener('change', draw);
  $('yrange').addEventListener('change', draw);
  $('export').addEventListener('click', () => {
    const blob = new Blob([panel.csv()], {type: 'text/csv'});
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'vortan-panel.csv';
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  });

  // ---- events ----
  // The token goes along in the address: an event stream cannot carry a
  // header, and the panel keeps no cookie (a cookie would go to every
  // other service of this host name, whatever its port).
  const eventsUrl = '/events?token=' + encodeURIComponent(token);
  const RETRY_MS = 5000;
  let events = null;
  let live = false;
  function setConn(text, up) {
    $('conn').textContent = text;
    $('conn').className = 'conn ' + (up ? 'up' : 'down');
  }
  function connect() {
    events = new EventSource(eventsUrl);
    events.addEventListener('open', () => { live = true; setConn('live', true); });
    events.addEventListener('error', () => {
      live = false;
      markAllStale();
      if (events.readyState !== EventSource.CLOSED) {
        setConn('not connected: values are not current', false);
        return;
      }
      // Refused (past the viewer limit, say): the browser does not try
      // again by itself. The reason is asked for, and the page tries again.
      events = null;
      refused();
    });
    events.addEventListener('state', (e) => { live = true; render(JSON.parse(e.data)); });
    events.addEventListener('log', (e) => logLine(JSON.parse(e.data)));
  }
  async function refused() {
    let why = 'refused by vortan-host';
    const abort = new AbortController();
    try {
      const res = await fetch(eventsUrl, {signal: abort.signal, cache: 'no-store'});
      if (res.ok) {
        abort.abort();
        connect();
        return;
      }
      const j = await res.json();
      if (j && j.error) why = 'refused: ' + j.error;
    } catch (e) {
      why = 'not connected: vortan-host does not answer';
    }
    setConn(why + '; trying again every ' + RETRY_MS / 1000 + ' s', false);
    setTimeout(connect, RETRY_MS);
  }

  // The program is gone or refused this page: nothing shown is current,
  // and nothing can be set.
  function markAllStale() {
    for (const el of document.querySelectorAll('.led, .switch')) el.classList.add('stale');
    for (const r of aiRows) r.tr.classList.add('stale');
    for (const id of ['di-word', 'do-word']) $(id).textContent = '';
    for (const ch of [0, 1]) $('ao-read-' + ch).textContent = '—';
    $('cn-value').textContent = '—';
    $('stats').classList.add('stale');
    $('cycle').textContent = 'not current';
    setWritable(false);
  }
  function setWritable(on) {
    for (const el of document.querySelectorAll('button.write, .switch, .ao input, #cn-load, #rate, #rate-set, #monitor')) {
      el.disabled = !on;
    }
  }

  // How old the values on the page are: the sample's age when it was sent,
  // plus the time since it came.
  let sampleAgeMs = 0, receivedAt = 0;
  function showAge() {
    if (!live || !receivedAt) { $('age').textContent = ''; return; }
    const age = (sampleAgeMs + performance.now() - receivedAt) / 1000;
    $('age').textContent = 'values ' + age.toFixed(1) + ' s old';
    $('age').classList.toggle('old', panel.state && age > 2 + 3 / panel.state.rateHz);
  }
  setInterval(showAge, 500);

  function showError(id, group) {
    const box = $(id);
    if (group && group.sampled && !group.ok) {
      box.hidden = false;
      box.textContent = group.error + (group.driverError ? ' — ' + group.meaning : '');
    } else {
      box.hidden = true;
      box.textContent = '';
    }
  }

  function hex(w) { return '0x' + w.toString(16).toUpperCase().padStart(4, '0'); }

  function render(s) {
    panel.state = s;
    const at = Math.max(...['DI', 'DO', 'AI', 'AO', 'CN'].map((k) => (s.points[k] && s.points[k].at) || 0));
    sampleAgeMs = at ? Math.max(0, s.t - at) : 0;
    receivedAt = performance.now();
    $('stats').classList.remove('stale');
    const c = s.card;
    $('card').textContent = 'card ' + c.name + ' (' + c.ports + ') at ' + c.address + ', board ' + c.board +
      ', port ' + c.port + ', channel ' + c.channel + (c.open ? '' : ' (closed)') + ' — ' + c.config;
    $('readonly').hidden = !s.readOnly;
    document.body.classList.toggle('readonly', s.readOnly);
    // A read-only viewer changes nothing others see: no write, no rate,
    // no monitor mode.
    setWritable(!s.readOnly);
    if (document.activeElement !== $('rate')) $('rate').value = s.rateHz;
    $('monitor').value = s.monitor < 0 ? 'off' : String(s.monitor);
    $('cycle').textContent = s.cycles + ' cycles, ' + s.requests + ' requests, last cycle ' +
      s.cycleMs.toFixed(1) + ' ms' + (s.skipped ? ', ' + s.skipped + ' skipped' : '') +
      ', ' + s.viewers + (s.viewers === 1 ? ' viewer' : ' viewers') + (s.selfTest.running ? ' — self-test running: sampling paused' : '');
    const paused = s.selfTest.running;

    const di = s.points.DI, dout = s.points.DO, ai = s.points.AI, ao = s.points.AO, cn = s.points.CN;
    showError('di-error', di);
    showError('do-error', dout);
    showError('ai-error', ai);
    showError('ao-error', ao);
    showError('cn-error', cn);
    for (let i = 0; i < 16; ++i) {
      const diOk = di.ok && !paused, doOk = dout.ok && !paused;
      leds[i].classList.toggle('on', diOk && ((di.words[0] >> i) & 1) === 1);
      leds[i].classList.toggle('stale', !diOk);
      const on = doOk && ((dout.words[0] >> i) & 1) === 1;
      switches[i].classList.toggle('on', on);
      switches[i].classList.toggle('stale', !doOk);
      switches[i].setAttribute('aria-pressed', on ? 'true' : 'false');
      switches[i].disabled = s.readOnly;
      const r = aiRows[i];
      const aiOk = ai.ok && !paused;
      r.tr.classList.toggle('stale', !aiOk);
      if (aiOk) {
        const v = ai.volts[i], range = ai.ranges[i];
        r.cells.count.textContent = ai.words[i];
        r.cells.volts.textContent = v.toFixed(4) + ' V';
        r.cells.range.textContent = '±' + range + ' V';
        const frac = Math.max(0, Math.min(1, (v + range) / (2 * range)));
        r.cells.fill.style.left = Math.min(frac, 0.5) * 100 + '%';
        r.cells.fill.style.width = Math.abs(frac - 0.5) * 100 + '%';
      } else {
        // A failed read shows no value: an old one would look current.
        r.cells.count.textContent = '—';
        r.cells.volts.textContent = ai.sampled ? 'error' : '—';
        r.cells.fill.style.width = '0';
      }
    }
    $('di-word').textContent = di.ok && !paused ? hex(di.words[0]) : '';
    $('do-word').textContent = dout.ok && !paused ? hex(dout.words[0]) : '';
    for (const ch of [0, 1]) {
      $('ao-read-' + ch).textContent = ao.ok && !paused
        ? 'card: ' + ao.words[ch] + ' (' + ao.volts[ch].toFixed(4) + ' V)' : (ao.sampled ? 'error' : '—');
      // The slider and its field follow the card, unless being set.
      if (ao.ok && !paused && !editing[ch]) {
        $('ao-slider-' + ch).value = ao.words[ch];
        $('ao-value-' + ch).value = ao.words[ch];
      }
    }
    $('cn-value').textContent = cn.ok && !paused ? String(cn.words[0]) : (cn.sampled ? 'error' : '—');

    const tb = $('stats').tBodies[0];
    tb.textContent = '';
    for (const st of s.stats) {
      const tr = document.createElement('tr');
      for (const v of [st.index, st.label, st.meaning, st.value]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      tb.appendChild(tr);
    }
    $('selftest').disabled = s.readOnly || !s.selfTest.allowed || s.selfTest.running;
    $('selftest').title = s.selfTest.refused || '';

    if (ai.sampled && !paused && (panel.samples.length === 0 || panel.samples[panel.samples.length - 1].t !== ai.at)) {
      panel.samples.push({t: ai.at, v: ai.ok ? ai.volts.slice() : null, counts: ai.ok ? ai.words.slice() : null});
      const oldest = ai.at - panel.keepMs;
      if (panel.paused && panel.pausedAt !== null) {
        // A paused chart keeps what it shows (and may export) however long
        // the pause lasts: the paused stretch stays beside the newest one,
        // and what lies between them goes.
        const from = panel.pausedAt - panel.keepMs;
        panel.samples = panel.samples.filter((x) => x.t >= oldest || (x.t >= from && x.t <= panel.pausedAt));
      } else {
        while (panel.samples.length && panel.samples[0].t < oldest) panel.samples.shift();
      }
      if (!panel.paused) draw();
    }
  }

  function addList(id, store, text, cls) {
    store.push(text);
    const ul = $(id);
    const li = document.createElement('li');
    li.textContent = text;
    if (cls) li.className = cls;
    ul.appendChild(li);
    while (ul.children.length > MAX_LIST) ul.removeChild(ul.firstChild);
    while (store.length > MAX_LIST) store.shift();
    ul.scrollTop = ul.scrollHeight;
  }
  function addError(text) {
    addList('errors', panel.errors, new Date().toLocaleTimeString() + '  ' + text);
  }

  function logLine(l) {
    const t = typeof l.t === 'number' ? (l.t / 1000).toFixed(3) + ' s  ' : '';
    if (l.kind === 'monitor') {
      addList('trace', panel.trace, t + '"' + l.label + '" [' + l.frame + '] ' + l.text, 'monitor');
      return;
    }
    if (l.kind === 'error') {
      addError(l.text + (l.driverError ? ' — ' + l.meaning : ''));
      return;
    }
    if (l.kind === 'selftest-step') {
      const x = l.extra || {};
      panel.selfTest.push({what: x.what, expected: x.expected, got: x.got, pass: x.pass});
      const li = document.createElement('li');
      li.className = x.pass ? 'pass' : 'fail';
      li.textContent = x.what + ': expected ' + x.expected + ', got ' + x.got + ' — ' + (x.pass ? 'PASS' : 'FAIL');
      $('selftest-steps').appendChild(li);
      $('selftest-steps').scrollTop = $('selftest-steps').scrollHeight;
      return;
    }
    if (l.kind === 'selftest-skip') {
      const li = document.createElement('li');
      li.textContent = l.text.trim();
      $('selftest-steps').appendChild(li);
      return;
    }
    if (l.kind === 'selftest-end') {
      $('selftest-result').textContent = l.text;
      panel.selfTestEnd = l.extra || {};
    }
    if (l.kind === 'failure') {
      addError((l.extra && l.extra.where ? l.extra.where + ': ' : '') + l.text);
      return;
    }
    addList('trace', panel.trace, t + l.text, 'note');
  }

  // ---- the chart ----
  function shownChannels() {
    return aiRows.map((r, i) => (r.show.checked ? i : -1)).filter((i) => i >= 0);
  }
  // The samples inside the chart's window (what the chart shows).
  panel.shown = function () {
    if (!panel.samples.length) return [];
    const end = panel.paused && panel.pausedAt !== null ? panel.pausedAt : panel.samples[panel.samples.length - 1].t;
    const start = end - Number($('window').value) * 1000;
    return panel.samples.filter((s) => s.t >= start && s.t <= end);
  };
  panel.csv = function () {
    const ch = shownChannels();
    const rows = ['time_ms,' + ch.map((i) => 'AI' + i + '_V').join(',')];
    for (const s of panel.shown()) {
      rows.push(s.t.toFixed(1) + ',' + ch.map((i) => (s.v ? s.v[i].toFixed(5) : '')).join(','));
    }
    return rows.join('\n') + '\n';
  };

  function draw() {
    const canvas = $('chart');
    const rect = canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(300, Math.round(rect.width)), h = Math.max(150, Math.round(rect.height));
    if (canvas.width !== w * dpr || canvas.height !== h * dpr) {
      canvas.width = w * dpr;
      canvas.height = h * dpr;
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const L = 56, R = 10, T = 10, B = 24;
    const pw = w - L - R, ph = h - T - B;
    const data = panel.shown();
    const ch = shownChannels();
    const span = Number($('window').value) * 1000;
    const end = data.length ? data[data.length - 1].t : 0;
    const start = end - span;
    let lo, hi;
    if ($('yrange').value === 'auto') {
      lo = Infinity; hi = -Infinity;
      for (const s of data) if (s.v) for (const i of ch) { lo = Math.min(lo, s.v[i]); hi = Math.max(hi, s.v[i]); }
      if (!isFinite(lo)) { lo = -1; hi = 1; }
      const pad = Math.max(0.05, (hi - lo) * 0.08);
      lo -= pad; hi += pad;
    } else {
      hi = Number($('yrange').value); lo = -hi;
    }
    const X = (t) => L + ((t - start) / span) * pw;
    const Y = (v) => T + (1 - (v - lo) / (hi - lo)) * ph;
    // grid and axes
    g.strokeStyle = '#e3e6ea';
    g.fillStyle = '#6b7480';
    g.font = '11px sans-serif';
    g.lineWidth = 1;
    for (let k = 0; k <= 4; ++k) {
      const v = lo + ((hi - lo) * k) / 4, y = Y(v);
      g.beginPath(); g.moveTo(L, y); g.lineTo(L + pw, y); g.stroke();
      const label = v.toFixed(2);
      g.fillText((label === '-0.00' ? '0.00' : label) + ' V', 4, y + 4);
    }
    for (let k = 0; k <= 5; ++k) {
      const t = start + (span * k) / 5, x = X(t);
      g.beginPath(); g.moveTo(x, T); g.lineTo(x, T + ph); g.stroke();
      g.fillText(((t - end) / 1000).toFixed(1) + ' s', x - 14, h - 6);
    }
    g.strokeStyle = '#9aa3ad';
    g.strokeRect(L, T, pw, ph);
    // the traces; a failed read leaves a gap
    g.save();
    g.beginPath(); g.rect(L, T, pw, ph); g.clip();
    for (const i of ch) {
      g.strokeStyle = COLORS[i];
      g.lineWidth = 1.6;
      g.beginPath();
      let pen = false;
      for (const s of data) {
        if (!s.v) { pen = false; continue; }
        const x = X(s.t), y = Y(s.v[i]);
        if (pen) g.lineTo(x, y); else g.moveTo(x, y);
        pen = true;
      }
      g.stroke();
    }
    g.restore();
    $('chart-note').textContent = (panel.paused ? 'paused — ' : '') + data.length + ' samples shown';
  }
  window.addEventListener('resize', draw);

  setWritable(false);
  connect();
  draw();
})();

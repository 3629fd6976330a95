// The hub view's page: the class table and one device's view, live over server-sent events.
// Whatever a device sent (ids, properties, bodies) is put on the page as text (textContent,
// createTextNode), never as markup.
'use strict';

(() => {
  // The token comes in the address view.sh printed; it is kept for this tab only (sessionStorage,
  // never a cookie, which would go with requests of other sites' pages) and taken out of the
  // address at once, so that the browser's history, a projector or a screen share does not show
  // it. A reload then asks for the page without it and finds the token here again.
  const token = (() => {
    const query = new URLSearchParams(location.search);
    const given = query.get('token');
    if (given !== null) {
      sessionStorage.setItem('hubsim-view-token', given);
      query.delete('token');
      const rest = query.toString();
      history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
    }
    return sessionStorage.getItem('hubsim-view-token') || '';
  })();
  const $ = (id) => document.getElementById(id);
  const svgNs = 'http://www.w3.org/2000/svg';
  const maxShownMessages = 200;

  let snapshot = null;        // the last class event
  let sortKey = null;
  let sortDirection = 1;
  let openId = null;          // the device shown, or null for the class
  let enabledPending = false; // a switch request not yet answered
  let twinTimer = null;
  const rows = new Map();     // device id -> its <tr>
  // Whether what the page shows is true now: the event stream is open and the view reaches the
  // hub. Otherwise every figure is as of the last moment both were known to hold.
  let streamUp = false;
  let lastTrue = null;        // a Date (kept to the second while live), or null: never live
  let lastEvent = 0;          // Date.now() of the stream's last event
  // The view sends the class at least every 10 s (the rate plots shift): a stream silent for
  // longer than this is taken as lost, though the browser has not noticed.
  const silentLimitMs = 15000;

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined && text !== null) made.textContent = String(text);
    return made;
  }

  function pad(number) { return String(number).padStart(2, '0'); }

  // An ISO time as local time of day, with the date when it is not today.
  function shownTime(iso) {
    if (!iso) return '-';
    const time = new Date(iso);
    if (Number.isNaN(time.getTime())) return String(iso);
    const clock = `${pad(time.getHours())}:${pad(time.getMinutes())}:${pad(time.getSeconds())}`;
    const now = new Date();
    if (time.toDateString() === now.toDateString()) return clock;
    return `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())} ${clock}`;
  }

  // ---- Requests to the view: the token in a header ----

  async function call(method, path, body) {
    const options = { method, headers: { 'X-Hubsim-Token': token }, cache: 'no-store' };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    try {
      const response = await fetch(path, options);
      const text = await response.text();
      let parsed = text;
      try { parsed = JSON.parse(text); } catch (_) { /* shown as text */ }
      return { status: response.status, body: parsed };
    } catch (error) {
      return { status: 0, body: { message: `the view did not answer (${error.message})` } };
    }
  }

  // "STATUS MESSAGE" for an error with a message, else "STATUS JSON".
  function resultText(answer) {
    const body = answer.body;
    if (answer.status !== 200 && body && typeof body === 'object' && typeof body.message === 'string') {
      return `${answer.status} ${body.message}`;
    }
    return `${answer.status} ${typeof body === 'string' ? body : JSON.stringify(body)}`;
  }

  // An answer in words first, naming its device; the hub's JSON under it, folded away.
  function showResult(id, words, answer) {
    const out = $(id);
    const ok = answer.status >= 200 && answer.status < 300;
    const details = element('details', 'hub-answer');
    details.append(element('summary', null, `The hub's answer (${answer.status || 'none'})`),
      element('pre', null, typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body, null, 2)));
    out.replaceChildren(element('p', 'words', words), details);
    out.dataset.status = String(answer.status);
    out.classList.toggle('ok', ok);
    out.classList.toggle('failed', !ok);
  }

  function showLocalProblem(id, text) {
    const out = $(id);
    out.replaceChildren(element('p', 'words', text));
    delete out.dataset.status;
    out.classList.remove('ok');
    out.classList.add('failed');
  }

  function clearResult(id) {
    $(id).replaceChildren();
    delete $(id).dataset.status;
  }

  function reasonOf(answer) {
    const body = answer.body;
    if (body && typeof body === 'object' && typeof body.message === 'string') return body.message;
    return typeof body === 'string' ? body : JSON.stringify(body);
  }

  // What an answer means for the device, in words.
  function answerWords(kind, id, answer, enabling) {
    const body = answer.body && typeof answer.body === 'object' ? answer.body : {};
    if (answer.status === 0) return `not sent to ${id}: ${reasonOf(answer)}`;
    switch (kind) {
      case 'c2d':
        if (answer.status !== 200) return `not sent to ${id}: ${reasonOf(answer)}`;
        if (body.result === 'sent') return `sent to ${id}`;
        if (/not subscribed/.test(body.reason || '')) {
          return `queued: ${id} is connected but has never read its cloud-to-device messages, so it may never read them (${body.waiting ?? 1} waiting, each kept an hour)`;
        }
        return `queued: ${id} is not connected; it gets the message when it connects and reads its cloud-to-device messages (${body.waiting ?? 1} waiting, each kept an hour)`;
      case 'desired':
        if (answer.status !== 200) return `patch not sent to ${id}: ${reasonOf(answer)}`;
        return body.delivered
          ? `patch sent to ${id} (desired version ${body.version ?? '-'})`
          : `patch kept in ${id}'s twin (desired version ${body.version ?? '-'}): ${id} is not listening for patches now and reads it from its twin when it asks`;
      case 'method':
        if (answer.status === 200) return `${id} answered with status ${body.status ?? '-'}`;
        if (answer.status === 504) return `no answer from ${id} in time: ${reasonOf(answer)}`;
        return `not called on ${id}: ${reasonOf(answer)}`;
      case 'enabled':
        if (answer.status !== 200) return `${id} is unchanged: ${reasonOf(answer)}`;
        return enabling ? `${id} is enabled: it may connect`
          : `${id} is disabled: cut off and refused until enabled again`;
      default:
        return reasonOf(answer);
    }
  }

  // ---- The class ----

  function sortValue(device, key) {
    switch (key) {
      case 'deviceId': return device.deviceId;
      case 'name': return device.name || '';
      case 'enabled': return device.enabled ? 1 : 0;
      case 'connected': return device.connected ? `1 ${device.connectedSince || ''}` : '0';
      case 'lastRefusal': return device.lastRefusal ? device.lastRefusal.time || '' : '';
      case 'lastMessageTime': return device.lastMessageTime || '';
      case 'lastSession': return device.lastSession ? device.lastSession.began || '' : '';
      case 'rate': return (device.rate || []).reduce((sum, count) => sum + count, 0);
      default: return device[key] === undefined || device[key] === null ? '' : device[key];
    }
  }

  function compareDevices(a, b) {
    const left = sortValue(a, sortKey);
    const right = sortValue(b, sortKey);
    // A value not there (no name, no message yet) goes last, whichever way the column sorts.
    if ((left === '') !== (right === '')) return left === '' ? 1 : -1;
    let order = 0;
    if (typeof left === 'number' && typeof right === 'number') order = left - right;
    else order = String(left).localeCompare(String(right));
    if (order === 0 && sortKey !== 'deviceId') order = a.deviceId.localeCompare(b.deviceId);
    return order * sortDirection;
  }

  function rateChart(counts) {
    const width = 120;
    const height = 26;
    const svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('width', String(width));
    svg.setAttribute('height', String(height));
    svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    svg.setAttribute('class', 'rate');
    const max = Math.max(1, ...counts);
    const step = counts.length > 1 ? width / (counts.length - 1) : width;
    const points = counts.map((count, i) => `${(i * step).toFixed(1)},${(height - 2 - (count / max) * (height - 4)).toFixed(1)}`);
    const area = document.createElementNS(svgNs, 'path');
    area.setAttribute('class', 'area');
    area.setAttribute('d', `M0,${height - 1} L${points.join(' L')} L${width},${height - 1} Z`);
    const line = document.createElementNS(svgNs, 'polyline');
    line.setAttribute('class', 'line');
    line.setAttribute('points', points.join(' '));
    const base = document.createElementNS(svgNs, 'line');
    base.setAttribute('class', 'base');
    base.setAttribute('x1', '0');
    base.setAttribute('x2', String(width));
    base.setAttribute('y1', String(height - 0.5));
    base.setAttribute('y2', String(height - 0.5));
    const title = document.createElementNS(svgNs, 'title');
    const total = counts.reduce((sum, count) => sum + count, 0);
    title.textContent = `${total} messages in the last 10 minutes; at most ${max === 1 && total === 0 ? 0 : max} in 10 seconds`;
    svg.append(title, area, line, base);
    return svg;
  }

  function makeRow(id) {
    const row = document.createElement('tr');
    row.setAttribute('data-device-id', id);
    for (const name of ['device-id', 'name', 'enabled', 'connected', 'last-minute', 'since-view', 'last-message',
      'last-session', 'last-refusal', 'rate']) {
      row.append(element('td', name));
    }
    const link = element('a', null, id);
    link.href = `#device=${encodeURIComponent(id)}`;
    row.cells[0].append(link);
    row.addEventListener('click', (event) => {
      if (event.target.closest('a')) return; // the link opens it itself
      location.hash = `#device=${encodeURIComponent(id)}`;
    });
    return row;
  }

  function setText(cell, text) {
    if (cell.textContent !== text) cell.textContent = text;
  }

  // The last session as class-status.sh words it, which tells whether the exercise is done:
  // "TIME to TIME: N messages, HOW", "TIME: N messages, HOW" (its end unseen), "since TIME: N
  // messages so far", or "-".
  function sessionText(session) {
    if (!session || typeof session !== 'object') return '-';
    const count = Number.isInteger(session.messages) ? session.messages : 0;
    const messages = `${count} ${count === 1 ? 'message' : 'messages'}`;
    const began = shownTime(session.began);
    if (!session.how) return `since ${began}: ${messages} so far`;
    return `${began}${session.ended ? ` to ${shownTime(session.ended)}` : ''}: ${messages}, ${session.how}`;
  }

  function fillRow(row, device) {
    // The name's and the last session's cells, then the others as they were before those came.
    setText(row.cells[1], device.name || '');
    const session = row.querySelector('td.last-session');
    setText(session, sessionText(device.lastSession));
    session.title = device.lastSession ? `${device.lastSession.began || ''} to ${device.lastSession.ended || ''}` : '';
    const cells = [row.cells[0], ...Array.from(row.cells).slice(2).filter((cell) => cell !== session)];
    setText(cells[1], device.enabled === false ? 'no' : device.enabled === true ? 'yes' : '-');
    cells[1].classList.toggle('no', device.enabled === false);

    const connected = cells[2];
    const since = device.connected && device.connectedSince ? `since ${shownTime(device.connectedSince)}` : '';
    const wanted = (device.connected ? 'yes' : 'no') + since;
    if (connected.textContent !== wanted) {
      connected.textContent = '';
      connected.append(document.createTextNode(device.connected ? 'yes' : 'no'));
      if (since) connected.append(element('span', 'since', since));
      connected.title = device.connectedSince || '';
    }
    connected.classList.toggle('yes', !!device.connected);

    setText(cells[3], String(device.messagesLastMinute ?? 0));
    const sinceView = String(device.messagesSinceView ?? 0);
    if (cells[4].textContent !== sinceView) {
      if (cells[4].textContent !== '') {
        row.classList.remove('fresh');
        void row.offsetWidth; // restarts the highlight
        row.classList.add('fresh');
      }
      cells[4].textContent = sinceView;
    }

    const last = cells[5];
    const lastText = shownTime(device.lastMessageTime) + (device.lastBody ? device.lastBody : '');
    if (last.textContent !== lastText) {
      last.textContent = shownTime(device.lastMessageTime);
      if (device.lastBody) last.append(element('span', 'preview', device.lastBody));
      last.title = device.lastMessageTime || '';
    }

    const refusal = device.lastRefusal;
    setText(cells[6], refusal ? `${shownTime(refusal.time)} ${refusal.reason}` : '-');
    cells[6].classList.toggle('some', !!refusal);
    cells[6].title = refusal ? `${refusal.time} ${refusal.reason}` : '';

    const rate = (device.rate || []).join(',');
    if (row.dataset.rate !== rate) {
      row.dataset.rate = rate;
      cells[7].replaceChildren(rateChart(device.rate || []));
    }
  }

  function clockOf(time) {
    return `${pad(time.getHours())}:${pad(time.getMinutes())}:${pad(time.getSeconds())}`;
  }

  // The header's word on the hub, and the "as of" marks on every figure while they are not live.
  function showLiveness() {
    const hub = (snapshot && snapshot.hub) || {};
    const live = streamUp && !!hub.connected;
    let words = 'connected';
    if (!streamUp && lastEvent === 0) words = 'connecting';
    else if (!streamUp) words = 'the view does not answer: nothing shown is live';
    else if (!hub.connected) words = `the view does not reach the hub: ${hub.reason || 'unknown'}`;
    setText($('hub-state'), words);
    $('hub-line').classList.toggle('up', live);
    $('hub-line').classList.toggle('down', !live);
    $('stream-state').hidden = streamUp;
    document.body.classList.toggle('stale', !live);
    const asOf = lastTrue ? `as of ${clockOf(lastTrue)}` : 'not yet known';
    for (const mark of document.querySelectorAll('.as-of')) {
      mark.hidden = live;
      setText(mark, live ? '' : asOf);
      mark.title = live || !lastTrue ? '' : lastTrue.toISOString();
    }
  }

  // How a student's device reaches the hub, read out or put on the projector: asked for at the
  // start and again when the hub has started anew (its names may have changed).
  let connectOf = undefined;  // the hub's start the shown answer is of
  async function loadConnect(hubStarted) {
    connectOf = hubStarted;
    const answer = await call('GET', '/api/connect');
    const info = answer.status === 200 && answer.body && typeof answer.body === 'object' ? answer.body : null;
    if (!info) {
      connectOf = undefined;
      return;
    }
    setText($('connect-host'), String(info.hostName || '-'));
    setText($('connect-port'), String(info.port ?? '-'));
    setText($('connect-fingerprint'), info.caFingerprint || 'no CA yet: start the hub (start.sh)');
    setText($('connect-names'), Array.isArray(info.names) ? info.names.join(', ') : '-');
    setText($('connect-ca'), info.caFile
      ? `Each device trusts the hub with ${info.caFile}; a student checks that its fingerprint is the one above.` : '');
  }

  // Machines that got no further than the TLS handshake or the login, by address, with what to do
  // (from the hub's log): shown only while the hub lists any.
  function showLoginFailures(failures) {
    const list = Array.isArray(failures) ? failures.filter((failure) => failure && typeof failure === 'object') : [];
    $('login-failures').hidden = list.length === 0;
    const key = JSON.stringify(list);
    if ($('login-failure-list').dataset.key === key) return;
    $('login-failure-list').dataset.key = key;
    $('login-failure-list').replaceChildren(...list.map((failure) => {
      const item = element('li', 'login-failure');
      item.append(element('span', 'address', failure.address ?? '?'),
        document.createTextNode(` at ${shownTime(failure.time)}: ${failure.failure ?? ''}`));
      if (failure.advice) item.append(element('span', 'advice', ` (${failure.advice})`));
      return item;
    }));
  }

  function showClass(data) {
    snapshot = data;
    if (data.hubStarted !== connectOf) loadConnect(data.hubStarted);
    const hub = data.hub || {};
    if (streamUp && hub.connected) lastTrue = new Date();
    showLiveness();
    showLoginFailures(data.loginFailures);
    $('hub-started').textContent = shownTime(data.hubStarted);
    $('view-started').textContent = shownTime(data.viewStarted);

    const devices = (data.devices || []).slice().sort(compareDevices);
    $('device-count').textContent = String(devices.length);
    $('connected-count').textContent = String(devices.filter((device) => device.connected).length);
    $('minute-count').textContent = String(devices.reduce((sum, device) => sum + (device.messagesLastMinute || 0), 0));
    $('class-empty').hidden = devices.length > 0;
    const wanted = $('search').value.trim().toLowerCase();
    let shown = 0;

    const body = $('class').tBodies[0];
    const listed = new Set();
    devices.forEach((device, index) => {
      listed.add(device.deviceId);
      let row = rows.get(device.deviceId);
      if (!row) {
        row = makeRow(device.deviceId);
        rows.set(device.deviceId, row);
      }
      fillRow(row, device);
      const found = wanted === '' || device.deviceId.toLowerCase().includes(wanted) ||
        (device.name || '').toLowerCase().includes(wanted);
      row.hidden = !found;
      if (found) shown += 1;
      if (body.rows[index] !== row) body.insertBefore(row, body.rows[index] || null);
    });
    for (const [id, row] of rows) {
      if (!listed.has(id)) {
        row.remove();
        rows.delete(id);
      }
    }
    setText($('search-count'), wanted === '' ? '' : `${shown} of ${devices.length}`);
    if (openId !== null) showDeviceState();
  }

  function sortBy(key) {
    if (sortKey === key) sortDirection = -sortDirection;
    else {
      sortKey = key;
      sortDirection = 1;
    }
    for (const header of document.querySelectorAll('#class th[data-sort]')) {
      const sorted = header.dataset.sort === sortKey;
      header.classList.toggle('sorted-up', sorted && sortDirection === 1);
      header.classList.toggle('sorted-down', sorted && sortDirection === -1);
      header.setAttribute('aria-sort', !sorted ? 'none' : sortDirection === 1 ? 'ascending' : 'descending');
    }
    if (snapshot) showClass(snapshot);
  }

  // ---- One device ----

  function deviceOfSnapshot(id) {
    if (!snapshot || !snapshot.devices) return null;
    return snapshot.devices.find((device) => device.deviceId === id) || null;
  }

  function showDeviceState() {
    const device = deviceOfSnapshot(openId);
    const state = $('device-state');
    setText($('device-name'), device && device.name ? device.name : '');
    setText($('device-session'), device ? `Last session: ${sessionText(device.lastSession)}` : '');
    setText($('device-record'), !device || !device.firstMessageTime ? ''
      : `First message ${shownTime(device.firstMessageTime)}; ${device.messagesTotal ?? 0} messages in all`);
    if (!device) {
      state.textContent = 'not registered on this hub';
      state.classList.remove('up');
      return;
    }
    state.textContent = device.connected
      ? `connected since ${shownTime(device.connectedSince)}`
      : (device.lastRefusal ? `not connected; last refused ${shownTime(device.lastRefusal.time)}: ${device.lastRefusal.reason}` : 'not connected');
    state.classList.toggle('up', !!device.connected);
    if (!enabledPending && typeof device.enabled === 'boolean') $('device-enabled').checked = device.enabled;
  }

  function propertyList(className, properties) {
    const list = element('div', className);
    for (const [name, value] of Object.entries(properties || {})) {
      const item = element('span', 'prop');
      item.append(element('span', 'name', name), element('span', 'value', value));
      list.append(item);
    }
    return list;
  }

  function messageItem(message, fresh) {
    const item = element('li', fresh ? 'message new' : 'message');
    const meta = element('div', 'meta');
    const received = element('span', 'received', shownTime(message.receivedTime));
    received.title = message.receivedTime || '';
    meta.append(received, propertyList('system-properties', message.systemProperties));
    item.append(meta, propertyList('application-properties', message.applicationProperties));
    item.append(element('pre', 'body', message.body));
    const notes = [];
    if (message.bodyOmitted > 0) notes.push(`${message.bodyOmitted} more bytes of the body not shown`);
    if (message.propertiesOmitted > 0) notes.push(`${message.propertiesOmitted} bytes of properties not shown`);
    if (notes.length > 0) item.append(element('div', 'omitted', notes.join('; ')));
    return item;
  }

  function addMessage(message) {
    const list = $('telemetry');
    list.prepend(messageItem(message, true));
    while (list.children.length > maxShownMessages) list.lastElementChild.remove();
    $('telemetry-empty').hidden = true;
  }

  async function loadRecent(id) {
    const answer = await call('GET', `/api/device?id=${encodeURIComponent(id)}`);
    if (openId !== id) return;
    const list = $('telemetry');
    const shown = new Set(Array.from(list.children, (item) => item.dataset.key));
    const messages = answer.status === 200 && answer.body && Array.isArray(answer.body.messages) ? answer.body.messages : [];
    // Those that came over the events meanwhile are shown already (newest first, as the window).
    const older = messages.filter((message) => !shown.has(keyOf(message)));
    for (const message of older) {
      const item = messageItem(message, false);
      item.dataset.key = keyOf(message);
      list.append(item);
    }
    $('telemetry-empty').hidden = list.children.length > 0;
  }

  function keyOf(message) {
    return `${message.receivedTime}\u0000${message.body}`;
  }

  function twinVersions(twin) {
    const properties = (twin && twin.properties) || {};
    const desired = properties.desired && properties.desired.$version;
    const reported = properties.reported && properties.reported.$version;
    return `desired version ${desired ?? '-'}, reported version ${reported ?? '-'}`;
  }

  async function loadTwin() {
    const id = openId;
    if (id === null) return;
    const answer = await call('GET', `/api/twin?id=${encodeURIComponent(id)}`);
    if (openId !== id) return;
    if (answer.status === 200 && answer.body && answer.body.twin) {
      const text = JSON.stringify(answer.body.twin, null, 2);
      if ($('twin').textContent !== text) $('twin').textContent = text;
      $('twin-versions').textContent = twinVersions(answer.body.twin);
    } else {
      $('twin').textContent = resultText(answer);
      $('twin-versions').textContent = '';
    }
  }

  // Each device's forms hold what was typed for it alone: kept when another device's page opens,
  // given back when its own opens again.
  const formFields = ['desired-patch', 'method-name', 'method-payload', 'method-timeout', 'c2d-body', 'c2d-properties'];
  const drafts = new Map();  // device id -> {field id: value}

  function keepDraft(id) {
    if (id === null) return;
    const values = {};
    for (const field of formFields) values[field] = $(field).value;
    drafts.set(id, values);
  }

  function restoreDraft(id) {
    const values = drafts.get(id) || {};
    for (const field of formFields) $(field).value = values[field] ?? $(field).defaultValue;
  }

  function nameButtons(id) {
    $('desired-send').textContent = `Send patch to ${id}`;
    $('method-send').textContent = `Call on ${id}`;
    $('c2d-send').textContent = `Send to ${id}`;
    $('enabled-label').textContent = `${id} may connect`;
  }

  function openDevice(id) {
    if (openId !== id) {
      keepDraft(openId);
      openId = id;
      restoreDraft(id);
      nameButtons(id);
      $('device-title').textContent = id;
      $('device-name').textContent = '';
      $('telemetry').replaceChildren();
      $('telemetry-empty').hidden = false;
      $('twin').textContent = '';
      $('twin-versions').textContent = '';
      for (const result of ['desired-result', 'method-result', 'c2d-result', 'enabled-result']) clearResult(result);
      loadRecent(id);
      loadTwin();
    }
    $('class-view').hidden = true;
    $('device').hidden = false;
    document.title = `${id} - Hub view`;
    showDeviceState();
    clearInterval(twinTimer);
    // Reported properties change as the device sends them; the hub tells no event of it.
    twinTimer = setInterval(loadTwin, 3000);
  }

  function closeDevice() {
    keepDraft(openId);
    openId = null;
    clearInterval(twinTimer);
    $('device').hidden = true;
    $('class-view').hidden = false;
    document.title = 'Hub view';
  }

  function route() {
    const hash = location.hash;
    if (hash.startsWith('#device=')) {
      let id = null;
      try { id = decodeURIComponent(hash.slice('#device='.length)); } catch (_) { id = null; }
      if (id !== null && id !== '') return openDevice(id);
    }
    closeDevice();
  }

  // ---- Forms ----

  // The answer shows on the page of the device it was for, and only there.
  async function send(kind, button, resultId, body) {
    const id = body.deviceId;
    button.disabled = true;
    clearResult(resultId);
    try {
      const answer = await call('POST', `/api/${kind}`, body);
      if (openId === id) showResult(resultId, answerWords(kind, id, answer), answer);
      return answer;
    } finally {
      button.disabled = false;
    }
  }

  $('desired-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const answer = await send('desired', $('desired-send'), 'desired-result',
      { deviceId: openId, patch: $('desired-patch').value });
    if (answer.status === 200) loadTwin();
  });

  $('method-form').addEventListener('submit', (event) => {
    event.preventDefault();
    send('method', $('method-send'), 'method-result', {
      deviceId: openId,
      method: $('method-name').value,
      payload: $('method-payload').value,
      timeout: $('method-timeout').value,
    });
  });

  $('c2d-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const properties = [];
    for (const line of $('c2d-properties').value.split('\n')) {
      const text = line.replace(/\r$/, '');
      if (text.trim() === '') continue;
      const equals = text.indexOf('=');
      if (equals <= 0) {
        showLocalProblem('c2d-result', `not sent to ${openId}: '${text}' is not NAME=VALUE`);
        return;
      }
      properties.push([text.slice(0, equals), text.slice(equals + 1)]);
    }
    send('c2d', $('c2d-send'), 'c2d-result', { deviceId: openId, body: $('c2d-body').value, properties });
  });

  $('device-enabled').addEventListener('change', async () => {
    const box = $('device-enabled');
    const wanted = box.checked;
    const id = openId;
    enabledPending = true;
    box.disabled = true;
    clearResult('enabled-result');
    try {
      const answer = await call('POST', '/api/enabled', { deviceId: id, enabled: wanted });
      if (answer.status !== 200) box.checked = !wanted;
      if (openId === id) showResult('enabled-result', answerWords('enabled', id, answer, wanted), answer);
    } finally {
      box.disabled = false;
      enabledPending = false;
    }
  });

  // The class as a file, as class-status.sh --csv writes it (the view makes it with the same code).
  // Asked for with the token in its header like every request, and handed to the browser as a
  // file from memory: a link to the route would have to carry the token in its address.
  $('class-csv').addEventListener('click', async () => {
    const button = $('class-csv');
    button.disabled = true;
    clearResult('class-csv-result');
    try {
      const answer = await call('GET', '/api/class.csv');
      if (answer.status !== 200 || typeof answer.body !== 'string') {
        showLocalProblem('class-csv-result', `no file: ${answer.status ? `${answer.status} ` : ''}${reasonOf(answer)}`);
        return;
      }
      const now = new Date();
      const name = `class-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.csv`;
      const address = URL.createObjectURL(new Blob([answer.body], { type: 'text/csv' }));
      const link = element('a');
      link.href = address;
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      // The browser has read it by then; the memory goes with the address.
      setTimeout(() => URL.revokeObjectURL(address), 60000);
      const lines = answer.body.split('\r\n').filter((line) => line !== '').length;
      const out = $('class-csv-result');
      out.replaceChildren(element('p', 'words', `saved as ${name}: ${Math.max(0, lines - 1)} devices`));
      out.classList.add('ok');
      out.classList.remove('failed');
    } finally {
      button.disabled = false;
    }
  });

  // ---- The whole class at once ----

  // The hub knows no request for every device: the owner's request for each in turn, as the
  // table lists them when the teacher confirms, and one line on what became of them.
  let wholeClassWanted = null;  // true, false: asked, waiting for the confirmation

  function askWholeClass(enabling) {
    const devices = (snapshot && snapshot.devices) || [];
    clearResult('all-result');
    if (devices.length === 0) {
      showLocalProblem('all-result', `no device is registered: none to ${enabling ? 'enable' : 'disable'}`);
      return;
    }
    wholeClassWanted = enabling;
    $('all-question').textContent = enabling
      ? `Enable all ${devices.length} devices? They may connect again with their keys.`
      : `Disable all ${devices.length} devices? Their connections are cut and their logins refused.`;
    $('all-yes').textContent = `${enabling ? 'Enable' : 'Disable'} all ${devices.length}`;
    $('all-confirm').hidden = false;
    $('all-yes').focus();
  }

  async function setWholeClass() {
    const enabling = wholeClassWanted;
    wholeClassWanted = null;
    $('all-confirm').hidden = true;
    if (enabling === null) return;
    const devices = ((snapshot && snapshot.devices) || []).map((device) => ({ id: device.deviceId, was: device.enabled }));
    for (const button of [$('all-enable'), $('all-disable')]) button.disabled = true;
    let changed = 0;
    const failed = [];
    try {
      for (const device of devices) {
        const answer = await call('POST', '/api/enabled', { deviceId: device.id, enabled: enabling });
        if (answer.status !== 200) failed.push(`${device.id}: ${reasonOf(answer)}`);
        else if (device.was !== enabling) changed += 1;
      }
    } finally {
      for (const button of [$('all-enable'), $('all-disable')]) button.disabled = false;
    }
    const done = devices.length - failed.length;
    let words = enabling
      ? `${done} of ${devices.length} devices enabled (${changed} of them were disabled): they may connect again with their keys`
      : `${done} of ${devices.length} devices disabled (${changed} of them were enabled): their connections are cut and their logins refused`;
    if (done === devices.length) words = words.replace(`${done} of ${devices.length}`, `all ${done}`);
    if (failed.length > 0) words += `; unchanged: ${failed.join('; ')}`;
    const out = $('all-result');
    out.replaceChildren(element('p', 'words', words));
    out.classList.toggle('ok', failed.length === 0);
    out.classList.toggle('failed', failed.length > 0);
  }

  $('all-enable').addEventListener('click', () => askWholeClass(true));
  $('all-disable').addEventListener('click', () => askWholeClass(false));
  $('all-yes').addEventListener('click', setWholeClass);
  $('all-no').addEventListener('click', () => {
    wholeClassWanted = null;
    $('all-confirm').hidden = true;
    showLocalProblem('all-result', 'nothing changed');
  });

  $('twin-refresh').addEventListener('click', loadTwin);
  // Each column's title is a button, so that the keyboard sorts as the mouse does.
  for (const header of document.querySelectorAll('#class th[data-sort]')) {
    const button = element('button', 'sort', header.textContent);
    button.type = 'button';
    header.replaceChildren(button);
    // A key on the button clicks it; the click reaches the title's cell.
    header.addEventListener('click', () => sortBy(header.dataset.sort));
  }
  $('search').addEventListener('input', () => { if (snapshot) showClass(snapshot); });
  $('back').addEventListener('click', (event) => {
    event.preventDefault();
    history.pushState(null, '', location.pathname + location.search);
    route();
  });
  window.addEventListener('hashchange', route);

  // ---- Live ----

  function listen() {
    const events = new EventSource(`/events?token=${encodeURIComponent(token)}`);
    // Open again is not live yet: the view sends the class first, and that says so.
    events.addEventListener('error', () => {
      // Closed for good: the view refused the stream (a token replaced by view.sh --new-token, or
      // none given); else the browser tries again by itself.
      if (events.readyState === EventSource.CLOSED) {
        $('stream-state').textContent =
          'Refused: this address is out of date; open the address that view.sh printed (STATE_DIR/view.url holds it)';
      }
      $('stream-state').hidden = false;
      // Open until now: what it last said held until now.
      if (streamUp && snapshot && snapshot.hub && snapshot.hub.connected) lastTrue = new Date();
      streamUp = false;
      showLiveness();
    });
    events.addEventListener('class', (event) => {
      streamUp = true;
      lastEvent = Date.now();
      try { showClass(JSON.parse(event.data)); } catch (error) { console.error(error); }
    });
    events.addEventListener('telemetry', (event) => {
      lastEvent = Date.now();
      let message;
      try { message = JSON.parse(event.data); } catch (error) { return; }
      if (message.deviceId === openId) {
        addMessage(message);
        $('telemetry').firstElementChild.dataset.key = keyOf(message);
      }
    });
  }

  setInterval(() => {
    if (streamUp && Date.now() - lastEvent > silentLimitMs) {
      streamUp = false;
      lastTrue = new Date(lastEvent);
      showLiveness();
    } else if (streamUp && snapshot && snapshot.hub && snapshot.hub.connected) {
      lastTrue = new Date();
    }
  }, 1000);

  sortBy('deviceId');
  route();
  showLiveness();
  listen();
})();

// The control port's page: reads /events (the meters ten times a second, the status and
// figures every second or when they change) and shows them. Every text from the encoder goes
// in as text, never as markup: a title or an output's name is whatever the station typed or
// its playout system sent.
'use strict';

(function () {
  const UNKNOWN = '\u2014';
  const FLOOR_DB = -30;            // the meters' bottom, as on the desktop
  const HOLD_LINE_PX = 2;
  const BAR = 'rgb(255, 204, 0)';
  const HOLD = 'rgb(255, 0, 0)';
  const STALE_MS = 3000;           // no event for this long: the link is lost

  const $ = (id) => document.getElementById(id);

  // --- Figures, written as the desktop's statistics write them -------------------------------

  const grouping = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

  function counted(value, singular) {
    return grouping.format(value) + ' ' + (value === 1 ? singular : singular + 's');
  }

  function oneDecimal(value) {
    const tenths = Math.round(Math.abs(value) * 10);
    const sign = value < 0 && tenths !== 0 ? '-' : '';
    return sign + Math.floor(tenths / 10) + '.' + (tenths % 10);
  }

  function withUnit(value, unit) {
    return value === null || value === undefined ? UNKNOWN : oneDecimal(value) + ' ' + unit;
  }

  function hoursMinutesSeconds(seconds) {
    const whole = Math.max(0, Math.floor(seconds));
    const h = Math.floor(whole / 3600);
    const m = Math.floor(whole / 60) % 60;
    const s = whole % 60;
    return h + ':' + String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0');
  }

  function spokenDuration(seconds) {
    const whole = Math.max(0, Math.floor(seconds));
    const pieces = [];
    if (whole >= 3600) pieces.push(Math.floor(whole / 3600) + ' h');
    if (Math.floor(whole / 60) % 60 > 0) pieces.push((Math.floor(whole / 60) % 60) + ' min');
    if (whole % 60 > 0 || pieces.length === 0) pieces.push((whole % 60) + ' s');
    return pieces.join(' ');
  }

  function kbps(bitsPerSecond) {
    return bitsPerSecond === null ? UNKNOWN : oneDecimal(bitsPerSecond / 1000) + ' kbit/s';
  }

  // --- Building blocks ----------------------------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // rows: [label, text, alarm?]
  function fillFigures(list, rows) {
    list.replaceChildren();
    for (const [label, text, alarm] of rows) {
      list.append(element('dt', '', label));
      list.append(element('dd', alarm ? 'alarm' : '', text));
    }
  }

  // --- Meters -------------------------------------------------------------------------------

  class Meter {
    constructor(canvas, label) {
      this.canvas = canvas;
      this.label = label;
      this.level = FLOOR_DB;
      this.hold = FLOOR_DB;
    }

    // Whole dB as the dialog takes them: truncated toward zero, nothing below the floor.
    set(levelDb, holdDb) {
      this.level = Math.max(Math.trunc(levelDb), FLOOR_DB);
      this.hold = Math.max(Math.trunc(holdDb), FLOOR_DB);
      this.label.textContent = levelDb <= -100 ? UNKNOWN : Math.trunc(levelDb) + ' dB';
    }

    draw() {
      const canvas = this.canvas;
      const ratio = window.devicePixelRatio || 1;
      const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
      const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      const g = canvas.getContext('2d');
      g.fillStyle = '#000';
      g.fillRect(0, 0, w, h);
      // The row of v dB: (v * h) / -30 + 1, truncated; 0 dB is the top row, -30 just below.
      const rowOf = (v) => Math.trunc((v * h) / FLOOR_DB) + 1;
      const top = Math.max(rowOf(this.level), 0);
      if (top < h) {
        g.fillStyle = BAR;
        g.fillRect(0, top, w, h - top);
      }
      const line = Math.max(1, Math.round(HOLD_LINE_PX * ratio));
      g.fillStyle = HOLD;
      g.fillRect(0, rowOf(this.hold) - (line - 1), w, line);
    }
  }

  const meters = {
    left: new Meter($('meter-left'), $('peak-left')),
    right: new Meter($('meter-right'), $('peak-right')),
  };
  let drawPending = false;

  function drawMeters() {
    drawPending = false;
    meters.left.draw();
    meters.right.draw();
  }

  function showLevels(levels) {
    meters.left.set(levels.leftPeak, levels.leftHold);
    meters.right.set(levels.rightPeak, levels.rightHold);
    if (!drawPending) {
      drawPending = true;
      window.requestAnimationFrame(drawMeters);
    }
  }

  // --- Status -------------------------------------------------------------------------------

  function outputBlock(output) {
    const block = element('article', 'output');
    const heading = element('h3');
    heading.append(element('span', '', output.output + '. ' + output.name));
    heading.append(element('span', 'state ' + (output.connected ? 'up' : 'down'),
                           output.connected ? 'connected' : 'not connected'));
    block.append(heading);
    const figures = element('dl', 'figures');
    fillFigures(figures, [
      ['Sent', counted(output.bytesSent, 'byte') + ' / ' + counted(output.unitsSent, 'unit')],
      ['Rate', output.bitsPerSecond === null ? UNKNOWN
        : kbps(output.bitsPerSecond) + ' over ' + output.rateWindowSeconds + ' s'],
      ['Connected', output.connected
        ? hoursMinutesSeconds(output.connectedSeconds) + ' (total ' + hoursMinutesSeconds(output.totalConnectedSeconds) + ')'
        : 'no (total ' + hoursMinutesSeconds(output.totalConnectedSeconds) + ')'],
      ['Reconnections', grouping.format(output.reconnections)],
      ['Overruns', grouping.format(output.overruns)],
      ['Listeners', output.listeners === null ? UNKNOWN : grouping.format(output.listeners)],
    ]);
    block.append(figures);
    return block;
  }

  function peakText(loudness) {
    const unit = loudness.peakKind === 'true' ? 'dBTP' : 'dBFS';
    const { left, right } = loudness.peakDb;
    if (left === null && right === null) return UNKNOWN;
    const one = (v) => (v === null ? UNKNOWN : oneDecimal(v));
    return one(left) + ' / ' + one(right) + ' ' + unit;
  }

  function showProgramme(programme) {
    const rows = [];
    const loudness = programme.loudness;
    if (loudness) {
      rows.push(['Momentary', withUnit(loudness.momentaryLufs, 'LUFS')]);
      rows.push(['Short-term', withUnit(loudness.shortTermLufs, 'LUFS')]);
      rows.push(['Integrated', withUnit(loudness.integratedLufs, 'LUFS')]);
      rows.push(['Range', withUnit(loudness.rangeLu, 'LU')]);
      rows.push(['Peaks', peakText(loudness)]);
    } else {
      rows.push(['Loudness', 'off']);
    }
    let silence = 'none';
    if (programme.silent) silence = 'alarm, ' + spokenDuration(programme.silentSeconds);
    else if (programme.silentSeconds >= 1) silence = spokenDuration(programme.silentSeconds);
    rows.push(['Silence', silence, programme.silent]);
    rows.push(['Clipping', programme.clippingAlarms === 0 ? 'none' : counted(programme.clippingAlarms, 'alarm'),
               programme.clippingAlarms > 0]);
    fillFigures($('programme'), rows);
  }

  function showStatus(status) {
    $('product').textContent = status.product;
    document.title = status.product;
    $('version').textContent = 'Version ' + status.version;
    $('title').textContent = status.title === '' ? UNKNOWN : status.title;

    // Line by line, and only a line that changed: the encoding time changes every second, and
    // the line below it (the server's address) stays selected while the operator copies it.
    const lines = $('status');
    while (lines.children.length > status.status.length) lines.lastElementChild.remove();
    status.status.forEach((text, i) => {
      const line = lines.children[i] || lines.appendChild(element('li'));
      if (line.textContent !== text) line.textContent = text;
    });

    const outputs = $('outputs');
    outputs.replaceChildren();
    for (const output of status.outputs) outputs.append(outputBlock(output));
    $('no-outputs').classList.toggle('hidden', status.outputs.length > 0);

    // The meters follow the levels events alone, which come ten times as often.
    showProgramme(status.programme);
  }

  // --- The link -----------------------------------------------------------------------------

  const badge = $('link');
  let lastEvent = 0;

  function setLink(state, text) {
    badge.className = 'badge ' + state;
    badge.textContent = text;
  }

  function heard() {
    lastEvent = Date.now();
    if (!badge.classList.contains('live')) setLink('live', 'live');
  }

  function connect() {
    const events = new EventSource('/events');
    events.addEventListener('levels', (event) => {
      heard();
      showLevels(JSON.parse(event.data));
    });
    events.addEventListener('status', (event) => {
      heard();
      showStatus(JSON.parse(event.data));
    });
    // The browser opens the stream again by itself after the server's retry time.
    events.addEventListener('error', () => setLink('lost', 'reconnecting'));
  }

  window.setInterval(() => {
    if (lastEvent !== 0 && Date.now() - lastEvent > STALE_MS) setLink('lost', 'no data');
  }, 1000);
  window.addEventListener('resize', () => window.requestAnimationFrame(drawMeters));

  drawMeters();
  connect();
})();

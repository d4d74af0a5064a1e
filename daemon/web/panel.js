// kestrumd's page: every board as a card, kept up to date from the daemon's event stream.
// No framework and nothing from elsewhere: the page's own files and /api/ only.
"use strict";

(function () {

// Every text of the page. Japanese in the panel's own words where the panel has them.
const TEXTS = {
  ja: {
    title: "kestrumd I/Oボード",
    connecting: "kestrumd に接続しています…",
    live: "kestrumd に接続",
    gone: "kestrumd との接続が切れました。再接続を待っています…",
    token: "アクセストークンが必要です",
    present: "接続",
    absent: "切断",
    unknown: "不明",
    port: "{port}入出力状態",
    output: "出力",
    input: "入力",
    on: "ON",
    off: "OFF",
    j2Config: "J2IO設定:0x{dir}({dirBits}) プルアップ:{pullup}",
    j1Config: "J1IO設定:0x{dir}({dirBits})",
    values: "{port}IO出力:0x{out}({outBits}) 入力:0x{in}({inBits})",
    pullupOn: "有",
    pullupOff: "無",
    pulse: "パルス {ms} ms",
    count: "カウント",
    reset: "リセット",
    safe: "安全状態: {cause}",
    safe_stop: "kestrumd の停止",
    safe_broker: "ブローカーに届きません",
    safe_watchdog: "ウォッチドッグ",
    noBoards: "I/Oボードが接続されていません",
    boardAbsent: "I/Oボードが接続されていません",
    failed: "エラー: {text}",
    refused: "エラー: 受け付けられませんでした ({status})",
    unreachable: "エラー: kestrumd に届きません",
    badToken: "エラー: アクセストークンが違います",
    tokenLabel: "アクセストークン",
    tokenOk: "OK",
    tokenCancel: "キャンセル",
    usb: "USB {vendor}:{product}",
    mqttOn: "MQTT 接続",
    mqttOff: "MQTT 切断",
    modbus: "Modbus クライアント {n}",
    http: "ブラウザ {n}",
    version: "kestrumd {version} ({id})",
  },
  en: {
    title: "kestrumd I/O boards",
    connecting: "Connecting to kestrumd…",
    live: "Connected to kestrumd",
    gone: "The connection to kestrumd is lost. Waiting to reconnect…",
    token: "An access token is needed",
    present: "Connected",
    absent: "Disconnected",
    unknown: "Unknown",
    port: "{port} input/output state",
    output: "Output",
    input: "Input",
    on: "ON",
    off: "OFF",
    j2Config: "J2\u00a0IO\u00a0settings:0x{dir}({dirBits}) pull-up:{pullup}",
    j1Config: "J1\u00a0IO\u00a0settings:0x{dir}({dirBits})",
    values: "{port}\u00a0IO\u00a0output:0x{out}({outBits}) input:0x{in}({inBits})",
    pullupOn: "on",
    pullupOff: "off",
    pulse: "Pulse {ms} ms",
    count: "Count",
    reset: "Reset",
    safe: "Safe levels: {cause}",
    safe_stop: "kestrumd stopping",
    safe_broker: "the broker is unreachable",
    safe_watchdog: "watchdog",
    noBoards: "No I/O board is connected",
    boardAbsent: "The I/O board is not connected",
    failed: "Error: {text}",
    refused: "Error: refused ({status})",
    unreachable: "Error: kestrumd can't be reached",
    badToken: "Error: wrong access token",
    tokenLabel: "Access token",
    tokenOk: "OK",
    tokenCancel: "Cancel",
    usb: "USB {vendor}:{product}",
    mqttOn: "MQTT connected",
    mqttOff: "MQTT disconnected",
    modbus: "Modbus clients {n}",
    http: "Browsers {n}",
    version: "kestrumd {version} ({id})",
  },
};

// The first of the browser's languages that the page has; Japanese when none is.
function choose_language() {
  const asked = navigator.languages && navigator.languages.length ? navigator.languages
                                                                   : [navigator.language || ""];
  for (const tag of asked) {
    const primary = String(tag).toLowerCase().split("-")[0];
    if (primary in TEXTS)
      return primary;
  }
  return "ja";
}

const LANGUAGE = choose_language();
const WORDS = TEXTS[LANGUAGE];
const TOKEN_KEY = "kestrumd-token";
const LINE_COUNTS = { j1: 8, j2: 4 };
const RETRY_MS = 2000;

function text(key, values) {
  let shown = WORDS[key];
  for (const name in values || {})
    shown = shown.split("{" + name + "}").join(String(values[name]));
  return shown;
}

function element(tag, classes, content) {
  const made = document.createElement(tag);
  if (classes)
    made.className = classes;
  if (content !== undefined)
    made.textContent = content;
  return made;
}

// "0xF0" or 240 as 240; anything else as 0.
function byte_of(value) {
  const number = typeof value === "number" ? value : Number(value);
  return Number.isInteger(number) ? number & 0xff : 0;
}

function hex2(value) {
  return byte_of(value).toString(16).padStart(2, "0");
}

function bits8(value) {
  return byte_of(value).toString(2).padStart(8, "0");
}

// ---- the daemon's state in the bar ----

const bar = {
  state: document.getElementById("daemon"),
  detail: document.getElementById("daemon-detail"),
};

function show_daemon_state(state) {
  bar.state.dataset.state = state;
  bar.state.textContent = text(state);
  document.body.classList.toggle("stale", state !== "live");
  for (const card of cards.values())
    show_presence(card);
}

function show_daemon(daemon) {
  const parts = [text("version", { version: daemon.version || "?", id: daemon.id || "?" })];
  if (daemon.mqtt && daemon.mqtt.enabled)
    parts.push(text(daemon.mqtt.connected ? "mqttOn" : "mqttOff"));
  if (daemon.modbus && daemon.modbus.enabled)
    parts.push(text("modbus", { n: daemon.modbus.clients }));
  if (daemon.http)
    parts.push(text("http", { n: daemon.http.clients }));
  bar.detail.textContent = parts.join(" · ");
}

// ---- the cards ----

const cards = new Map();   // board name -> its card's parts
const board_list = document.getElementById("boards");
const empty = document.getElementById("empty");

function make_line(card, port, line) {
  const tile = element("div", "line");
  tile.dataset.line = port + "/" + line;
  const head = element("div", "line-head");
  head.append(element("span", "bit", String(line)), element("span", "name"));
  const control = element("div", "control");
  const toggle = element("button", "switch");
  toggle.type = "button";
  toggle.setAttribute("role", "switch");
  toggle.append(element("span", "knob"), element("span", "word"));
  toggle.addEventListener("click", () => {
    const on = toggle.getAttribute("aria-checked") === "true";
    const body = {};
    body[port + "/" + line] = on ? "OFF" : "ON";
    act(card, toggle, "api/boards/" + encodeURIComponent(card.name) + "/outputs", body);
  });
  const lamp = element("span", "lamp");
  lamp.setAttribute("role", "img");
  control.append(toggle, lamp);
  const pulse = element("button", "pulse");
  pulse.type = "button";
  pulse.addEventListener("click", () => {
    act(card, pulse, line_path(card, port, line) + "/pulse", {});
  });
  const counter = element("div", "counter");
  const count = element("output", "count");
  const reset = element("button", "reset", text("reset"));
  reset.type = "button";
  reset.addEventListener("click", () => {
    act(card, reset, line_path(card, port, line) + "/count/reset", {});
  });
  counter.append(element("span", "count-word", text("count")), count, reset);
  tile.append(head, control, pulse, counter);
  return { tile, name: head.lastChild, toggle, lamp, pulse, counter, count };
}

function line_path(card, port, line) {
  return "api/boards/" + encodeURIComponent(card.name) + "/lines/" + port + "/" + line;
}

function make_card(name) {
  const card = { name, board: null, lines: {}, message_timer: 0 };
  card.root = element("article", "card");
  card.root.dataset.board = name;
  const head = element("header", "card-head");
  card.title = element("h2", "board-name", name);
  card.presence = element("span", "presence");
  card.presence.setAttribute("role", "status");
  card.usb = element("span", "usb");
  head.append(card.title, card.presence, card.usb);
  card.safe = element("p", "safe");
  card.safe.setAttribute("role", "alert");
  card.message = element("p", "message");
  card.message.setAttribute("role", "alert");
  card.root.append(head, card.safe, card.message);
  for (const port of ["j1", "j2"]) {
    const group = element("section", "port");
    group.dataset.port = port;
    group.append(element("h3", "port-name", text("port", { port: port.toUpperCase() })));
    const grid = element("div", "lines");
    card.lines[port] = [];
    for (let line = 0; line < LINE_COUNTS[port]; ++line) {
      const parts = make_line(card, port, line);
      card.lines[port].push(parts);
      grid.append(parts.tile);
    }
    group.append(grid);
    card.root.append(group);
  }
  // The panel's four status lines, in its order.
  card.status = element("div", "status");
  card.status_lines = {};
  for (const which of ["j2-config", "j1-config", "j2-values", "j1-values"]) {
    const shown = element("p", "status-line");
    shown.dataset.status = which;
    card.status_lines[which] = shown;
    card.status.append(shown);
  }
  card.root.append(card.status);
  cards.set(name, card);
  const later = [...cards.keys()].sort().indexOf(name) + 1;
  const next = [...cards.keys()].sort()[later];
  board_list.insertBefore(card.root, next ? cards.get(next).root : null);
  empty.hidden = true;
  return card;
}

function show_presence(card) {
  const board = card.board;
  const live = bar.state.dataset.state === "live";
  const present = live && board && board.present;
  card.root.dataset.present = live ? String(Boolean(board && board.present)) : "unknown";
  card.presence.textContent = text(live ? (present ? "present" : "absent") : "unknown");
  for (const button of card.root.querySelectorAll("button"))
    if (!button.classList.contains("busy"))
      button.disabled = !present;
}

function show_line(parts, line, port_levels) {
  const output = line.direction === "output";
  const on = Boolean(line.on);
  parts.tile.dataset.direction = output ? "output" : "input";
  parts.tile.dataset.on = String(on);
  parts.name.textContent = line.name || text(output ? "output" : "input");
  parts.name.classList.toggle("unnamed", !line.name);
  parts.toggle.hidden = !output;
  parts.lamp.hidden = output;
  const label = (line.name || text(output ? "output" : "input")) + " " + text(on ? "on" : "off");
  if (output) {
    parts.toggle.setAttribute("aria-checked", String(on));
    parts.toggle.setAttribute("aria-label", label);
    parts.toggle.lastChild.textContent = text(on ? "on" : "off");
  } else {
    parts.lamp.classList.toggle("lit", on);
    parts.lamp.setAttribute("aria-label", label);
    parts.lamp.textContent = text(on ? "on" : "off");
  }
  const pulses = output && Number.isInteger(line.pulse_ms) && line.pulse_ms > 0;
  parts.pulse.hidden = !pulses;
  if (pulses)
    parts.pulse.textContent = text("pulse", { ms: line.pulse_ms });
  const counted = typeof line.count === "number";
  parts.counter.hidden = !counted;
  if (counted)
    parts.count.textContent = String(line.count);
}

// A status line as the panel words it; on a narrow screen it wraps at its spaces only.
function show_status(shown, line) {
  if (shown.textContent === line)
    return;
  shown.replaceChildren();
  line.split(" ").forEach((part, index) => {
    if (index)
      shown.append(" ");
    shown.append(element("span", "", part));
  });
}

function show_board(board) {
  const card = cards.get(board.name) || make_card(board.name);
  card.board = board;
  card.usb.textContent = text("usb", { vendor: board.vendor_id || "?",
                                       product: board.product_id || "?" });
  const holds = board.safe && board.safe !== "off";
  card.safe.hidden = !holds;
  card.root.dataset.safe = board.safe || "off";
  if (holds)
    card.safe.textContent = text("safe", { cause: WORDS["safe_" + board.safe] || board.safe });
  const ports = board.ports || {};
  for (const port of ["j1", "j2"]) {
    const levels = ports[port] || {};
    for (const line of levels.lines || []) {
      const parts = card.lines[port][line.line];
      if (parts)
        show_line(parts, line, levels);
    }
  }
  const j1 = ports.j1 || {};
  const j2 = ports.j2 || {};
  show_status(card.status_lines["j2-config"], text("j2Config", {
    dir: hex2(j2.direction), dirBits: bits8(j2.direction),
    pullup: text(board.pullup ? "pullupOn" : "pullupOff") }));
  show_status(card.status_lines["j1-config"], text("j1Config", {
    dir: hex2(j1.direction), dirBits: bits8(j1.direction) }));
  for (const [which, port, levels] of [["j2-values", "J2", j2], ["j1-values", "J1", j1]])
    show_status(card.status_lines[which], text("values", {
      port, out: hex2(levels.output), outBits: bits8(levels.output),
      in: hex2(levels.input), inBits: bits8(levels.input) }));
  show_presence(card);
}

function tell(card, message) {
  card.message.textContent = message;
  card.message.hidden = !message;
  clearTimeout(card.message_timer);
  if (message)
    card.message_timer = setTimeout(() => tell(card, ""), 8000);
}

// ---- changes: JSON POSTs, with the token once the daemon asks for one ----

let token_asked = null;   // the one question for the token while it is open

function stored_token() {
  return sessionStorage.getItem(TOKEN_KEY);
}

function ask_token() {
  if (!token_asked)
    token_asked = new Promise((done) => {
      const dialog = document.getElementById("token-dialog");
      const input = document.getElementById("token-input");
      input.value = "";
      const finish = (token) => {
        dialog.close();
        token_asked = null;
        if (token)
          sessionStorage.setItem(TOKEN_KEY, token);
        done(token);
      };
      document.getElementById("token-form").onsubmit = (event) => {
        event.preventDefault();
        finish(input.value.trim());
      };
      document.getElementById("token-cancel").onclick = () => finish("");
      dialog.oncancel = () => finish("");
      dialog.showModal();
      input.focus();
    });
  return token_asked;
}

function headers_with_token(headers) {
  const token = stored_token();
  if (token)
    headers.Authorization = "Bearer " + token;
  return headers;
}

async function post(path, body) {
  for (let tries = 0; ; ++tries) {
    const answer = await fetch(path, {
      method: "POST", cache: "no-store", credentials: "same-origin",
      headers: headers_with_token({ "Content-Type": "application/json" }),
      body: JSON.stringify(body),
    });
    if (answer.status !== 401)
      return answer;
    // The token is missing or wrong: forget it; ask for it once per change.
    sessionStorage.removeItem(TOKEN_KEY);
    if (tries > 0 || !await ask_token())
      return answer;
  }
}

async function act(card, button, path, body) {
  button.classList.add("busy");
  button.disabled = true;
  try {
    const answer = await post(path, body);
    if (answer.ok) {
      tell(card, "");
    } else {
      let said = "";
      try {
        said = (await answer.json()).error || "";
      } catch (ignored) {
        said = "";
      }
      tell(card, answer.status === 503 ? text("boardAbsent")
                 : answer.status === 401 ? text("badToken")
                 : said ? text("failed", { text: said }) : text("refused", { status: answer.status }));
    }
  } catch (error) {
    tell(card, text("unreachable"));
  } finally {
    button.classList.remove("busy");
    show_presence(card);
  }
}

// ---- the event stream ----

function take_board(data) {
  show_board(JSON.parse(data));
}

function take_daemon(data) {
  show_daemon(JSON.parse(data));
  empty.hidden = cards.size > 0;
}

// EventSource reconnects by itself and sends Last-Event-ID, so nothing held is missed. It gives
// up only on an answer that is not a stream; then the page looks why and starts over.
function listen() {
  const events = new EventSource("api/events");
  events.addEventListener("board", (event) => take_board(event.data));
  events.addEventListener("daemon", (event) => take_daemon(event.data));
  events.onopen = () => show_daemon_state("live");
  events.onerror = () => {
    show_daemon_state("gone");
    if (events.readyState === EventSource.CLOSED)
      setTimeout(() => restart_listening(), RETRY_MS);
  };
}

async function restart_listening() {
  try {
    const answer = await fetch("api/daemon", { cache: "no-store",
                                              headers: headers_with_token({}) });
    if (answer.status === 401) {
      // Reads need the token too: EventSource can't send it, a fetched stream can.
      show_daemon_state("token");
      if (stored_token() || await ask_token())
        return stream();
    }
  } catch (ignored) {
    // Not there: try again as EventSource would.
  }
  listen();
}

// The stream read by fetch, with the token in its header; Last-Event-ID kept by hand.
async function stream() {
  let last_id = "";
  for (;;) {
    try {
      const headers = headers_with_token({ Accept: "text/event-stream" });
      if (last_id)
        headers["Last-Event-ID"] = last_id;
      const answer = await fetch("api/events", { cache: "no-store", headers });
      if (answer.status === 401) {
        sessionStorage.removeItem(TOKEN_KEY);
        show_daemon_state("token");
        if (!await ask_token())
          return;
        continue;
      }
      if (!answer.ok || !answer.body)
        throw new Error(String(answer.status));
      show_daemon_state("live");
      const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
      let held = "";
      let event = { type: "message", data: [], id: null };
      for (;;) {
        const { value, done } = await reader.read();
        if (done)
          break;
        held += value;
        const lines = held.split(/\r\n|\r|\n/);
        held = lines.pop();
        for (const line of lines) {
          if (line === "") {
            if (event.id !== null)
              last_id = event.id;
            if (event.type === "board" && event.data.length)
              take_board(event.data.join("\n"));
            else if (event.type === "daemon" && event.data.length)
              take_daemon(event.data.join("\n"));
            event = { type: "message", data: [], id: null };
            continue;
          }
          if (line[0] === ":")
            continue;
          const colon = line.indexOf(":");
          const field = colon < 0 ? line : line.slice(0, colon);
          const value_of = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
          if (field === "event")
            event.type = value_of;
          else if (field === "data")
            event.data.push(value_of);
          else if (field === "id")
            event.id = value_of;
        }
      }
    } catch (ignored) {
      // Gone: told below, tried again.
    }
    show_daemon_state("gone");
    await new Promise((later) => setTimeout(later, RETRY_MS));
  }
}

// ---- start ----

document.documentElement.lang = LANGUAGE;
document.title = text("title");
document.getElementById("title").textContent = text("title");
document.getElementById("token-label").textContent = text("tokenLabel");
document.getElementById("token-ok").textContent = text("tokenOk");
document.getElementById("token-cancel").textContent = text("tokenCancel");
empty.textContent = text("noBoards");
show_daemon_state("connecting");
listen();

})();

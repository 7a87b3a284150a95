// The dashboard page: one document with its styles and script inline, so the
// browser fetches nothing but the page, its state and its WebSocket.
#include "velmora/dashboard/server.hpp"

namespace velmora::dashboard {

// Gives the whole page as one text, built on the first call and kept for the rest of the program.
// The function-local static is initialised once, and the language makes that run once even when
// threads call together, so every caller gets a reference to the same string that stays valid. The
// page holds no server state of its own: it reads the latest state, the past sessions and the live
// feed from /api/state, /api/sessions and /ws of the host that served it.
const std::string& dashboard_page() {
    // The raw literal with the PAGE delimiter lets the markup, styles and script keep their
    // quotes, backslashes and parentheses as written; only a closing parenthesis followed by PAGE
    // and a quote ends it, so the page text must not hold that sequence. The script reads
    // /api/state once, and the past sessions at start and every 60 seconds. It keeps a WebSocket
    // open, retrying 2 seconds after each close. A "snapshot" message replaces the chart's points.
    // An "update" appends its point unless it repeats the last point's timestamp and equity, and
    // past 2000 points the oldest is dropped.
    static const std::string page = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmora dashboard</title>
<style>
  :root { --bg:#0f1419; --panel:#182029; --text:#e6e9ee; --dim:#8a97a6; --up:#2fbf71; --down:#e5534b; --line:#4aa3ff; }
  * { box-sizing: border-box; }
  body { margin:0; font:14px/1.4 system-ui, sans-serif; background:var(--bg); color:var(--text); }
  header { display:flex; gap:16px; align-items:baseline; padding:14px 20px; border-bottom:1px solid #26313d; }
  header h1 { font-size:18px; margin:0; }
  #status { padding:2px 10px; border-radius:10px; background:#26313d; font-size:12px; }
  #status.running { background:#1f5f3c; } #status.waiting { background:#6b5518; }
  #status.error { background:#7a2723; } #status.stopped { background:#3a4654; }
  #conn { margin-left:auto; color:var(--dim); font-size:12px; }
  main { display:grid; grid-template-columns: 2fr 1fr; gap:16px; padding:16px 20px; }
  section { background:var(--panel); border-radius:8px; padding:12px 14px; }
  section h2 { font-size:13px; text-transform:uppercase; letter-spacing:.06em; color:var(--dim); margin:0 0 8px; }
  .figures { display:flex; gap:28px; flex-wrap:wrap; }
  .figure .label { color:var(--dim); font-size:12px; }
  .figure .value { font-size:22px; font-variant-numeric: tabular-nums; }
  canvas { width:100%; height:220px; display:block; }
  table { width:100%; border-collapse:collapse; font-variant-numeric: tabular-nums; }
  th, td { text-align:right; padding:4px 6px; border-bottom:1px solid #26313d; }
  th:first-child, td:first-child { text-align:left; }
  .up { color:var(--up); } .down { color:var(--down); } .dim { color:var(--dim); }
  .wide { grid-column: 1 / -1; }
</style>
</head>
<body>
<header>
  <h1 id="bot">Velmora</h1>
  <span id="status">starting</span>
  <span id="symbols" class="dim"></span>
  <span id="conn">connecting...</span>
</header>
<main>
  <section>
    <h2>Account</h2>
    <div class="figures">
      <div class="figure"><div class="label">Equity (PKR)</div><div class="value" id="equity">-</div></div>
      <div class="figure"><div class="label">Cash (PKR)</div><div class="value" id="cash">-</div></div>
      <div class="figure"><div class="label">Positions (PKR)</div><div class="value" id="pvalue">-</div></div>
      <div class="figure"><div class="label">Updated</div><div class="value dim" id="updated" style="font-size:14px">-</div></div>
    </div>
    <canvas id="chart" width="900" height="220"></canvas>
  </section>
  <section>
    <h2>Positions</h2>
    <table><thead><tr><th>Symbol</th><th>Qty</th><th>Avg cost</th><th>Mark</th><th>P&amp;L</th></tr></thead>
    <tbody id="positions"></tbody></table>
  </section>
  <section class="wide">
    <h2>Recent trades</h2>
    <table><thead><tr><th>Time</th><th>Symbol</th><th>Side</th><th>Qty</th><th>Price</th><th>Realised P&amp;L</th></tr></thead>
    <tbody id="trades"></tbody></table>
  </section>
  <section class="wide">
    <h2>Past sessions</h2>
    <table><thead><tr><th>Session</th><th>Started</th><th>Mode</th><th>Points</th><th>Last equity</th></tr></thead>
    <tbody id="sessions"></tbody></table>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
// State read back from files or pushed by a publisher is shown only where it
// has the shape the page expects; anything else is passed over, so one odd
// value never stops the rest from showing.
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const objects = (v) => Array.isArray(v) ? v.filter(isObject) : [];
// The only ways the page turns a value into text or a number. Plain values
// (text, numbers, true/false) convert; anything else is blank text or no
// number, since converting an object runs whatever it holds in place of its
// own conversion (or throws) and a page must never stop on one.
const text = (v) => typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : "";
const num = (v) => typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
// Whole rupees; what rounds to nothing is 0, never "-0".
const money = (v) => (typeof v === "number" && isFinite(v)) ? (Math.abs(v) < 0.5 ? 0 : v).toLocaleString("en-US", {maximumFractionDigits: 0}) : "-";
// The first of `values` that is a finite number, as a number; else null.
const firstNumber = (...values) => { for (const v of values) { const n = num(v); if (isFinite(n)) return n; } return null; };
const price = (v) => { const n = num(v); return isFinite(n) ? n.toFixed(2) : "-"; };
let history = [];

// Times are shown in exchange time, to the second: "2024-05-06 10:15:00 GMT+5".
const clock = new Intl.DateTimeFormat("en-GB", {timeZone: "Asia/Karachi", year: "numeric", month: "2-digit",
  day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23", timeZoneName: "short"});
function when(value) {
  const shown = text(value);
  if (shown === "") return "-";
  let iso = shown.replace(/(\.\d{3})\d+/, "$1");
  if (!/([zZ]|[+-]\d\d:?\d\d)$/.test(iso)) iso += "Z";  // a time without an offset is UTC
  const d = new Date(iso);
  if (isNaN(d.getTime())) return shown;
  const p = Object.fromEntries(clock.formatToParts(d).map(part => [part.type, part.value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second} ${p.timeZoneName}`;
}
const statusClass = {"running": "running", "waiting for market open": "waiting", "error": "error", "stopped": "stopped"};

function cell(content, cls) { const td = document.createElement("td"); td.textContent = content; if (cls) td.className = cls; return td; }
function row(cells) { const tr = document.createElement("tr"); cells.forEach(c => tr.appendChild(c)); return tr; }
function fill(id, rows) { const body = $(id); body.replaceChildren(...rows); }
// The colour of a figure shown in whole rupees: none for one shown as 0 or "-".
function sign(v) { const n = num(v); return !isFinite(n) ? "" : n >= 0.5 ? "up" : n <= -0.5 ? "down" : ""; }

// Every figure of a row comes from one price: the one the row was valued at
// (its price, or its value over its quantity; a revaluation replaces the rows
// but not the last report's prices, which are then of another moment), else
// the last price of its symbol. The P&L is worked out from that mark and the
// cost, so that its sign always agrees with mark minus cost and the rows add
// up to the account's positions value; a row without a cost shows its own
// P&L when it carries its own price, and none otherwise.
function positionRows(state) {
  let list = state.positions;
  if (isObject(list)) list = Object.entries(list).map(([symbol, qty]) => ({symbol, qty}));
  const prices = isObject(state.prices) ? state.prices : {};
  return objects(list).map(p => {
    const symbol = text(p.symbol);
    const qty = num(p.qty ?? p.quantity ?? 0);
    const avg = num(p.avg_cost ?? NaN);
    const own = firstNumber(p.price, p.current_price, p.market_price, qty !== 0 ? num(p.market_value ?? NaN) / qty : NaN);
    const mark = own ?? firstNumber(Object.hasOwn(prices, symbol) ? prices[symbol] : null, avg) ?? NaN;
    const pnl = isFinite(avg) ? qty * (mark - avg) : own !== null ? num(p.unrealized_pnl) : NaN;
    return row([cell(symbol), cell(isFinite(qty) ? text(qty) : "-"), cell(price(avg)), cell(price(mark)), cell(money(pnl), sign(pnl))]);
  });
}

function tradeRows(state) {
  return objects(state.recent_trades).slice(0, 50).map(t => row([
    cell(when(t.timestamp ?? t.ts)), cell(text(t.symbol)), cell(text(t.side), t.side === "BUY" ? "up" : "down"),
    cell(text(t.quantity ?? t.qty)), cell(price(t.price)), cell(money(num(t.pnl_realized ?? t.realized_pnl ?? 0)))]));
}

function drawChart() {
  const canvas = $("chart"), ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, pad = 28;
  ctx.clearRect(0, 0, w, h);
  const points = history.map(p => num(p.equity)).filter(v => isFinite(v));
  if (points.length < 2) { ctx.fillStyle = "#8a97a6"; ctx.fillText("Waiting for equity points...", pad, h / 2); return; }
  let lo = Math.min(...points), hi = Math.max(...points);
  if (hi === lo) { hi += 1; lo -= 1; }
  ctx.strokeStyle = "#26313d"; ctx.fillStyle = "#8a97a6"; ctx.font = "11px system-ui";
  for (let i = 0; i <= 3; i++) {
    const y = pad + (h - 2 * pad) * i / 3, v = hi - (hi - lo) * i / 3;
    ctx.beginPath(); ctx.moveTo(pad, y); ctx.lineTo(w - 4, y); ctx.stroke(); ctx.fillText(money(v), 2, y - 2);
  }
  ctx.strokeStyle = "#4aa3ff"; ctx.lineWidth = 2; ctx.beginPath();
  points.forEach((v, i) => {
    const x = pad + (w - pad - 4) * i / (points.length - 1), y = pad + (h - 2 * pad) * (hi - v) / (hi - lo);
    if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
  });
  ctx.stroke();
}

function show(state) {
  if (!isObject(state)) return;
  const bot = isObject(state.bot) ? state.bot : {};
  $("bot").textContent = "Velmora - " + text(bot.id);
  $("symbols").textContent = (Array.isArray(bot.symbols) ? bot.symbols : []).map(text).filter(s => s !== "").join(", ");
  const status = text(state.status);
  $("status").textContent = status;
  $("status").className = Object.hasOwn(statusClass, status) ? statusClass[status] : "";
  $("equity").textContent = money(state.equity);
  $("cash").textContent = money(state.cash);
  $("pvalue").textContent = money(state.positions_value);
  $("updated").textContent = when(state.updated_at);
  fill("positions", positionRows(state));
  fill("trades", tradeRows(state));
  drawChart();
}

function loadSessions() {
  fetch("/api/sessions").then(r => r.json()).then(list => {
    fill("sessions", objects(list).map(s => {
      const info = isObject(s.session_info) ? s.session_info : {};
      return row([cell(text(s.session_id)), cell(when(info.start_time)), cell(text(info.mode)),
                  cell(text(s.points)), cell(money(isObject(s.snapshot) ? s.snapshot.equity : NaN))]);
    }));
  }).catch(() => {});
}

function connect() {
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  ws.onopen = () => { $("conn").textContent = "live"; };
  ws.onclose = () => { $("conn").textContent = "disconnected, retrying..."; setTimeout(connect, 2000); };
  ws.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (!isObject(message) || !isObject(message.state)) return;
    if (message.type === "snapshot") {
      history = objects(message.state.equity_history);
      show(message.state);
    } else if (message.type === "update") {
      const p = message.point;
      if (isObject(p) && (history.length === 0 || history[history.length - 1].timestamp !== p.timestamp || history[history.length - 1].equity !== p.equity)) {
        history.push(p);
        if (history.length > 2000) history.shift();
      }
      show(message.state);
    }
  };
}

fetch("/api/state").then(r => r.json()).then(state => { history = objects(state?.equity_history); show(state); }).catch(() => {});
loadSessions();
setInterval(loadSessions, 60000);
connect();
</script>
</body>
</html>
)PAGE";
    // In the positions table a row's mark is its own price, else its market value over its
    // quantity, else its symbol's last price, else its average cost. The P&L is quantity times
    // mark minus cost: 10 shares at a cost of 100 marked at 105 give 50, shown green, while a P&L
    // of -0.4 shows as 0 with no colour. A time without an offset is read as UTC and shown in
    // Asia/Karachi time. The chart spans the lowest to the highest equity; a flat series is
    // widened by 1 each way.
    return page;
}

}  // namespace velmora::dashboard

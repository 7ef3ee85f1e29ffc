// app.js -- the node's own chat page. It talks only to this node's HTTP API, with the
// same calls the companion app makes. It reads the lists once, then follows the node's
// change stream (/api/events), reading again only what an event names; while the
// stream is down it polls once a second instead. Everything that comes from peers
// (names, texts, file names) is put into the page as text, never as HTML.
"use strict";

(() => {
  const POLL_MS = 1000;          // without the stream: conversations and the open conversation's messages
  const VISIBLE_MS = 9000;       // without the stream: "in view" told to the node this often (it forgets after 10 s)
  const STREAM_RETRY_MS = 15000; // a failed stream is tried again after this
  const STATE_EVERY = 3;         // peers and contacts on every third poll
  const FILE_CHECK_MS = 2000;    // without the stream: how often the fetches of files not yet here are asked for
  const LOG_CAP = 300;           // messages the node keeps of a conversation
  const MAX_UPLOAD = @TOVRAK_MAX_UPLOAD@;  // the node's upload limit, written in by the build
  const TITLE = "tovrak-lan · 聊天";

  const S = {
    me: null,          // {id, name, ip, port}
    peers: [],         // live peers from /api/state
    contacts: [],      // every contact from /api/state, live or not
    convs: [],
    open: null,        // key of the open conversation
    msgs: [],
    files: new Map(),  // file id -> {ready, looked, fetch} for files sent to us
    fetchesAt: 0,      // when /api/fetches was last asked (while polling)
    toEnd: false,      // scroll to the newest message at the next render
    ticks: 0,
    polling: false,
    again: false,
    timer: 0,
    sigConvs: "",
    sigPeers: "",
    live: false,       // the change stream is open: no polling
    es: null,
    lastId: "",        // of the last event seen: a stream opened anew goes on from there
    dirty: new Set(),  // what events asked to read again: "convs", "state", "msgs"
    flushing: false,
    sent: new Map(),   // message id -> what became of it (sentState) for what we sent
    delivFor: null,    // the conversation whose deliveries were read since the stream opened
    reading: 0,        // reads of the deliveries in flight
    held: null,        // delivery events that came while they were being read
    asOf: ["", 0],
    fetchEvents: 0,    // "fetch" events so far: a read of /api/fetches never overrules a later one     // run and seq of the last event the last read of the deliveries covered
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- The node's API ------------------------------------------------------------

  async function api(path, init) {
    const r = await fetch(path, Object.assign({ cache: "no-store" }, init));
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  }

  function postJSON(path, body) {
    return api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  }

  function fileURL(id, download) {
    return "/api/file?id=" + encodeURIComponent(id) + (download ? "&dl=1" : "");
  }

  const ERRORS = {
    "bad json": "请求格式不对",
    "empty": "消息是空的",
    "read": "上传失败：文件为空、太大或传输中断",
    "mkdir": "本机无法创建文件夹",
    "write": "本机无法保存文件",
    "POST only": "请求方式不对",
  };
  const errorText = (e) => ERRORS[e] || String(e || "未知错误");

  // ---- Names and times ---------------------------------------------------------------

  function contactOf(id) {
    return S.peers.find((p) => p.id === id) || S.contacts.find((c) => c.id === id) || null;
  }

  function isDirect(key) { return key.startsWith("dm:"); }

  function convTitle(key, conv) {
    if (key === "all") return "所有人";
    if (isDirect(key)) {
      const id = key.slice(3);
      const c = contactOf(id);
      return (conv && conv.name) || (c && c.name) || id || "（无名设备）";
    }
    return (conv && conv.name) || key;
  }

  function pad(n) { return String(n).padStart(2, "0"); }

  function timeText(ts) {
    if (!ts) return "";
    const d = new Date(ts * 1000), now = new Date();
    const hm = pad(d.getHours()) + ":" + pad(d.getMinutes());
    if (d.toDateString() === now.toDateString()) return hm;
    const md = pad(d.getMonth() + 1) + "-" + pad(d.getDate());
    if (d.getFullYear() === now.getFullYear()) return md + " " + hm;
    return d.getFullYear() + "-" + md + " " + hm;
  }

  function sizeText(n) {
    if (!(n > 0)) return "";
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + " MB";
    return (n / 1024 / 1024 / 1024).toFixed(2) + " GB";
  }

  // ---- Polling -----------------------------------------------------------------------

  // Runs one poll now; a call while one is running makes another follow it at once.
  async function kick() {
    if (S.polling) { S.again = true; return; }
    S.polling = true;
    clearTimeout(S.timer);
    try {
      do {
        S.again = false;
        await pollOnce();
      } while (S.again);
    } finally {
      S.polling = false;
      if (!S.live) S.timer = setTimeout(kick, POLL_MS);
    }
  }

  async function pollOnce() {
    try {
      if (!S.me || (!S.live && S.ticks % STATE_EVERY === 0)) await loadState();
      S.ticks++;
      await loadConvs();
      if (S.open !== null) {
        await loadMessages(S.open);
        if (!S.live || S.delivFor !== S.open) await loadDeliveries(S.open);
      }
      await checkFiles();
      $("offline").hidden = true;
    } catch (e) {
      $("offline").hidden = false;
    }
  }

  async function loadState() {
    const st = await api("/api/state");
    S.me = { id: st.me.id, name: st.me.name, ip: st.local_ip, port: st.port };
    S.peers = st.peers || [];
    S.contacts = st.contacts || [];
    renderMe();
    renderPeers();
    renderChatHead();
    if (!S.live) await tellVisible();
  }

  // The node's self-check, and that this page is open and in view: while it is, the
  // node's Windows runner shows no notification of its own. With the stream, the
  // stream itself says whether the page is in view (it is opened anew when that
  // changes), and the hint's changes come as events; without it, this is asked with
  // each read of the state and every few seconds while the page is in view.
  async function tellVisible() {
    const n = await api("/api/notice?page=" + (document.visibilityState === "visible" ? "visible" : "hidden"));
    showHint(n);
  }

  function showHint(n) {
    $("lan-hint").textContent = n.hint || "";
    $("lan-hint").hidden = !n.alone;
  }

  // What became of what we sent: the node's record of the open conversation's
  // messages, read once; then the "outbox" and "delivery" events keep it. Events that
  // come while it is read wait, and only those after what the reply covers (as_of)
  // are applied, so that none is lost or counted twice.
  function sentState() {
    return { total: undefined, delivered: 0, droppedCount: 0, pending: new Set(), dropped: new Set() };
  }

  function sentOf(mid) {
    if (!S.sent.has(mid)) S.sent.set(mid, sentState());
    return S.sent.get(mid);
  }

  function eventPos(id) {
    const i = String(id || "").lastIndexOf("-");
    return [String(id || "").slice(0, i), Number(String(id || "").slice(i + 1)) || 0];
  }

  async function loadDeliveries(key) {
    if (!S.reading++) S.held = [];
    let r = null;
    try {
      r = await api("/api/deliveries?conv=" + encodeURIComponent(key));
    } finally {
      // Of two reads at once, the one that covers more events wins.
      const [run, seq] = r ? eventPos(r.as_of) : ["", 0];
      if (r && r.conv === S.open && (run !== S.asOf[0] || seq >= S.asOf[1])) {
        const listed = new Set();
        for (const d of r.deliveries || []) {
          listed.add(d.mid);
          S.sent.set(d.mid, { total: d.total, delivered: d.delivered, droppedCount: d.dropped_count,
                              pending: new Set(d.pending), dropped: new Set(d.dropped) });
        }
        for (const m of S.msgs) if (m.dir === "out" && m.id && !listed.has(m.id)) S.sent.delete(m.id);
        S.asOf = [run, seq];
        S.delivFor = key;
      }
      if (!--S.reading) {
        const held = S.held;
        S.held = null;
        for (const h of held) applyDelivery(...h);
        renderMessages();
      }
    }
  }

  function applyDelivery(type, d, id) {
    if (S.held) { S.held.push([type, d, id]); return; }
    const [run, seq] = eventPos(id);
    if (run === S.asOf[0] && seq <= S.asOf[1]) return;  // the last read holds it already
    const st = sentOf(d.mid);
    if (type === "delivery") {
      st.total = d.total;
      st.delivered = d.delivered;
      st.droppedCount = d.dropped;
    } else if (d.state === "queued") {
      st.pending.add(d.peer);
    } else {
      st.pending.delete(d.peer);
      if (d.state === "dropped") st.dropped.add(d.peer);
    }
  }

  // ---- The change stream ---------------------------------------------------------------

  function openStream() {
    if (!window.EventSource) return;
    let es;
    const url = "/api/events?page=" + (document.visibilityState === "visible" ? "visible" : "hidden") +
                (S.lastId ? "&last=" + encodeURIComponent(S.lastId) : "");
    try { es = new EventSource(url); } catch (e) { return; }
    S.es = es;
    // Opened anew without an event seen, the stream cannot go on from the last one:
    // what changed until the node has it is read once it has.
    const fromNow = !S.lastId;
    es.onopen = () => {
      const was = S.live;
      S.live = true;
      document.body.dataset.live = "1";  // for the eye of a test: the page follows the stream
      clearTimeout(S.timer);
      $("stream-note").hidden = true;
      if (!was || fromNow) { forgetReads(); kick(); }  // read everything once; from now on the events say what changed
    };
    es.onerror = () => {
      // EventSource comes back by itself; until it does, the page polls.
      if (S.live) { S.live = false; document.body.dataset.live = "0"; kick(); }
      if (es.readyState === EventSource.CLOSED) {
        $("stream-note").hidden = false;
        S.es = null;
        setTimeout(openStream, STREAM_RETRY_MS);
      }
    };
    const on = (type, f) => es.addEventListener(type, (e) => {
      let d = {};
      if (e.lastEventId) S.lastId = e.lastEventId;
      try { d = JSON.parse(e.data || "{}"); } catch (x) { return; }
      f(d, e.lastEventId);
    });
    on("message", (d) => {
      mark("convs");
      if (d.conv === S.open) mark("msgs");
      if (d.dir === "in") notifyLater(d);
    });
    on("conv", () => mark("convs"));
    on("peer", () => mark("state"));
    on("notice", showHint);
    on("resync", () => {
      forgetReads();
      for (const what of ["state", "convs", "all", "deliveries", "notice"]) mark(what);
    });
    for (const type of ["outbox", "delivery"]) on(type, (d, id) => { applyDelivery(type, d, id); renderMessages(); });
    on("fetch", (d) => {
      const f = fileOf(d.file_id);
      f.told = ++S.fetchEvents;
      if (d.state === "stored") { f.ready = true; f.fetch = null; S.sigConvs = ""; }
      else f.fetch = Object.assign({}, f.fetch, d);
      renderMessages();
    });
  }

  // What was read once and then followed by events is read again after a resync or a
  // gap in the stream.
  function forgetReads() {
    S.delivFor = null;
    for (const f of S.files.values()) f.seen = false;
  }

  // Events that ask to read a list again are gathered, and each list is read once.
  function mark(what) {
    S.dirty.add(what);
    if (!S.flushing) { S.flushing = true; setTimeout(flushDirty, 0); }
  }

  async function flushDirty() {
    try {
      while (S.dirty.size) {
        const d = new Set(S.dirty);
        S.dirty.clear();
        try {
          if (d.has("state")) await loadState();
          if (d.has("notice")) await tellVisible();
          if (d.has("convs")) await loadConvs();
          if (d.has("all") && S.open !== null) await loadMessages(S.open);
          else if (d.has("msgs") && S.open !== null) await loadNewMessages(S.open);
          if (d.has("deliveries") && S.open !== null) await loadDeliveries(S.open);
          await checkFiles();
          $("offline").hidden = true;
        } catch (e) { $("offline").hidden = false; }
      }
    } finally { S.flushing = false; }
  }

  // ---- Notifications -----------------------------------------------------------------

  function canNotify() { return "Notification" in window; }

  function renderNotifyButton() {
    const b = $("notify");
    b.hidden = !canNotify() || Notification.permission !== "default";
  }

  // A message that came while the page is hidden: once its conversation is read, a
  // notification names it; clicking it opens the conversation.
  async function notifyLater(d) {
    if (document.visibilityState === "visible" || !canNotify() || Notification.permission !== "granted") return;
    let body = "新消息";
    try {
      const r = await api("/api/messages?conv=" + encodeURIComponent(d.conv));
      const m = (r.messages || []).find((x) => x.id === d.id);
      if (m) body = (m.sender_name || m.sender_id || "") + "：" + (m.text || m.file_name || "");
    } catch (e) { /* the title alone */ }
    const conv = S.convs.find((c) => c.id === d.conv);
    const n = new Notification(convTitle(d.conv, conv), { body, tag: d.conv });
    n.onclick = () => { window.focus(); openConv(d.conv); n.close(); };
  }

  async function loadConvs() {
    const r = await api("/api/convs");
    S.convs = (r.convs || []).slice().sort((a, b) => (b.ts - a.ts) || (a.id < b.id ? -1 : 1));
    const open = S.open !== null && S.convs.find((c) => c.id === S.open);
    if (open && open.unread > 0 && document.visibilityState === "visible") {
      open.unread = 0;  // shown as read at once; the node is told below
      postJSON("/api/read", { conv: S.open }).catch(() => {});
    }
    renderConvs();
  }

  async function loadMessages(key) {
    const r = await api("/api/messages?conv=" + encodeURIComponent(key));
    if (r.conv !== S.open) return;  // the user opened another conversation meanwhile
    S.msgs = r.messages || [];
    renderMessages();
  }

  // Only what came after the newest message shown; the whole log when the node no
  // longer holds that one.
  async function loadNewMessages(key) {
    const last = S.msgs.map((m) => m.id).filter(Boolean).pop();
    if (!last) return loadMessages(key);
    const r = await api("/api/messages?conv=" + encodeURIComponent(key) + "&after=" + encodeURIComponent(last));
    if (r.conv !== S.open) return;
    if (r.whole) {
      S.msgs = r.messages || [];
    } else {
      const have = new Set(S.msgs.map((m) => m.id));
      S.msgs = S.msgs.concat((r.messages || []).filter((m) => !m.id || !have.has(m.id))).slice(-LOG_CAP);
    }
    renderMessages();
  }

  function fileOf(id) {
    if (!S.files.has(id)) S.files.set(id, { ready: false, looked: false, seen: false, told: 0, fetch: null });
    return S.files.get(id);
  }

  // A file sent to us is fetched by the node in the background: until it is there,
  // the message shows how far the fetch is. The node's /api/fetches is read once for
  // the files not yet seen there, and the "fetch" events tell the rest (without the
  // stream, it is read again every few seconds). A file the node is not fetching is
  // looked for once (HEAD), not again.
  async function checkFiles() {
    const now = Date.now();
    if (!S.live && now - S.fetchesAt >= FILE_CHECK_MS) for (const f of S.files.values()) f.seen = false;
    const waiting = S.msgs.filter((m) => hasFile(m) && !fileReady(m) && !fileOf(m.file_id).seen);
    if (!waiting.length) return;
    S.fetchesAt = now;
    const told = S.fetchEvents;
    let pending;
    try {
      pending = new Map(((await api("/api/fetches")).fetches || []).map((f) => [f.file_id, f]));
    } catch (e) { return; /* asked again later */ }
    let changed = false;
    for (const m of waiting) {
      const f = fileOf(m.file_id);
      f.seen = true;
      if (f.told > told) continue;  // an event during the read said more
      const before = fileStatus(m);
      const p = pending.get(m.file_id) || null;
      if (f.fetch && !p) f.looked = false;  // it has just ended: stored, or given up
      f.fetch = p;
      if (!p && !f.looked) {
        f.looked = true;
        try {
          const r = await fetch(fileURL(m.file_id), { method: "HEAD", cache: "no-store" });
          if (r.ok) f.ready = true;
        } catch (e) { f.looked = false; }
      }
      if (f.ready || fileStatus(m) !== before) changed = true;
    }
    if (changed) renderMessages();
  }

  // What the message shows while its file is not here.
  function fileStatus(m) {
    const f = S.files.get(m.file_id);
    const p = f && f.fetch;
    if (!p) return f && f.looked ? "未收到" : "接收中…";
    if (p.state === "failed") return "接收失败";
    if (p.state === "waiting") return "等待对方上线";
    return p.total > 0 ? "接收中 " + Math.min(99, Math.floor(100 * p.bytes / p.total)) + "%" : "接收中…";
  }

  async function retryFile(id) {
    try { await postJSON("/api/fetches/retry", { file_id: id }); } catch (e) { /* shown by the next poll */ }
    S.fetchesAt = 0;
    fileOf(id).seen = false;
    kick();
  }

  function hasFile(m) { return (m.kind === "file" || m.kind === "image") && !!m.file_id; }

  function fileReady(m) {
    if (m.dir !== "in" || !hasFile(m)) return true;
    const f = S.files.get(m.file_id);
    return !!(f && f.ready);
  }

  // ---- Rendering ---------------------------------------------------------------------

  function setTitle() {
    const n = S.convs.reduce((sum, c) => sum + (c.unread > 0 ? c.unread : 0), 0);
    document.title = n > 0 ? "(" + n + ") " + TITLE : TITLE;
  }

  function renderMe() {
    $("me-name").textContent = S.me.name;
    const addr = S.me.ip ? S.me.ip + ":" + S.me.port : "端口 " + S.me.port;
    $("me-addr").textContent = addr + " · 识别码 " + S.me.id;
  }

  // Lists are rebuilt only when what they show has changed, so a click never lands
  // on an element that a poll is replacing.
  function renderConvs() {
    setTitle();
    const sig = JSON.stringify([S.open, S.convs.map((c) => [c.id, c.name, c.last, c.ts, c.unread]),
                                S.contacts.map((c) => [c.id, c.name])]);
    if (sig === S.sigConvs) return;
    S.sigConvs = sig;
    const list = $("convs");
    list.replaceChildren(...S.convs.map((c) => {
      const li = el("li");
      li.dataset.conv = c.id;
      li.dataset.unread = String(c.unread || 0);
      if (c.id === S.open) li.classList.add("active");
      const main = el("div", "main");
      main.append(el("div", "title", convTitle(c.id, c)), el("div", "preview", c.last || ""));
      li.append(main, el("span", "when", timeText(c.ts)));
      if (c.unread > 0) li.append(el("span", "badge", String(c.unread)));
      li.addEventListener("click", () => openConv(c.id));
      return li;
    }));
    $("convs-empty").hidden = S.convs.length > 0;
  }

  function renderPeers() {
    // Live peers first, then the contacts not heard lately.
    const online = new Set(S.peers.map((p) => p.id));
    const all = S.contacts.slice().sort((a, b) =>
      (online.has(b.id) - online.has(a.id)) || (a.name || a.id).localeCompare(b.name || b.id));
    const sig = JSON.stringify(all.map((c) => [c.id, c.name, c.ip, online.has(c.id)]));
    if (sig === S.sigPeers) return;
    S.sigPeers = sig;
    $("peers").replaceChildren(...all.map((c) => {
      const li = el("li");
      li.dataset.peer = c.id;
      li.dataset.online = online.has(c.id) ? "1" : "0";
      const main = el("div", "main");
      main.append(el("div", "title", c.name || c.id),
                  el("div", "preview", (online.has(c.id) ? "在线" : "离线") + (c.ip ? " · " + c.ip : "")));
      li.append(el("span", online.has(c.id) ? "dot on" : "dot"), main);
      li.addEventListener("click", () => openConv("dm:" + c.id));
      return li;
    }));
    $("peers-empty").hidden = all.length > 0;
    S.sigConvs = "";  // conversation titles may come from contact names
    renderConvs();
  }

  function renderChatHead() {
    if (S.open === null) return;
    const key = S.open;
    const conv = S.convs.find((c) => c.id === key);
    $("chat-title").textContent = convTitle(key, conv);
    let sub;
    if (isDirect(key)) {
      const id = key.slice(3);
      const live = S.peers.find((p) => p.id === id);
      sub = live ? "在线" + (live.ip ? " · " + live.ip : "")
                 : "离线：消息先存在本机，对方上线后自动送达";
    } else {
      const n = S.peers.length;
      sub = (key === "all" ? "局域网里的所有设备" : "群组 " + key) + " · " + n + " 台在线";
    }
    $("chat-sub").textContent = sub;
  }

  function msgKey(m, i) {
    return (m.id ? m.id : "#" + i) + (fileReady(m) ? "" : "|" + fileStatus(m)) + "|" + deliveryText(m).join("|");
  }

  // An outgoing message's state: [label, the peers it waits for] ([] when none shows).
  function deliveryText(m) {
    if (m.dir !== "out" || !m.id) return [];
    const st = S.sent.get(m.id);
    if (!st) return ["已送达", ""];  // nothing pending: every target has it
    const names = (set) => Array.from(set).map((id) => (contactOf(id) || {}).name || id).join("、");
    if (st.pending.size) return ["待发送", "等待送达：" + names(st.pending)];
    if (st.dropped.size || st.droppedCount > 0) return ["未送达", "7 天内没能送达：" + names(st.dropped)];
    if (!isDirect(S.open || "") && st.total > 1) return ["已送达 " + st.delivered + "/" + st.total, ""];
    if (st.total === 0 && !isDirect(S.open || "")) return ["仅存本机", ""];
    return ["已送达", ""];
  }

  function renderMessages() {
    const box = $("messages");
    const nearEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 80;
    const old = new Map();
    for (const li of box.children) old.set(li.dataset.key, li);
    const items = S.msgs.map((m, i) => old.get(msgKey(m, i)) || buildMsg(m, i));
    const same = items.length === box.children.length && items.every((li, i) => box.children[i] === li);
    if (!same) box.replaceChildren(...items);
    if (!same && (nearEnd || S.toEnd)) box.scrollTop = box.scrollHeight;
    S.toEnd = false;
    renderChatHead();
  }

  function buildMsg(m, i) {
    const li = el("li", "msg " + (m.dir === "out" ? "out" : "in"));
    li.dataset.key = msgKey(m, i);
    li.dataset.msg = m.id || "";
    li.dataset.kind = m.kind || "text";
    const who = m.dir === "out" ? "我" : (m.sender_name || m.sender_id || "对方");
    li.append(el("div", "meta", who + " · " + timeText(m.ts)));
    const bubble = el("div", "bubble");
    if (hasFile(m)) {
      const ready = fileReady(m);
      if (m.kind === "image" && ready) {
        const a = el("a");
        a.href = fileURL(m.file_id, false);
        a.target = "_blank";
        a.rel = "noopener";
        const img = el("img", "thumb");
        img.alt = m.file_name || "图片";
        img.loading = "lazy";
        img.src = fileURL(m.file_id, false);
        a.append(img);
        bubble.append(a);
      }
      const line = el("div", "file");
      if (ready) {
        const a = el("a", "", m.file_name || "文件");
        a.href = fileURL(m.file_id, true);
        a.dataset.file = m.file_id;
        line.append(a);
      } else {
        const status = fileStatus(m);
        line.append(el("span", "muted", (m.file_name || "文件") + "（" + status + "）"));
        if (status === "接收失败") {
          const b = el("button", "retry", "重试");
          b.type = "button";
          b.dataset.retry = m.file_id;
          b.addEventListener("click", () => retryFile(m.file_id));
          line.append(b);
        }
      }
      if (m.size > 0) line.append(el("span", "size", sizeText(m.size)));
      bubble.append(line);
      if (m.text) bubble.append(el("div", "text", m.text));
    } else {
      bubble.append(el("span", "text", m.text || ""));
    }
    li.append(bubble);
    const [state, who2] = deliveryText(m);
    if (state) {
      const s = el("div", "state", state);
      s.dataset.state = state.split(" ")[0];
      if (who2) {
        s.title = who2;
        s.tabIndex = 0;
        s.addEventListener("click", () => notice(who2));
      }
      li.append(s);
    }
    return li;
  }

  function notice(text, isError) {
    const n = $("notice");
    n.textContent = text || "";
    n.hidden = !text;
    n.classList.toggle("error", !!isError);
  }

  // ---- Opening a conversation -----------------------------------------------------------

  // The open conversation lives in the address ("#dm:…"), so a reload keeps it and a
  // phone's back button returns to the list.
  function openConv(key) {
    location.hash = encodeURIComponent(key);
  }

  function applyHash() {
    let key = null;
    try {
      key = decodeURIComponent(location.hash.slice(1)) || null;
    } catch (e) { key = null; }
    if (key === S.open) return;
    S.open = key;
    S.msgs = [];
    $("messages").replaceChildren();
    notice("");
    const chat = key !== null;
    document.body.classList.toggle("view-chat", chat);
    document.body.classList.toggle("view-list", !chat);
    $("welcome").hidden = chat;
    for (const id of ["chat-head", "messages", "composer"]) $(id).hidden = !chat;
    S.sigConvs = "";
    renderConvs();
    if (chat) {
      S.toEnd = true;
      renderChatHead();
      if (window.matchMedia("(min-width: 721px)").matches) $("text").focus();
      kick();
    }
  }

  // ---- Sending -----------------------------------------------------------------------

  function reportSend(key, r) {
    if (!r.ok) return notice("发送失败：" + errorText(r.error), true);
    if (r.total === 0) {
      if (isDirect(key)) notice("对方现在不在线：消息已存入发件箱，对方上线后自动送达（最多保留 7 天）。");
      else notice("现在没有在线的设备，这条消息只保存在本机。");
    } else if (r.delivered < r.total) {
      notice("已送达 " + r.delivered + "/" + r.total + " 台设备，其余的稍后自动重试。");
    } else {
      notice("");
    }
  }

  async function send(body) {
    const key = S.open;
    const r = await postJSON("/api/send", Object.assign({ conv: key }, body));
    if (r.ok && r.msg_id) {
      // The node's own count came as an event before this reply, unless the stream is down.
      const st = sentOf(r.msg_id);
      if (st.total === undefined) {
        st.total = r.total;
        st.delivered = Math.max(st.delivered, r.delivered);
      }
    }
    if (S.open === key) reportSend(key, r);
    if (!S.live) kick();  // with the stream, the message's own event reads it
    return r;
  }

  async function sendText() {
    const box = $("text");
    const text = box.value;
    if (!text.trim() || S.open === null) return;
    box.value = "";
    autosize();
    try {
      const r = await send({ text });
      if (!r.ok && !box.value) box.value = text;
    } catch (e) {
      if (!box.value) box.value = text;
      notice("发送失败：连不上本机节点", true);
    }
  }

  function upload(file) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", "/api/upload");
      xhr.setRequestHeader("X-File-Name", encodeURIComponent(file.name));
      xhr.upload.onprogress = (e) => {
        if (e.lengthComputable && e.total > 0) $("upload-progress").value = Math.floor(e.loaded * 100 / e.total);
      };
      xhr.onload = () => {
        try { resolve(JSON.parse(xhr.responseText)); } catch (e) { reject(new Error("bad reply")); }
      };
      xhr.onerror = () => reject(new Error("network"));
      xhr.onabort = () => reject(new Error("aborted"));
      xhr.send(file);
    });
  }

  async function sendFiles(files) {
    const panel = $("upload");
    for (const file of files) {
      if (file.size === 0) { notice("不能发送空文件：" + file.name, true); continue; }
      if (file.size > MAX_UPLOAD) { notice("文件太大（最大 " + MAX_UPLOAD / 1048576 + " MB）：" + file.name, true); continue; }
      panel.hidden = false;
      panel.dataset.state = "sending";
      $("upload-name").textContent = file.name;
      $("upload-progress").value = 0;
      try {
        const up = await upload(file);
        if (!up.ok) throw new Error(errorText(up.error));
        $("upload-progress").value = 100;
        const r = await send({ kind: up.kind === "image" ? "image" : "file", text: "", file_id: up.file_id,
                               file_name: up.name, size: up.size });
        if (!r.ok) throw new Error(errorText(r.error));
        panel.dataset.state = "done";
      } catch (e) {
        panel.dataset.state = "error";
        notice("文件没有发出：" + file.name + "（" + e.message + "）", true);
      }
    }
    panel.hidden = true;
  }

  function autosize() {
    const t = $("text");
    t.style.height = "auto";
    t.style.height = Math.min(t.scrollHeight + 2, 140) + "px";
  }

  // ---- Start ---------------------------------------------------------------------------

  function start() {
    $("composer").addEventListener("submit", (e) => { e.preventDefault(); sendText(); });
    $("text").addEventListener("keydown", (e) => {
      // Enter sends; Shift+Enter is a new line, and Enter that ends an IME composition
      // (typing Chinese) only ends the composition.
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
        e.preventDefault();
        sendText();
      }
    });
    $("text").addEventListener("input", autosize);
    $("file").addEventListener("change", () => {
      const files = Array.from($("file").files || []);
      $("file").value = "";
      if (files.length && S.open !== null) sendFiles(files);
    });
    $("new-group").addEventListener("submit", (e) => {
      e.preventDefault();
      const key = $("group-name").value.trim();
      if (!key) return;
      $("group-name").value = "";
      openConv(key);
    });
    $("open-all").addEventListener("click", () => openConv("all"));
    $("back").addEventListener("click", () => { location.hash = ""; });
    window.addEventListener("hashchange", applyHash);
    document.addEventListener("visibilitychange", () => {
      if (S.live && S.es) {
        // The stream says whether the page is in view: it goes on from the last event.
        S.es.close();
        S.es = null;
        openStream();
      } else {
        tellVisible().catch(() => {});
      }
      if (document.visibilityState === "visible" && !S.live) kick();
    });
    setInterval(() => {
      if (!S.live && document.visibilityState === "visible") tellVisible().catch(() => {});
    }, VISIBLE_MS);
    // Files dropped onto the conversation, or pasted (a screenshot), go as the button's do.
    const chat = $("chat");
    chat.addEventListener("dragover", (e) => {
      if (S.open === null || !e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes("Files")) return;
      e.preventDefault();
      chat.classList.add("dropping");
    });
    chat.addEventListener("dragleave", () => chat.classList.remove("dropping"));
    chat.addEventListener("drop", (e) => {
      chat.classList.remove("dropping");
      const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
      if (!files.length || S.open === null) return;
      e.preventDefault();
      sendFiles(files);
    });
    $("text").addEventListener("paste", (e) => {
      const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
      if (!files.length || S.open === null) return;
      e.preventDefault();
      sendFiles(files);
    });
    $("notify").addEventListener("click", async () => {
      try { await Notification.requestPermission(); } catch (e) { /* stays as it was */ }
      renderNotifyButton();
    });
    renderNotifyButton();
    applyHash();
    kick();
    openStream();
  }

  start();
})();

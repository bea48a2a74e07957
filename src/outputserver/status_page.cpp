/*
 * Assembles the status page, along with the Content-Security-Policy that lets a browser run it,
 * from constant text. Five pieces make the page: three runs of HTML with the style sheet and the
 * script set between them. The policy names those two inline blocks by hash, computed from the
 * same constants that go into the page, so an edit to either one carries over to both results.
 * Each result is built on the first call of its function, kept for the rest of the process and
 * handed out by reference; the two calls may come in either order.
 */
#include "outputserver/status_page.h"

#include <string_view>

#include "platform/crypto.h"

namespace vantrel::outputserver {

namespace {

// The text between the style tags, including the line break right after the opening delimiter,
// which is hashed too. Class names here are a contract with kScript: its state tables hand out ok,
// bad and warn, and tick() puts the class offline on the body, which is what reveals the #offline
// bar. The pre-line rules keep line breaks that arrive inside details and error texts. The text
// must not contain a closing style tag, which would end the element early and leave the browser
// with a different text to hash.
constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light dark; --line: #8884; --muted: #888; --ok: #1a7f37; --bad: #c62828; --warn: #b26a00; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 980px; padding: 16px 20px 40px; font: 15px/1.55 system-ui, "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif; }
h1 { font-size: 22px; margin: 4px 0 2px; }
h2 { font-size: 16px; margin: 0 0 8px; }
header p, .muted { color: var(--muted); }
header p { margin: 0 0 12px; }
section { border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; margin: 12px 0; }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 0 12px; }
.grid > section { margin: 6px 0; }
@media (max-width: 700px) { .grid { grid-template-columns: 1fr; } }
.state { font-weight: 600; }
.ok { color: var(--ok); } .bad { color: var(--bad); } .warn { color: var(--warn); }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 6px 0 0; }
dt { color: var(--muted); } dd { margin: 0; overflow-wrap: anywhere; white-space: pre-line; }
.advice { margin: 6px 0 0; padding: 6px 8px; border-left: 3px solid var(--warn); background: #b26a0014; }
ol { list-style: none; margin: 0; padding: 0; }
li.job { border-top: 1px solid var(--line); padding: 8px 0; }
li.job:first-child { border-top: 0; }
.outputs { display: flex; flex-wrap: wrap; gap: 8px; margin-top: 6px; }
.outputs img { width: 128px; height: 128px; object-fit: cover; border-radius: 6px; border: 1px solid var(--line); }
.references { display: flex; flex-wrap: wrap; gap: 6px; margin-top: 4px; }
.references img { width: 48px; height: 48px; object-fit: cover; border-radius: 4px; border: 1px solid var(--line); }
.cancel { margin-top: 6px; }
.error { color: var(--bad); overflow-wrap: anywhere; white-space: pre-line; }
#offline { display: none; background: var(--bad); color: #fff; padding: 8px 12px; border-radius: 6px; }
body.offline #offline { display: block; }
footer { margin-top: 16px; font-size: 13px; }
code { overflow-wrap: anywhere; }
.run-progress { margin-top: 8px; }
.run-progress progress { width: 100%; height: 14px; accent-color: var(--ok); }
.run-progress .run-line { display: flex; flex-wrap: wrap; gap: 4px 16px; }
.run-progress .run-step { font-weight: 600; }
.run-preview { margin-top: 8px; }
.run-preview img { max-width: 100%; max-height: 360px; border-radius: 6px; border: 1px solid var(--line); display: block; }
.outputs video { width: 256px; max-height: 256px; border-radius: 6px; border: 1px solid var(--line); background: #000; }
)CSS";

// tick() fetches /status.json and passes it to render(), which refills the sections by id. The
// next tick is set only after the answer has been handled, so requests do not overlap and the real
// period is 1.5 s plus the answer time. An exception inside render(), such as a missing bridge or
// comfy object, shows the offline bar just as a failed fetch does. Server values go in as text
// nodes, not as markup. What must outlive the rebuilding of a box, such as cancelState, is held
// outside the DOM. span() turns 3725000 ms into 1 小时 2 分.
constexpr std::string_view kScript = R"JS(
'use strict';
const STAGES = {
  preparing: '正在准备：读取工作流，获取并上传参考素材',
  submitting: '正在提交给 ComfyUI',
  waiting: '已提交给 ComfyUI，等待排队信息',
  queued: '在 ComfyUI 队列中等待',
  running: 'ComfyUI 正在生成',
  collecting: '正在整理生成结果',
  delivering: '结果已保存，等待交回 Bridge 服务',
};
const BRIDGE = {
  unknown: ['尚未连接', 'warn'], connected: ['已连接', 'ok'],
  unreachable: ['无法连接', 'bad'], tokenRefused: ['访问令牌被拒绝', 'bad'], unresponsive: ['无响应', 'bad'],
};
const COMFY = { unknown: ['尚未检查', 'warn'], reachable: ['运行中', 'ok'], unreachable: ['无法连接', 'bad'] };
const OUTCOME = { succeeded: ['成功', 'ok'], failed: ['失败', 'bad'], left: ['未完成，稍后会重新领取', 'warn'] };
const $ = (id) => document.getElementById(id);

function node(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function clock(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return isNaN(d) ? iso : d.toLocaleString('zh-CN', { hour12: false });
}
function span(ms) {
  if (typeof ms !== 'number' || ms < 0) return '';
  const s = Math.round(ms / 1000);
  if (s < 60) return s + ' 秒';
  const m = Math.floor(s / 60);
  if (m < 60) return m + ' 分 ' + (s % 60) + ' 秒';
  return Math.floor(m / 60) + ' 小时 ' + (m % 60) + ' 分';
}
function since(iso, now) {
  if (!iso) return '';
  const ms = new Date(now) - new Date(iso);
  return clock(iso) + '（' + span(ms) + '前起）';
}
function fields(rows) {
  const dl = node('dl');
  for (const [k, v] of rows) {
    if (v === undefined || v === null || v === '') continue;
    dl.append(node('dt', k), node('dd', v));
  }
  return dl;
}
function stateLine(table, state) {
  const [words, cls] = table[state] || [state, 'warn'];
  return node('div', words, 'state ' + cls);
}

function showPeer(id, title, table, peer, now, extra) {
  const box = $(id);
  box.dataset.state = peer.state;
  const rows = [['地址', peer.address], ['状态开始于', since(peer.since, now)], ['原因', peer.detail]].concat(extra || []);
  const parts = [node('h2', title), stateLine(table, peer.state), fields(rows)];
  if (peer.advice) parts.push(node('p', peer.advice, 'advice'));
  box.replaceChildren(...parts);
}

function showComfyDetails(c) {
  const rows = [];
  if (c.found) rows.push(['地址来源', c.found]);
  if (c.version !== undefined) rows.push(['ComfyUI 版本', c.version || '（未提供）']);
  if (c.device !== undefined) rows.push(['设备', c.device || '（未提供）']);
  if (c.queueRunning !== undefined) rows.push(['队列', '运行中 ' + c.queueRunning + ' 个，等待 ' + c.queuePending + ' 个']);
  if (c.detailsError) rows.push(['详细信息', '读取失败：' + c.detailsError]);
  return rows;
}

// What ComfyUI's event stream told of the running prompt: the bar with
// its steps, the node, nodes done and time left, and the newest preview.
// The preview's <img> is kept across refreshes, so a new image replaces
// the old one without a blank in between.
let runPreviewImg = null;
function runProgressParts(job) {
  const parts = [];
  const p = job.progress;
  if (p) {
    const box = node('div', null, 'run-progress');
    const bar = node('progress');
    bar.max = 1;
    if (typeof p.fraction === 'number') bar.value = p.fraction;
    box.append(bar);
    const line = node('div', null, 'run-line');
    if (p.step) line.append(node('span', '步骤 ' + p.step.value + '/' + p.step.max, 'run-step'));
    if (typeof p.fraction === 'number') line.append(node('span', Math.floor(p.fraction * 100) + '%'));
    if (p.node) {
      const name = p.node.title || p.node.class || '';
      let words = '节点 ' + p.node.id;
      if (name) words += '：' + name + (p.node.class && p.node.class !== name ? '（' + p.node.class + '）' : '');
      line.append(node('span', words, 'run-node'));
    }
    if (p.nodesTotal) line.append(node('span', '已完成节点 ' + p.nodesDone + '/' + p.nodesTotal, 'run-nodes'));
    if (typeof p.timeLeftMs === 'number') line.append(node('span', '预计剩余 ' + span(p.timeLeftMs), 'run-left'));
    box.append(line);
    parts.push(box);
  }
  if (job.preview) {
    if (!runPreviewImg) {
      runPreviewImg = node('img');
      runPreviewImg.alt = '生成中的预览';
    }
    if (runPreviewImg.getAttribute('src') !== job.preview) runPreviewImg.src = job.preview;
    const box = node('div', null, 'run-preview');
    box.append(runPreviewImg);
    parts.push(box);
  } else {
    runPreviewImg = null;
  }
  return parts;
}

function showJob(job, now, s) {
  const box = $('job');
  box.dataset.stage = job ? job.stage : 'none';
  if (!job) {
    box.replaceChildren(node('h2', '当前任务'), node('p', '没有正在进行的任务', 'muted'));
    return;
  }
  let words = STAGES[job.stage] || job.stage;
  if (job.stage === 'queued') words += '，前面还有 ' + job.ahead + ' 个任务';
  // What the job waits for when a peer is down, instead of a stage that
  // cannot move.
  const comfyDown = s.comfy && s.comfy.state === 'unreachable';
  const bridgeDown = s.bridge && (s.bridge.state === 'unreachable' || s.bridge.state === 'unresponsive');
  if (comfyDown && (job.stage === 'preparing' || job.stage === 'submitting')) words = '等待 ComfyUI 启动（最多 10 分钟）';
  else if (comfyDown && job.stage !== 'delivering') words = '等待 ComfyUI 恢复连接（' + words + '）';
  else if (bridgeDown && (job.stage === 'submitting' || job.stage === 'delivering')) words = '等待 Bridge 服务回应';
  box.replaceChildren(node('h2', '当前任务'), node('div', words, 'state'), fields([
    ['提示词', job.prompt], ['工作流', job.workflow || '（未命名）'], ['尺寸和模式', sizeAndMode(job)],
    ['请求', job.requestId], ['开始于', clock(job.startedAt)],
    ['已用时间', span(job.elapsedMs)], ['当前阶段已持续', span(new Date(now) - new Date(job.stageSince))],
  ]), ...runProgressParts(job));
  if (job.references && job.references.length) box.append(referenceThumbs('job', job.references));
  if (job.stage !== 'delivering') box.append(cancelControl(job.requestId));
}

// 取消 asks once more before it acts; the answer, in words, stays beside
// the button while the same job runs.
const cancelState = { requestId: '', armed: false, answer: '' };
function cancelControl(requestId) {
  if (cancelState.requestId !== requestId) Object.assign(cancelState, { requestId, armed: false, answer: '' });
  const wrap = node('div', null, 'cancel');
  const button = node('button', cancelState.armed ? '确认取消这个任务？' : '取消');
  button.type = 'button';
  button.id = 'cancel';
  button.addEventListener('click', async () => {
    if (!cancelState.armed) {
      cancelState.armed = true;
      button.textContent = '确认取消这个任务？';
      return;
    }
    cancelState.armed = false;
    button.disabled = true;
    try {
      const res = await fetch('/jobs/' + encodeURIComponent(requestId) + '/cancel',
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', cache: 'no-store' });
      cancelState.answer = (await res.text()).trim();
    } catch (e) {
      cancelState.answer = '无法发出取消请求：Vantrel 可能已经关闭';
    }
    answer.textContent = cancelState.answer;
    button.textContent = '取消';
    button.disabled = false;
  });
  const answer = node('span', cancelState.answer, 'muted');
  answer.id = 'cancel-answer';
  wrap.append(button, ' ', answer);
  return wrap;
}

const MODES = { image: '图片', video: '视频', audio: '音频' };
function sizeAndMode(j) {
  const parts = [];
  if (j.size) parts.push(j.size.width + ' × ' + j.size.height);
  if (j.mode) parts.push(MODES[j.mode] || j.mode);
  return parts.join('，');
}

// A finished video plays on the page; its first frame shows before.
function videoOutput(o) {
  const v = node('video');
  v.controls = true;
  v.preload = 'metadata';
  v.src = o.path + '#t=0.1';  // a frame a moment in, not a black start
  return v;
}

function outputLinks(outputs) {
  const box = node('div', null, 'outputs');
  for (const o of outputs) {
    if (o.kind === 'image') {
      const a = node('a');
      a.href = o.path;
      a.target = '_blank';
      a.rel = 'noopener';
      const img = node('img');
      img.src = o.path;
      img.alt = '生成的图片';
      img.loading = 'lazy';
      a.append(img);
      box.append(a);
    } else if (o.kind === 'video') {
      box.append(videoOutput(o));
    } else {
      const a = node('a', '打开音频');
      a.href = o.path;
      a.target = '_blank';
      a.rel = 'noopener';
      box.append(a);
    }
  }
  return box;
}

// The reference images' thumbnails, made once per place and list of
// addresses: the running job's box is rebuilt at every tick, and a new
// <img> would load its picture again.
const referenceBoxes = new Map();
function referenceThumbs(place, references) {
  const key = place + JSON.stringify(references);
  let box = referenceBoxes.get(key);
  if (box) return box;
  box = node('div', null, 'references');
  for (const path of references) {
    const img = node('img');
    img.src = path;
    img.alt = '参考图片';
    img.title = '参考图片';
    box.append(img);
  }
  if (referenceBoxes.size > 64) referenceBoxes.clear();
  referenceBoxes.set(key, box);
  return box;
}

let shownRecent = '';
function showRecent(jobs) {
  const key = JSON.stringify(jobs);
  if (key === shownRecent) return;  // keeps the thumbnails from loading again
  shownRecent = key;
  const list = node('ol');
  for (const j of jobs) {
    const [words, cls] = OUTCOME[j.status] || [j.status, 'warn'];
    const li = node('li', null, 'job');
    li.dataset.status = j.status;
    const head = node('div');
    head.append(node('span', words, 'state ' + cls), ' ', j.workflow || '（未命名）',
      node('span', '　' + clock(j.finishedAt) + '，用时 ' + span(j.durationMs), 'muted'));
    li.append(head);
    const which = [j.prompt ? '“' + j.prompt + '”' : '', sizeAndMode(j)].filter((t) => t).join('　');
    if (which) li.append(node('div', which, 'muted'));
    if (j.references && j.references.length) li.append(referenceThumbs('recent', j.references));
    if (j.error) li.append(node('div', j.error, 'error'));
    if (j.delivered === false) li.append(node('div', '结果还没有交回 Bridge 服务', 'muted'));
    if (j.outputs && j.outputs.length) li.append(outputLinks(j.outputs));
    list.append(li);
  }
  $('recent-list').replaceChildren(jobs.length ? list : node('p', '还没有完成的任务（重新启动后从零开始记录）', 'muted'));
}

function showList(id, items, empty, line) {
  const box = $(id);
  if (!items.length) {
    box.replaceChildren(node('p', empty, 'muted'));
    return;
  }
  const ul = node('ul');
  for (const it of items) ul.append(node('li', line(it)));
  box.replaceChildren(ul);
}

function render(s) {
  document.body.classList.remove('offline');
  showPeer('bridge', 'Bridge 服务', BRIDGE, s.bridge, s.now);
  showPeer('comfy', 'ComfyUI', COMFY, s.comfy, s.now, showComfyDetails(s.comfy));
  showJob(s.job, s.now, s);
  showRecent(s.recentJobs || []);
  showList('pending', s.pendingResults || [], '没有等待交回的结果', (p) => '请求 ' + p.requestId);
  showList('workflows', s.workflows || [], '工作流文件夹里没有可用的工作流', (w) => w.title || w.workflowId);
  $('version').textContent = s.version || '';
  $('data-folder').textContent = s.dataFolder || '';
  $('autostart').textContent = s.autostart === true ? ' · 开机自动启动：已开启（关闭：vantrel --autostart off）'
    : s.autostart === false ? ' · 开机自动启动：未开启（开启：vantrel --autostart on）' : '';
  const c = s.outputCopies, gb = (n) => (n / 1073741824).toFixed(2) + ' GB';
  $('copies').textContent = c ? '本机结果副本 ' + gb(c.usedBytes) + ' / ' + gb(c.limitBytes) +
    '（' + c.files + ' 个；启动时加 --copy-limit 数字 可改上限，单位 GB，0 表示不留副本）' : '';
  $('updated').textContent = clock(s.now);
  document.body.dataset.ready = 'true';
}

async function tick() {
  try {
    const res = await fetch('/status.json', { cache: 'no-store' });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    render(await res.json());
  } catch (e) {
    document.body.classList.add('offline');
  }
  setTimeout(tick, 1500);
}
tick();
)JS";

// Has to end exactly at the opening style tag: a space or line break added after it would become
// part of the style element, its hash would no longer match the policy, and the browser would drop
// the whole style sheet. The charset stands ahead of the title because the title is the first text
// that needs it.
constexpr std::string_view kBodyTop = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Vantrel 状态</title>
<style>)HTML";

// Closes the style element with its first bytes and opens the script element with its last, so
// nothing may be added at either end. render() looks up the ids here without checking: if one it
// uses is renamed, it throws on null and the page shows the offline bar. The headings of the
// bridge, comfy and job sections are placeholders that the script replaces with its own, so a new
// wording has to be made in both places. The 1.5 seconds and the 200 log lines in the text repeat
// constants kept elsewhere: the delay in tick() and kLogLinesShown.
constexpr std::string_view kBodyMiddle = R"HTML(</style>
</head>
<body>
<header>
<h1>Vantrel 状态</h1>
<p>本页只在这台电脑上可以打开，每 1.5 秒自动刷新；页面和数据里都不含访问令牌。最后更新：<span id="updated">正在读取…</span></p>
<div id="offline">无法读取 Vantrel 的状态：Vantrel 可能已经关闭。重新启动后本页会自动恢复。</div>
</header>
<div class="grid">
<section id="bridge" data-state="unknown"><h2>Bridge 服务</h2><p class="muted">正在读取…</p></section>
<section id="comfy" data-state="unknown"><h2>ComfyUI</h2><p class="muted">正在读取…</p></section>
</div>
<section id="job" data-stage="none"><h2>当前任务</h2><p class="muted">正在读取…</p></section>
<section id="recent"><h2>最近完成的任务（最多 20 个）</h2><div id="recent-list"></div></section>
<div class="grid">
<section><h2>等待交回的结果</h2><div id="pending"></div></section>
<section><h2>可用的工作流</h2><div id="workflows"></div></section>
</div>
<footer class="muted">Vantrel <span id="version"></span> · 文件夹 <code id="data-folder"></code><span id="autostart"></span> · <a id="log" href="/log" target="_blank" rel="noopener">日志（最近 200 行，文件 vantrel.log）</a><br><span id="copies"></span></footer>
<script>)HTML";

// The closing tag comes first, with no line break ahead of it, because any byte before it would
// count as script text and change the hash the browser computes.
constexpr std::string_view kBodyEnd = "</script>\n</body>\n</html>\n";

// Standard base64 with padding: three bytes become four digits, and a remainder of one or two
// bytes is filled up with '='. Empty input gives an empty string. A SHA-256 digest of 32 bytes
// makes ten full groups and a remainder of two, so 44 characters ending in one '='.
std::string base64(std::string_view bytes) {
  // The position of a character is its 6-bit value, so the order must not change. Masking with 63
  // keeps each index within the 64 digits, short of the terminating zero.
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size() is unsigned and the
  // subtraction would wrap to a huge number for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, the first one highest. The casts to unsigned char matter
    // where char is signed: a byte of 0x80 or more would otherwise be sign-extended and its set
    // high bits would overwrite its neighbours. "Man" gives 0x4D616E.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Takes six bits at a time from the top: 0x4D616E splits into 19, 22, 5 and 46, which are the
    // digits "TWFu".
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(v >> shift) & 63]);
  }
  // Here i stands at the first byte not yet encoded, and one or two are left. When the length is a
  // multiple of three, i equals the size and no padding is written.
  if (i < bytes.size()) {
    // The leftover bytes take the same places as in a full group and the missing ones count as
    // zero bits, so the shifts below are the same as in the loop.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    // Two digits are needed even for a single byte, since one digit carries only six of its eight
    // bits. "M" gives 0x4D0000, hence 19 and 16, and comes out as "TQ==".
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    // The third digit holds the low four bits of a second byte, so it is real only if there is
    // one: "Ma" gives 0x4D6100, hence 19, 22 and 4, and comes out as "TWE=".
    out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
    // A remainder has at most two bytes, so the fourth place is padding in both cases.
    out.push_back('=');
  }
  return out;
}

// 'sha256-<base64>' of an inline block, as the policy names it.
std::string sourceHash(std::string_view text) {
  // The policy wants base64 of the raw digest, not of its hex spelling, so the hex text is first
  // turned back into bytes. The text hashed must be byte for byte what stands between the tags, as
  // the browser hashes the content of the element itself.
  const std::string hex = platform::sha256Hex(text);
  std::string bytes;
  // Each pair of hex digits becomes one byte: "4d61" gives 0x4D and 0x61. The condition i + 1 <
  // size keeps substr to whole pairs, and an unpaired last digit would be left out. std::stoi
  // throws if a pair does not start with a hex digit. The result is at most 255, and base64()
  // reads it back as unsigned, so the cast to char loses nothing.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The single quotes belong to the policy syntax: without them the browser would not read this as
  // a hash.
  return "'sha256-" + base64(bytes) + "'";
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so callers may copy
// from it at any time while serving requests.
const std::string& statusPageHTML() {
  // A local static is initialized once even if several threads make the first call together; later
  // calls only return it. The order of the pieces matters: the style and the script must land
  // directly between their tags, and the script comes after the elements it looks up by id.
  static const std::string page = std::string(kBodyTop) + std::string(kStyle) + std::string(kBodyMiddle) +
                                  std::string(kScript) + std::string(kBodyEnd);
  return page;
}

// Send this with the page from statusPageHTML(): the hashes fit only that style and that script,
// so another page's inline blocks would be blocked under it.
const std::string& statusPagePolicy() {
  // Everything not listed falls back to 'none'. The hashes cover the two elements only, so style
  // attributes and onclick attributes written in the HTML stay blocked; the script therefore
  // attaches its click handler with addEventListener. connect-src 'self' covers both the polling
  // of /status.json and the POST that cancels a job, which uses fetch() and so is not stopped by
  // form-action 'none'. img-src 'self' means that previews and thumbnails must have addresses on
  // this server, as data: images would be refused. base-uri, form-action and frame-ancestors are
  // spelled out because default-src does not cover them.
  static const std::string policy = "default-src 'none'; script-src " + sourceHash(kScript) + "; style-src " +
                                    sourceHash(kStyle) +
                                    "; img-src 'self'; media-src 'self'; connect-src 'self'; base-uri 'none'; "
                                    "form-action 'none'; frame-ancestors 'none'";
  return policy;
}

}  // namespace vantrel::outputserver

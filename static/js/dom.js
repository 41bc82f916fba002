// Small DOM helpers. Every text that comes from the service is placed with text nodes
// (textContent), never parsed as HTML.

// el('td', {className: 'x', title: 't', dataset: {a: '1'}, on: {click: fn}}, 'text', node, ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === 'className') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'on') {
      for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
    } else if (key === 'hidden' || key === 'disabled' || key === 'checked' || key === 'selected') {
      node[key] = Boolean(value);
    } else if (key === 'value') node.value = value;
    else node.setAttribute(key, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function replace(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

export function byId(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing element #${id}`);
  return node;
}

// Shows one or more lines in a message element; kind is 'error', 'ok', 'info' or ''.
export function showMessage(node, kind, lines) {
  clear(node);
  node.classList.remove('error', 'ok', 'info', 'busy');
  if (kind) node.classList.add(kind);
  const list = Array.isArray(lines) ? lines : [lines];
  list.filter((line) => line !== undefined && line !== null && line !== '').forEach((line, i) => {
    if (i > 0) node.appendChild(document.createElement('br'));
    node.appendChild(document.createTextNode(String(line)));
  });
}

export function clearMessage(node) {
  showMessage(node, '', []);
}

// Formats a number with a fixed number of decimals, or an em dash when it is absent.
export function fixed(value, digits, unit = '') {
  if (value === null || value === undefined || Number.isNaN(Number(value))) return '—';
  const text = Number(value).toFixed(digits);
  return unit ? `${text} ${unit}` : text;
}

export function mhz(hz) {
  if (hz === null || hz === undefined) return '—';
  return `${(Number(hz) / 1e6).toFixed(3)} MHz`;
}

export function yesNo(value) {
  if (value === null || value === undefined) return 'unknown';
  return value ? 'yes' : 'no';
}

// A two-column definition list from [label, value] pairs.
export function facts(pairs, className = 'facts') {
  const dl = el('dl', {className});
  for (const [label, value] of pairs) {
    dl.appendChild(el('dt', {text: label}));
    dl.appendChild(el('dd', {}, value === null || value === undefined ? '—' : value));
  }
  return dl;
}

// A check list item with a pass/fail mark.
export function checkItem(label, passed) {
  return el('li', {className: passed ? 'pass' : 'fail'},
    el('span', {className: 'mark', 'aria-hidden': 'true', text: passed ? '✓' : '✗'}),
    ` ${label}`);
}

// Runs `task` now and again `intervalMs` after each run finishes (never overlapping).
export function poll(task, intervalMs) {
  let stopped = false;
  let timer = null;
  const run = async () => {
    if (stopped) return;
    try {
      await task();
    } catch (err) {
      // The task shows its own errors; a failure must not stop the polling.
      void err;
    }
    if (!stopped) timer = setTimeout(run, intervalMs);
  };
  run();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}

// Disables a button while an async action runs.
export async function busy(button, action) {
  button.disabled = true;
  button.classList.add('busy');
  try {
    return await action();
  } finally {
    button.disabled = false;
    button.classList.remove('busy');
  }
}

// The developer view: every operation of the API description with its example request (as
// a curl command line) and its example answer, and the statuses it answers. Reads only the
// description; every text is placed as text.

import {el, replace} from './dom.js';

const DESCRIPTION = 'api/v1/openapi.json';

// Single-quoted for a POSIX shell.
function quoted(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// The query (and path) of an operation's example request, from its parameters' examples.
export function exampleTarget(path, parameters = []) {
  let target = path;
  const query = new URLSearchParams();
  for (const p of parameters) {
    if (!('example' in p)) continue;
    if (p.in === 'path') target = target.replace(`{${p.name}}`, encodeURIComponent(String(p.example)));
    else query.append(p.name, String(p.example));
  }
  const text = query.toString();
  return text ? `${target}?${text}` : target;
}

// The example request as a curl command line.
export function exampleCommand(origin, method, path, operation) {
  const parts = ['curl'];
  if (method !== 'get') parts.push('-X', method.toUpperCase());
  // Double quotes: the shell fills in the token from the environment.
  if (operation.security) parts.push('-H', '"Authorization: Bearer $FT8_ADMIN_TOKEN"');
  const content = operation.requestBody?.content || {};
  if (content['application/json']) {
    parts.push('-H', quoted('Content-Type: application/json'));
    parts.push('-d', quoted(JSON.stringify(content['application/json'].example ?? {})));
  } else if (content['application/octet-stream']) {
    parts.push('--data-binary', '@log.adi');
  }
  parts.push(quoted(origin + exampleTarget(path, operation.parameters)));
  return parts.join(' ');
}

function exampleAnswer(operation) {
  const ok = operation.responses?.['200'];
  const media = ok && Object.values(ok.content || {})[0];
  if (!media || !('example' in media)) return null;
  return typeof media.example === 'string' ? media.example : JSON.stringify(media.example, null, 2);
}

function operationView(origin, method, path, operation) {
  const answer = exampleAnswer(operation);
  const statuses = Object.entries(operation.responses || {}).map(
      ([status, r]) => el('li', {}, el('strong', {text: status}), ` ${r.description}`));
  return el('section', {className: 'api-operation', dataset: {method, path}},
      el('h2', {}, el('span', {className: 'api-method', text: method.toUpperCase()}), path,
          operation.security ? el('span', {className: 'api-guard', text: 'administrator'}) : null),
      el('p', {text: operation.summary || ''}),
      el('h3', {text: 'Example request'}),
      el('pre', {className: 'api-request', text: exampleCommand(origin, method, path, operation)}),
      answer === null ? null : el('h3', {text: 'Example answer'}),
      answer === null ? null : el('pre', {className: 'api-answer', text: answer}),
      el('h3', {text: 'Answers'}),
      el('ul', {className: 'api-statuses'}, statuses));
}

function feedView(feed) {
  return el('section', {className: 'api-operation', dataset: {method: 'ws', path: feed.path}},
      el('h2', {}, el('span', {className: 'api-method', text: 'WS'}), feed.path),
      el('p', {text: feed.description || feed.summary || ''}));
}

export async function showDescription(root, version, error) {
  try {
    const response = await fetch(DESCRIPTION, {cache: 'no-store'});
    if (!response.ok) throw new Error(`the description answered ${response.status}`);
    const doc = await response.json();
    version.textContent = doc.info?.version ? `(${doc.info.version})` : '';
    const origin = window.location.origin;
    const views = [];
    for (const [path, item] of Object.entries(doc.paths || {})) {
      for (const [method, operation] of Object.entries(item)) views.push(operationView(origin, method, path, operation));
    }
    for (const feed of doc['x-websocket-feeds'] || []) views.push(feedView(feed));
    replace(root, views);
  } catch (failure) {
    error.hidden = false;
    error.textContent = `The API description could not be read: ${failure.message}`;
  }
}

if (typeof document !== 'undefined' && document.getElementById('api-operations')) {
  showDescription(document.getElementById('api-operations'), document.getElementById('api-version'),
      document.getElementById('api-error'));
}

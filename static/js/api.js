// JSON-over-HTTP calls to the service under /api/v1, and the texts of its refusals.

import {adminHeaders} from './auth.js';

export const API = '/api/v1';

export class ApiError extends Error {
  // status 0 means the service could not be reached at all.
  constructor(status, detail, fallback) {
    super(typeof detail === 'string' ? detail : fallback);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }

  // The 422 validation entries ({loc, msg, type}), or an empty list.
  get failures() {
    return Array.isArray(this.detail) ? this.detail : [];
  }
}

function buildUrl(path, query) {
  const url = new URL(API + path, window.location.origin);
  for (const [key, value] of Object.entries(query || {})) {
    if (value === undefined || value === null) continue;
    url.searchParams.set(key, String(value));
  }
  return url.pathname + url.search;
}

// request('GET', '/status'); request('POST', '/radio/mode', {query: {mode: 'USB-D'}});
// Options: query (object), json (record body), body (raw body), admin (send the token).
export async function request(method, path, options = {}) {
  const headers = {Accept: 'application/json'};
  let body;
  if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(options.json);
  } else if (options.body !== undefined) {
    headers['Content-Type'] = options.contentType || 'application/octet-stream';
    body = options.body;
  }
  if (options.admin) Object.assign(headers, adminHeaders());

  let response;
  try {
    response = await fetch(buildUrl(path, options.query), {method, headers, body, cache: 'no-store'});
  } catch (err) {
    throw new ApiError(0, null, `The station service could not be reached (${err.message})`);
  }

  return settle(response.status, response.headers.get('Content-Type') || '', await response.text());
}

// The answer of a finished request: the parsed JSON (or text), or an ApiError.
function settle(status, type, text) {
  let payload = text;
  if (type.includes('application/json')) {
    try {
      payload = JSON.parse(text);
    } catch {
      payload = null;
    }
  }
  if (status < 200 || status >= 300) {
    const detail = payload && typeof payload === 'object' ? payload.detail : null;
    throw new ApiError(status, detail ?? null, `Request failed with status ${status}`);
  }
  return payload;
}

// POST of a raw body with upload progress: `onProgress(sent, total)` while it goes out.
// (fetch reports no upload progress; XMLHttpRequest does.)
export function upload(path, body, {contentType = 'application/octet-stream', onProgress} = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', buildUrl(path));
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.setRequestHeader('Content-Type', contentType);
    for (const [name, value] of Object.entries(adminHeaders())) xhr.setRequestHeader(name, value);
    if (onProgress) {
      xhr.upload.addEventListener('progress', (event) => {
        if (event.lengthComputable) onProgress(event.loaded, event.total);
      });
    }
    xhr.addEventListener('load', () => {
      try {
        resolve(settle(xhr.status, xhr.getResponseHeader('Content-Type') || '', xhr.responseText));
      } catch (err) {
        reject(err);
      }
    });
    xhr.addEventListener('error', () => reject(new ApiError(0, null, 'The station service could not be reached')));
    xhr.send(body);
  });
}

let routeList = null;

// Whether the service offers `path` (such as '/decoder/clock'), from its API description,
// read once. Lets the page leave out what an older service does not have, without a
// request that would fail.
export async function offers(path) {
  if (!routeList) {
    routeList = request('GET', '/openapi.json')
      .then((doc) => new Set(Object.keys(doc?.paths || {})))
      .catch(() => null);
  }
  const paths = await routeList;
  // Without a description, try the endpoint: its own error handling covers a refusal.
  return paths === null ? true : paths.has(API + path);
}

export const get = (path, options) => request('GET', path, options);
export const post = (path, options) => request('POST', path, options);
export const put = (path, options) => request('PUT', path, options);

// Where a validation entry points: the member or parameter name ('baud'), or '' for the
// request as a whole.
export function failureField(entry) {
  const loc = Array.isArray(entry?.loc) ? entry.loc : [];
  const parts = loc.filter((part) => part !== 'body' && part !== 'query' && part !== 'path');
  return parts.length ? String(parts[parts.length - 1]) : '';
}

// Lines to show the operator for any failure.
export function errorLines(err) {
  if (err instanceof ApiError) {
    if (err.failures.length) {
      return err.failures.map((entry) => {
        const field = failureField(entry);
        const text = String(entry?.msg ?? 'Invalid value');
        return field ? `${field}: ${text}` : text;
      });
    }
    return [err.message];
  }
  return [err && err.message ? err.message : String(err)];
}
